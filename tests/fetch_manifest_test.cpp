// The manifest fetch: store addresses, which failures count as offline, and the checks after the signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using test::TestStore;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StoreAddress, TrailingSlashesOfTheServerAreDropped) {
  // The address puts an object in a directory named after the first two characters of its hash, so
  // this 64-character value starting with "ab" must land under objects/ab/ with the full hash
  // repeated after it.
  const std::string sha = std::string("ab") + std::string(62, 'c');
  for (std::string server : {"https://cdn.example/game", "https://cdn.example/game/", "https://cdn.example/game///"}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(manifestURL(server, "stable", "win"), "https://cdn.example/game/channels/stable/win.json");
    EXPECT_EQ(objectURL(server, sha), "https://cdn.example/game/objects/ab/" + sha);
  }
  // Channel and platform go in unchanged.
  EXPECT_EQ(manifestURL("http://h", "be ta?", "w#n"), "http://h/channels/be ta?/w#n.json");
  // An empty server is not refused here; the result is a bare path without scheme or host, and it
  // is the fetch that turns such an address into an error.
  EXPECT_EQ(manifestURL("", "stable", "win"), "/channels/stable/win.json");
}

TEST(StoreAddress, StateDirectoryPaths) {
  Updater u;
  u.Root = "/games/tarv";
  EXPECT_EQ(u.dir(), Path("/games/tarv/.tarv-update"));
  EXPECT_EQ(u.dir({"trash", "1-0-a.txt"}), Path("/games/tarv/.tarv-update/trash/1-0-a.txt"));
  // The local object path splits like the store's: "0123" goes to objects/01/0123, with the two
  // leading characters repeated in the file name.
  EXPECT_EQ(u.objectPath("0123"), Path("/games/tarv/.tarv-update/objects/01/0123"));
}

TEST(IndexOf, MapsEveryPathExactly) {
  Manifest m = test::manifestOf({{"Data/A.txt", "a"}, {"data/b.txt", "b"}});
  auto index = indexOf(m);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("Data/A.txt").SHA256, test::sha256Of("a"));
  // Lookups are case-sensitive: "Data/A.txt" is in the index, yet "data/a.txt" must not find it.
  EXPECT_FALSE(index.contains("data/a.txt"));
  EXPECT_TRUE(indexOf(Manifest{}).empty());
}

// Runs the updater with a real HTTP client against a test store. A test publishes or puts a body,
// may set a fault on the manifest path, fetches, and then checks the result or the store's request
// log.
class FetchManifestTest : public ::testing::Test {
 protected:
  // Members are built in order of declaration, whatever this list says. The updater takes the
  // directory, the store and a raw client pointer, so all three must stay declared above it; they
  // then also outlive it, since destruction runs in reverse.
  FetchManifestTest() : client(newHttpClient()), u(test::updaterFor(tmp.path(), store, client.get())) {}

  const std::string path = test::manifestStorePath();
  std::vector<StoreFile> files = {{"Data/a.txt", "a"}, {"engine/openmw.exe", "MZ", true}};
  test::TempDir tmp;
  TestStore store;
  std::unique_ptr<HttpClient> client;
  Updater u;
  Context ctx;
};

TEST_F(FetchManifestTest, ReturnsTheVerifiedManifest) {
  test::BuildOptions opt;
  opt.build = 42;
  Manifest published = test::publish(store, files, opt);
  auto m = u.fetchManifest(ctx);
  ASSERT_TRUE(m) << m.error().message();
  // Comparing the encoded forms covers all that the JSON carries, without naming fields one by
  // one.
  EXPECT_EQ(encodeJSON(*m), encodeJSON(published));
  auto reqs = store.requests();
  // Exactly one request: a good fetch neither retries nor probes first. The empty range below
  // shows that the whole manifest was asked for.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, path);
  EXPECT_EQ(reqs[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(reqs[0].range, "");
}

TEST_F(FetchManifestTest, ServerWithTrailingSlashesAsksForTheSameAddress) {
  test::publish(store, files);
  u.Server = store.url() + "//";
  ASSERT_TRUE(u.fetchManifest(ctx));
  // The store counts by path, so a slash left over from the server address would show up as a
  // count of 0 here.
  EXPECT_EQ(store.count(path), 1u);
}

// Just a 200 counts as an answer. The 304 is refused too: no fetch has succeeded in this test, so
// there is no earlier envelope it could confirm.
TEST_F(FetchManifestTest, StatusOtherThan200IsOffline) {
  test::publish(store, files);
  struct Case {
    int status;
    const char* line;
  } cases[] = {{304, "304 Not Modified"},
               {206, "206 Partial Content"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"},
               {503, "503 Service Unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Removes the previous case's fault, so the status in the message can come from this case
    // alone.
    store.clearFaults();
    TestStore::Fault f;
    f.status = c.status;
    store.fault(path, f);
    auto m = u.fetchManifest(ctx);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errOffline));
    EXPECT_EQ(m.error().message(),
              format("нет связи с сервером обновлений: %s/channels/stable/win.json ответил %s", store.url(), c.line));
  }
}

// Two stores take part: the first merely redirects, the second holds the manifest. The signature
// check is the same for a redirected answer, so both stores must publish with a key the updater
// accepts.
TEST_F(FetchManifestTest, RedirectIsFollowedAndTheFinalAnswerDecides) {
  TestStore other;
  test::publish(other, files);
  TestStore::Fault f;
  f.status = 302;
  f.location = other.url() + path;
  store.fault(path, f);
  auto m = u.fetchManifest(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(other.count(path), 1u);

  // A redirect to a missing manifest reports the address the updater asked for.
  other.remove(path);
  // The redirect is still in place, so this fetch takes the same route and ends at a 404. The good
  // fetch before it does not soften the outcome.
  auto missing = u.fetchManifest(ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errOffline));
  // The address in the message is the first store's although the 404 came from the second.
  EXPECT_EQ(missing.error().message(),
            format("нет связи с сервером обновлений: %s%s ответил 404 Not Found", store.url(), path));
}

// In these cases the store does answer, so the error must not match errOffline; otherwise a bad
// manifest would look the same to a caller as a missing connection. The channel, platform and
// rules cases are properly signed, which lets them get past the signature and fail in the checks
// behind it.
TEST_F(FetchManifestTest, BadContentIsAFailureNotOffline) {
  test::BuildOptions beta;
  beta.channel = "beta";
  test::BuildOptions linux;
  linux.platform = "linux";
  test::BuildOptions noBuild;
  noBuild.build = 0;
  std::string tampered = test::signedEnvelope(test::manifestOf(files));
  // The new path has the same ten characters in length and the JSON stays well formed, so nothing
  // but the signature can object. If the path were not in the envelope, find would give npos and
  // replace would throw, so the case cannot quietly test an unchanged body.
  tampered.replace(tampered.find("Data/a.txt"), 10, "Data/b.txt");
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"other channel", test::signedEnvelope(test::manifestOf(files, beta)),
       "манифест для beta/win, а нужен stable/win"},
      {"other platform", test::signedEnvelope(test::manifestOf(files, linux)),
       "манифест для stable/linux, а нужен stable/win"},
      {"rules", test::signedEnvelope(test::manifestOf(files, noBuild)), "в манифесте нет номера сборки"},
      {"signature", tampered, "подпись манифеста не сходится — файл подменён или ключ не тот"},
      {"not json", "<html>", "манифест не разобрать: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.put(path, c.body);
    auto m = u.fetchManifest(ctx);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().is(errOffline));
    // A prefix is compared because the parse error goes on with the parser's own text.
    EXPECT_THAT(m.error().message(), StartsWith(c.want));
  }
}

TEST_F(FetchManifestTest, CancellationWhileWaitingIsOffline) {
  test::publish(store, files);
  TestStore::Fault f;
  f.stall = true;
  f.dropAfter = 0;
  store.fault(path, f);
  // Cancels once the store has seen the request, so the cancellation meets a fetch in flight and
  // not one yet to start. The stop check matters when the fetch ends without reaching the store:
  // the jthread's destructor requests a stop and joins, and without the check that join would wait
  // forever.
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && store.count(path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.cancel();
  });
  auto m = u.fetchManifest(ctx);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errOffline));
  EXPECT_FALSE(m.error().is(errCanceled));  // carried as text only
  EXPECT_THAT(m.error().message(), StartsWith("нет связи с сервером обновлений: "));
}

TEST_F(FetchManifestTest, AddressesThatCannotBeSentAreErrors) {
  struct Case {
    const char* name;
    std::string server, channel;
  } cases[] = {
      {"blank in host", "http://bad host", "stable"},
      {"control character", "http://127.0.0.1\x01:1", "stable"},
      {"channel with line break", store.url(), "sta\nble"},
      {"bad percent escape", "http://%zz", "stable"},
      {"unclosed bracket", "http://[::1", "stable"},
      {"no scheme", "updates.invalid/game", "stable"},
      {"empty", "", "stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u.Server = c.server;
    u.Channel = c.channel;
    auto m = u.fetchManifest(ctx);
    ASSERT_FALSE(m);
    // The wording is left open, because the failures arise at different points of building or
    // sending the address; what counts is that there is an error with a text.
    EXPECT_FALSE(m.error().message().empty());
  }
  // The case with the line break in the channel uses the real store's address, so it is the one
  // that could leave a request here.
  EXPECT_TRUE(store.requests().empty());
}

// The envelope kept after a verified fetch, and what the next fetch asks the store with it.
class ConditionalFetchTest : public ::testing::Test {
 protected:
  enum class Kept { same, current, absent };  // the kept file untouched, holding the store's current envelope, gone
  // One updater with two stores and its own directory. Each case builds a new one, so neither the
  // kept file nor the request logs carry over. The order of members matters: the updater needs the
  // client, and the kept path is computed from the updater.
  struct World {
    test::TempDir tmp;
    TestStore store, other;
    std::unique_ptr<HttpClient> client = newHttpClient();
    Updater u;
    Path kept;
    World() : u(test::updaterFor(tmp.path(), store, client.get())), kept(u.dir({"envelope"})) {
      // The state directory is made up front so that the fetch has a place to keep the envelope.
      // EXPECT is used because the ASSERT macros return from the function, which a constructor
      // does not allow.
      EXPECT_TRUE(makeDirs(u.dir()));
    }
    // Requests for a manifest, to the store and then to the other one.
    std::vector<TestStore::Request> manifestRequests() const {
      // The order is by store, not by time. Other paths, such as objects, are left out.
      std::vector<TestStore::Request> out;
      for (const TestStore* s : {&store, &other})
        for (auto& r : s->requests())
          if (r.path.starts_with("/channels/")) out.push_back(r);
      return out;
    }
  };

  const std::vector<StoreFile> files = {{"Data/a.txt", "a"}, {"engine/openmw.exe", "MZ", true}};
};

TEST_F(ConditionalFetchTest, AVerifiedFetchKeepsTheEnvelopeWithItsValidators) {
  World w;
  Manifest published = test::publish(w.store, files);
  auto m = w.u.fetchManifest(Context());
  ASSERT_TRUE(m) << m.error().message();
  auto text = readFileText(w.kept);
  ASSERT_TRUE(text);
  auto kept = decodeStoredEnvelope(*text);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->URL, w.store.url() + test::manifestStorePath());
  EXPECT_EQ(kept->Body, test::signedEnvelope(published));
  // The tag is stored with its quotes, which are part of the ETag value.
  EXPECT_THAT(kept->ETag, StartsWith("\""));
  // With no envelope kept yet there was nothing to validate, so the first request goes out plain.
  EXPECT_FALSE(w.manifestRequests().at(0).headers.contains("if-none-match"));

  // A torn file is no stored envelope at all.
  for (size_t cut : {size_t(0), size_t(10), text->find('\n'), text->size() - 1}) {
    SCOPED_TRACE(cut);
    // The cuts give an empty file, ten bytes, all that precedes the first line break, and
    // everything but the last byte. The last cut shows that a single lost byte is noticed.
    EXPECT_FALSE(decodeStoredEnvelope(text->substr(0, cut)));
  }
  // One byte too many is refused as well, so leftovers behind a complete envelope do not pass.
  EXPECT_FALSE(decodeStoredEnvelope(*text + " "));
}

// An envelope that only the full reader takes (a float beside the payload) is read again from the staged copy on
// the first fetch and from the kept file on the next, after the quick reader gave up on a body it had started to
// decode in place.
TEST_F(ConditionalFetchTest, AnEnvelopeOnlyTheFullReaderTakesIsReadAgainFromDisk) {
  World w;
  Manifest published = test::publish(w.store, files);
  std::string body = test::signedEnvelope(published);
  // Inserting before the last character puts the new member inside the closing brace: {...}
  // becomes {...,"note":1.5}. The payload and signature are untouched, so the envelope still
  // verifies.
  body.insert(body.size() - 1, ",\"note\":1.5");
  w.store.put(test::manifestStorePath(), body);
  for (const char* run : {"fresh", "unchanged"}) {
    SCOPED_TRACE(run);
    auto m = w.u.fetchManifest(Context());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(encodeJSON(*m), encodeJSON(published));
    auto kept = decodeStoredEnvelope(*readFileText(w.kept));
    ASSERT_TRUE(kept);
    // The kept body must equal the served bytes, extra member included. Bytes altered by decoding
    // in place, or a re-encoded envelope, would differ here.
    EXPECT_EQ(kept->Body, body);
  }
  auto reqs = w.manifestRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].headers.contains("if-none-match"));
  // The staged copy must not be left behind after either run.
  EXPECT_FALSE(std::filesystem::exists(w.kept.string() + ".tmp"));
}

TEST_F(ConditionalFetchTest, TheNextFetchAsksWhetherTheEnvelopeChanged) {
  test::BuildOptions beta;
  beta.channel = "beta";
  test::BuildOptions second;
  second.build = 2;
  // Rewrites the kept file as a change after the run that wrote it would.
  auto edit = [](World& w, const std::function<void(storedEnvelope&)>& change) {
    // Decoding, changing and encoding again keeps the file well formed, so the fetch accepts it as
    // an envelope and sends its validators unless the change removed them. A failed ASSERT leaves
    // this lambda, not the test.
    auto kept = decodeStoredEnvelope(*readFileText(w.kept));
    ASSERT_TRUE(kept);
    change(*kept);
    test::writeFile(w.kept, encodeStoredEnvelope(*kept));
  };
  // The body with one path changed: the signature no longer holds.
  auto tamper = [&](World& w) {
    edit(w, [](storedEnvelope& s) { s.Body.replace(s.Body.find("Data/a.txt"), 10, "Data/b.txt"); });
  };
  // One second fetch after a successful first one. For example, conditional {true, false} means
  // two requests: one with validators, then a plain one because the kept envelope turned out
  // unusable.
  struct Case {
    const char* name;
    std::function<void(World&)> change;  // after the first fetch
    std::vector<bool> conditional;       // for each manifest request of the second fetch: were validators sent?
    std::string wantError;               // empty: the fetch returns the store's current manifest
    Kept kept;
    int64_t wantBuild = 1;
  };
  const Case cases[] = {
      {"unchanged: 304, the kept envelope verified again", [](World&) {}, {true}, "", Kept::same},
      {"changed manifest: 200 replaces the kept envelope",
       [&](World& w) { test::publish(w.store, files, second); },
       {true},
       "",
       Kept::current,
       2},
      {"kept envelope tampered with: dropped, asked again without validators",
       tamper,
       {true, false},
       "",
       Kept::current},
      {"kept envelope for another channel under this address: dropped, asked again",
       [&](World& w) {
         // The replacement is signed correctly but names beta, while the stored address and
         // validators still belong to stable. The signature holds, so it is the channel check that
         // rejects it.
         edit(w, [&](storedEnvelope& s) { s.Body = test::signedEnvelope(test::manifestOf(files, beta)); });
       },
       {true, false},
       "",
       Kept::current},
      {"tampered and then 304 to the plain request: offline",
       [&](World& w) {
         tamper(w);
         TestStore::Fault f;
         f.status = 304;
         // Two uses cover both requests of the fetch. The first 304 leads to the tampered
         // envelope, which is dropped; the second answers a plain request and brings no body, so
         // nothing is left to return and the file is already gone.
         f.times = 2;
         w.store.fault(test::manifestStorePath(), f);
       },
       {true, false},
       "нет связи с сервером обновлений: ",
       Kept::absent},
      {"torn kept file: plain request, rewritten",
       [](World& w) { test::writeFile(w.kept, readFileText(w.kept)->substr(0, 40)); },
       {false},
       "",
       Kept::current},
      {"kept without validators: plain request, and a 304 to it is offline",
       [&](World& w) {
         // Without validators the request is plain, and a 304 to it is not taken as leave to use
         // the envelope on disk, intact as that is. The file stays as it was.
         edit(w, [](storedEnvelope& s) { s.ETag.clear(); });
         TestStore::Fault f;
         f.status = 304;
         w.store.fault(test::manifestStorePath(), f);
       },
       {false},
       "нет связи с сервером обновлений: ",
       Kept::same},
      {"another channel: its own plain request",
       [&](World& w) {
         test::publish(w.store, files, beta);
         // The kept address no longer matches the one asked for, so its validators are not sent.
         // There is one kept file for all channels: the beta envelope replaces the stable one.
         w.u.Channel = "beta";
       },
       {false},
       "",
       Kept::current},
      {"another server with the same envelope: plain request",
       [&](World& w) {
         test::publish(w.other, files);
         // The same bytes under another address still get a rewrite, because the address is part
         // of what is kept.
         w.u.Server = w.other.url();
       },
       {false},
       "",
       Kept::current},
      {"-verify: plain request, the unchanged file left alone",
       [](World& w) { w.u.Verify = true; },
       {false},
       "",
       Kept::same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    test::publish(w.store, files);
    ASSERT_TRUE(w.u.fetchManifest(Context()));
    // The change comes before the time is set back, since several changes rewrite the file and
    // would give it a new time.
    c.change(w);
    // An old time marks the file, so that any rewrite shows.
    const auto old = std::filesystem::last_write_time(w.kept) - std::chrono::hours(24 * 400);
    std::filesystem::last_write_time(w.kept, old);
    const std::string before = *readFileText(w.kept);
    const size_t first = w.manifestRequests().size();

    auto m = w.u.fetchManifest(Context());
    auto reqs = w.manifestRequests();
    // Drops the first fetch's requests. They all went to the main store, which is listed first, so
    // they form the front of the list even when the second fetch asks the other store.
    reqs.erase(reqs.begin(), reqs.begin() + first);
    std::vector<bool> conditional;
    for (auto& r : reqs) {
      conditional.push_back(r.headers.contains("if-none-match"));
      EXPECT_EQ(r.headers["cache-control"], "no-cache");
    }
    EXPECT_EQ(conditional, c.conditional);
    if (c.wantError.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Channel, w.u.Channel);
      EXPECT_EQ(m->Build, c.wantBuild);
      EXPECT_EQ(m->Files->at(0).Path, "Data/a.txt");
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().is(errOffline));
      EXPECT_THAT(m.error().message(), StartsWith(c.wantError));
    }
    std::error_code ec;
    switch (c.kept) {
      case Kept::same:
        EXPECT_EQ(*readFileText(w.kept), before);
        // Equal content alone would not reveal a rewrite with the same bytes; the old time does.
        EXPECT_EQ(std::filesystem::last_write_time(w.kept, ec), old);
        break;
      case Kept::current: {
        auto kept = decodeStoredEnvelope(*readFileText(w.kept));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->URL, manifestURL(w.u.Server, w.u.Channel, w.u.Platform));
        // This reads the fetched manifest, so Kept::current fits just the cases that succeed;
        // those with a wantError use same or absent.
        EXPECT_EQ(kept->Body, test::signedEnvelope(*m));
        EXPECT_FALSE(kept->ETag.empty());
        break;
      }
      case Kept::absent:
        EXPECT_FALSE(std::filesystem::exists(w.kept, ec));
        break;
    }
  }
}

// Validators belong to the host that gave them: a manifest that arrived through a redirect is kept without them,
// so that no later fetch sends them to any host of the chain.
TEST_F(ConditionalFetchTest, ValidatorsAreKeptOnlyFromTheAddressAsked) {
  struct Case {
    const char* name;
    std::vector<bool> redirected;         // for each of three fetches: does the store send it on to the other one?
    std::vector<bool> kept;               // after each fetch: does the kept file hold the validators?
    std::vector<std::vector<bool>> sent;  // for each fetch and manifest request (store, then other): validators?
  };
  // Take the third case. Run 0 is direct and keeps the validators. Run 1 sends them to the store,
  // and they travel along the redirect, hence {true, true}; its answer came from the other host,
  // so the file is kept without them. Run 2 therefore has none to send to either host. The last
  // case is the reverse: a direct answer brings the validators back, and the run after it sends
  // them.
  const Case cases[] = {
      {"never redirected", {false, false, false}, {true, true, true}, {{false}, {true}, {true}}},
      {"always redirected",
       {true, true, true},
       {false, false, false},
       {{false, false}, {false, false}, {false, false}}},
      {"redirected after a direct answer: the kept validators go along once, then never again",
       {false, true, true},
       {true, false, false},
       {{false}, {true, true}, {false, false}}},
      {"direct after a redirect", {true, false, false}, {false, true, true}, {{false, false}, {false}, {true}}},
  };
  const std::string asked = test::manifestStorePath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (TestStore* s : {&w.store, &w.other}) {
      s->sendLastModified();
      test::publish(*s, files);
    }
    for (size_t run = 0; run < c.redirected.size(); run++) {
      SCOPED_TRACE(run);
      // Without this a redirect from the previous run could still apply to a run meant to be
      // direct.
      w.store.clearFaults();
      if (c.redirected[run]) {
        TestStore::Fault f;
        f.status = 302;
        f.location = w.other.url() + asked;
        w.store.fault(asked, f);
      }
      const size_t before[] = {w.store.count(asked), w.other.count(asked)};
      auto m = w.u.fetchManifest(Context());
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Build, 1);

      std::vector<bool> sent;
      for (const TestStore* s : {&w.store, &w.other}) {
        auto reqs = s->requests();
        // The comparison serves as index: false is 0 for the store, true is 1 for the other one.
        // Starting from the count before the fetch leaves just this run's requests.
        for (size_t i = before[s == &w.other]; i < reqs.size(); i++) {
          bool etag = reqs[i].headers.contains("if-none-match"), time = reqs[i].headers.contains("if-modified-since");
          // The two validators go out together or not at all; one without the other would mean
          // that only half of them was dropped.
          EXPECT_EQ(etag, time) << reqs[i].path;
          sent.push_back(etag || time);
        }
      }
      EXPECT_EQ(sent, c.sent[run]);

      // A missing file is read as empty text, which does not decode, so the test fails on the next
      // line with a message.
      auto kept = decodeStoredEnvelope(readFileText(w.kept).value_or(""));
      ASSERT_TRUE(kept) << kept.error().message();
      // The address asked for is kept even after a redirect, since that is what the next fetch
      // compares with.
      EXPECT_EQ(kept->URL, w.store.url() + asked);
      EXPECT_EQ(kept->Body, test::signedEnvelope(*m));
      EXPECT_EQ(!kept->ETag.empty(), c.kept[run]) << kept->ETag;
      EXPECT_EQ(!kept->LastModified.empty(), c.kept[run]) << kept->LastModified;
    }
  }
}

// A client whose response streams a JSON object that never closes (white space without end), or fails after some bytes.
class EndlessClient : public HttpClient {
 public:
  // The count lives in the client, not here, so the test can read it after the fetch is done with
  // the body.
  struct Body : HttpBody {
    EndlessClient* c;
    explicit Body(EndlessClient* owner) : c(owner) {}
    Result<size_t> read(std::span<char> buf) override {
      // A failAfter of 0 means no failure. The check comes before filling, so a read that starts
      // below the limit still delivers its whole buffer: with 1000, the first read that starts at
      // 1000 bytes or more fails.
      if (c->failAfter && c->served >= c->failAfter) return fail(Error("read tcp: connection reset by peer"));
      std::string_view head = R"({"payload":"x")";
      // The first 14 bytes come from head, at whatever buffer size, and blanks follow. White space
      // is legal there, so a parser finds no error until the input stops.
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = c->served + i < head.size() ? head[c->served + i] : ' ';
      c->served += buf.size();
      // The buffer is reported as full each time, so the body never signals its end and the reader
      // has to stop by itself.
      return buf.size();
    }
  };
  Result<HttpResponse> get(const Context&, const HttpRequest&) override {
    return HttpResponse{200, "200 OK", std::make_unique<Body>(this), {}};
  }
  size_t served = 0;
  size_t failAfter = 0;
};

TEST(FetchManifestBody, StopsReadingAtTheLimitAndFailsToParse) {
  EndlessClient client;
  Updater u;
  u.Server = "http://store";
  u.Channel = "stable";
  u.Client = &client;
  u.Key = test::fixturePublicKey();
  Context ctx;
  auto m = u.fetchManifest(ctx);
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().is(errOffline));
  EXPECT_THAT(m.error().message(), StartsWith("манифест не разобрать: "));
  // The limit is 64 MiB, 67,108,864 bytes. Since each read fills the buffer it is given, served
  // equals what the updater asked for, and equality shows that it asks for no byte beyond the
  // limit.
  EXPECT_EQ(client.served, size_t(64) << 20);
}

TEST(FetchManifestBody, ReadErrorIsOffline) {
  EndlessClient client;
  // Some bytes arrive before the connection breaks, so this is a failure in the middle of a body
  // that began with a 200. Channel and key stay unset, as the read error ends the fetch before
  // either is checked.
  client.failAfter = 1000;
  Updater u;
  u.Server = "http://store";
  u.Client = &client;
  Context ctx;
  auto m = u.fetchManifest(ctx);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errOffline));
  EXPECT_EQ(m.error().message(), "нет связи с сервером обновлений: read tcp: connection reset by peer");
}

}  // namespace
}  // namespace tarv
