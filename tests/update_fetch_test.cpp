// Fetching objects: resumable attempts with retries, the parallel download phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "platform/crypto.h"
#include "support/full_disk.h"
#include "support/object_fixture.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"
#include "update/updater.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::randomBytes;
using test::TempDir;
using test::TestStore;
using namespace test;

// A fault for the test store, set up by the caller.
template <class F>
TestStore::Fault makeFault(F set) {
  // The fault starts from its defaults and the callback changes just the fields it names. Left
  // without times, a fault applies to each request for its path, as the endless and stalled cases
  // below rely on.
  TestStore::Fault f;
  set(f);
  return f;
}

// A loopback store and an updater that records its pauses instead of sleeping.
class FetchTest : public UpdaterTest {
 protected:
  // The base set-up runs first, then this one points u at the store and the recording hooks. The
  // updater gets a raw pointer, so client has to stay alive for as long as fetches run.
  void SetUp() override {
    UpdaterTest::SetUp();
    client = newHttpClient();
    u.Client = client.get();
    // With the trailing slash here and the leading one in objectPathIn, the expected URLs still
    // hold a single slash. FourWorkersUnlessSetAndInterruptEndsStalledTransfers sets the address
    // without the slash, so both forms have to work.
    u.Server = store.url() + "/";
    // Stands in for the pause between attempts. It notes whole seconds, cutting off fractions, and
    // returns at once; the result false tells the updater that the context was cancelled and no
    // further attempt should follow.
    u.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return !ctx.cancelled();
    };
    // Keeps both the sum and the single amounts, because some cases check which amount was
    // credited first. A negative n would lower the sum.
    add = [this](int64_t n) {
      std::lock_guard lock(mu);
      credited += n;
      credits.push_back(n);
    };
  }

  // Splits objects into folders by the first two characters of the hash: a hash starting with ab12
  // is served under /objects/ab/ab12 and so on.
  static std::string objectPathIn(const FileEntry& e) {
    return format("/objects/%s/%s", e.SHA256.substr(0, 2), e.SHA256);
  }
  // The path comes from the entry alone and stored is not checked against it, so a test can serve
  // damaged or foreign bytes under a valid name.
  void serve(const FileEntry& e, std::string stored) { store.put(objectPathIn(e), std::move(stored)); }

  // Returns the Range header of each request for this object in order of arrival, with an empty
  // string for a request for the whole object. The store keeps its requests for the whole test, so
  // loops that reuse an object must skip the earlier ones.
  std::vector<std::string> ranges(const FileEntry& e) {
    std::vector<std::string> out;
    for (const auto& r : store.requests())
      if (r.path == objectPathIn(e)) out.push_back(r.range);
    return out;
  }

  TestStore store;
  std::unique_ptr<HttpClient> client;
  // Guards the vectors and counters that the hooks fill, here and in DownloadTest, since download
  // runs its transfers on several threads.
  std::mutex mu;
  std::vector<int64_t> pauses;
  std::vector<int64_t> credits;
  int64_t credited = 0;
  ProgressAdder add;
  Context ctx;
};

TEST_F(FetchTest, DroppedConnectionResumesFromWhereThePartialFileEnds) {
  // The one case with the real pause of the first retry.
  u.sleep = [this](const Context& c, std::chrono::nanoseconds d) {
    {
      // The inner block gives the lock back before the real pause, so mu is not held while the
      // thread sleeps.
      std::lock_guard lock(mu);
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    return c.sleepFor(d);
  };
  const std::string content = randomBytes(300000, 1);
  FileEntry e = entry("Data/x.bin", content, content, "raw");
  serve(e, content);
  store.fault(objectPathIn(e), makeFault([](auto& f) {
                f.dropAfter = 120000;
                // Only the first answer breaks off. The second request is answered normally and
                // brings the remaining 180000 of the 300000 bytes.
                f.times = 1;
              }));

  auto st = u.fetchObject(ctx, add, e);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readAll(u.objectPath(e.SHA256)), content);
  EXPECT_THAT(ranges(e), ::testing::ElementsAre("", "bytes=120000-"));
  EXPECT_THAT(pauses, ::testing::ElementsAre(1));
  // The resumed attempt credits the bytes on disk again: the first 120000 count twice.
  EXPECT_EQ(credited, int64_t(content.size()) + 120000);
  // The list names the object alone, so the .part file is gone once the object is complete.
  EXPECT_THAT(objectFiles(), ::testing::ElementsAre(e.SHA256));
}

// What a partial file left by an earlier attempt leads to: the ranges asked for, the bytes credited, the object.
TEST_F(FetchTest, PartialFilesFromEarlierAttempts) {
  // The compressible text makes stored and decoded sizes differ, so a mix-up of the two shows in
  // the credited sums.
  const std::string txt = text(400000), gz = gzip(txt), bin = randomBytes(100000, 2), small = text(70000);
  const std::string other = randomBytes(90000, 3);
  struct Case {
    const char* name;
    std::string content, enc, partial;
    bool ignoreRange = false;
    std::vector<std::string> ranges = {};  // of every request for the object; none: the object is not served
    int64_t firstCredit = -1;              // -1: not checked
    int64_t credited = 0;
  } cases[] = {
      {.name = "206 resumes after the held bytes, which are credited first",
       .content = txt,
       .enc = "gz",
       .partial = gz.substr(0, gz.size() / 2),
       .ranges = {format("bytes=%d-", gz.size() / 2)},
       .firstCredit = int64_t(gz.size() / 2),
       .credited = int64_t(gz.size())},
      // Wrong bytes on disk prove that the 200 answer replaces them rather than appending.
      {.name = "a server that ignores the range is written from the start, old bytes not credited",
       .content = bin,
       .enc = "raw",
       .partial = std::string(30000, 'x'),
       .ignoreRange = true,
       .ranges = {"bytes=30000-"},
       .credited = int64_t(bin.size())},
      {.name = "a raw object resumes too, its held bytes hashed with the rest",
       .content = other,
       .enc = "raw",
       .partial = other.substr(0, 40000),
       .ranges = {"bytes=40000-"},
       .firstCredit = 40000,
       .credited = int64_t(other.size())},
      {.name = "a partial file longer than the object is replaced",
       .content = bin.substr(0, 50000),
       .enc = "raw",
       .partial = std::string(50010, 'x'),
       .ranges = {""},
       .credited = 50000},
      {.name = "a complete partial file is unpacked without a request",
       .content = small,
       .enc = "gz",
       .partial = gzip(small),
       .firstCredit = int64_t(gzip(small).size()),
       .credited = int64_t(gzip(small).size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store and its request log live on through the cases, but the credits must start at zero
    // for each of them.
    credits.clear();
    credited = 0;
    const std::string stored = c.enc == "gz" ? gzip(c.content) : c.content;
    FileEntry e = entry("Data/t.bin", c.content, stored, c.enc);
    // A case with no expected ranges leaves the object unserved. Should the updater ask for it
    // after all, the request would show up in ranges and the answer would be 404.
    if (!c.ranges.empty()) serve(e, stored);
    if (c.ignoreRange) store.fault(objectPathIn(e), makeFault([](auto& f) { f.ignoreRange = true; }));
    writePartial(e, c.partial);

    // tryFetch is a single attempt, so dropping unusable held bytes has to happen inside it,
    // without help from a retry. With 50010 bytes held for an object of 50000, it asks for the
    // whole object at once.
    auto st = u.tryFetch(ctx, add, e);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(readAll(u.objectPath(e.SHA256)), c.content);
    // Each case has content of its own and thus its own path, so no requests of earlier cases are
    // mixed in.
    EXPECT_EQ(ranges(e), c.ranges);
    if (c.firstCredit >= 0) {
      ASSERT_FALSE(credits.empty());
      EXPECT_EQ(credits.front(), c.firstCredit);
    }
    // Progress is counted in stored bytes: a gz entry credits the size of its compressed form, not
    // of the text it unpacks to.
    EXPECT_EQ(credited, c.credited);
  }
}

// dropAfter alone leads to a resume, as in the dropped connection test. With shortBody as well,
// the answer counts as wrong content: errCorrupt after one request, with no pause and no file
// kept.
TEST_F(FetchTest, BodyEndingEarlyIsCorruptWithoutRetry) {
  const std::string content = text(200000);
  const std::string gz = gzip(content);
  FileEntry e = entry("Data/t.txt", content, gz, "gz");
  serve(e, gz);
  store.fault(objectPathIn(e), makeFault([&](auto& f) {
                f.dropAfter = gz.size() / 2;
                f.shortBody = true;
              }));

  auto st = u.fetchObject(ctx, add, e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCorrupt)) << st.error().message();
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("не скачать Data/t.txt: " + errCorrupt.message()));
  EXPECT_EQ(store.count(objectPathIn(e)), 1u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(objectFiles().empty());
}

TEST_F(FetchTest, ContentRefusedWhileArrivingEndsTheTransfer) {
  // Incompressible, so the stored object is as large as its content; the flipped byte breaks the gzip header.
  const std::string content = randomBytes(8 << 20, 5);
  // The entry below is built from the damaged bytes, so the size matches what is served and only
  // decoding can find the fault.
  std::string bad = gzip(content);
  bad[3] = char(0xff);  // reserved flag bits
  FileEntry e = entry("Data/big.bin", content, bad, "gz");
  serve(e, bad);

  auto st = u.fetchObject(ctx, add, e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCorrupt)) << st.error().message();
  EXPECT_EQ(store.count(objectPathIn(e)), 1u);
  // The content must be decoded while it arrives for this to hold. The object is a little over 8
  // MiB, so the transfer has to stop before about 4 MiB are credited.
  EXPECT_LT(credited, e.Stored / 2) << "the rest of the body is not waited for";
  EXPECT_TRUE(objectFiles().empty()) << "no .part, .tmp or object";
}

TEST_F(FetchTest, WrongHashIsReportedOnceAndLeavesNothing) {
  const std::string content = randomBytes(80000, 4);
  FileEntry e = entry("Data/w.bin", content, content, "raw");
  std::string other = content;
  // Flips one bit in the middle. The length stays 80000, so a size check passes and only the hash
  // can tell the difference.
  other[40000] ^= 1;
  serve(e, other);

  auto st = u.fetchObject(ctx, add, e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "не скачать Data/w.bin: скачанное не сходится с манифестом");
  EXPECT_TRUE(st.error().is(errCorrupt));
  EXPECT_EQ(store.count(objectPathIn(e)), 1u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(objectFiles().empty()) << "no .part, .tmp or object";
}

// The disk fills up during a download: the failed write's own error after one request, neither retried nor taken
// for wrong content, and the stored bytes on disk kept for the next attempt, which asks only for the rest.
TEST_F(FetchTest, FullDiskEndsTheAttemptAndKeepsTheStoredBytes) {
  // Both are large enough to take more than one write, which the failure on the second write
  // needs.
  const std::string bin = randomBytes(3 << 20, 11), txt = text(6 << 20);
  struct Case {
    const char* name;
    // A reference, so bin and txt must outlive the table; they are declared before it in the same
    // test.
    const std::string& content;
    std::string enc;
    std::string file;       // the file whose writes fail: ".part" or ".tmp"
    bool complete = false;  // the partial file is whole before the fetch
  } cases[] = {
      {"raw: the partial file", bin, "raw", ".part"},
      {"gz: the partial file", bin, "gz", ".part"},
      {"gz: the decoded file", txt, "gz", ".tmp"},
      {"gz: the decoded file of a complete partial file", txt, "gz", ".tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share content, so the object finished by one would lie in the way of the next.
    // Removing the folder takes the subfolders along, and they are made again before a partial
    // file is written.
    ASSERT_TRUE(removeAll(u.dir({"objects"})));
    makeObjectFolders(u);
    pauses.clear();
    const std::string stored = c.enc == "gz" ? gzip(c.content) : c.content;
    FileEntry e = entry("Data/" + c.enc + c.file, c.content, stored, c.enc);
    serve(e, stored);
    if (c.complete) writePartial(e, stored);
    // Requests from earlier cases for the same object are still in the log, so the checks below
    // count from here.
    const size_t before = store.count(objectPathIn(e));
    const Path object = u.objectPath(e.SHA256), part = withSuffix(object, ".part");
    int64_t held = 0;
    {
      // The second write fails, so that the first one's bytes are on disk.
      FullDisk full(c.file, 2);
      auto st = u.fetchObject(ctx, add, e);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "не скачать " + std::string(e.Path) + ": write " +
                                          pathUTF8(withSuffix(object, c.file)) + ": " + std::strerror(ENOSPC));
      EXPECT_FALSE(st.error().is(errCorrupt));
      // Shows that the error came from the simulated full disk and that the write really was
      // reached.
      EXPECT_GT(full.failed(), 0);
      auto info = statPath(part);
      ASSERT_TRUE(info) << "the stored bytes are kept";
      held = info->size;
      EXPECT_GT(held, 0);
      // If the partial file was whole beforehand, a failure while decoding must not shorten it. In
      // the other cases any amount above zero will do.
      EXPECT_TRUE(!c.complete || held == e.Stored) << held;
    }
    // A whole partial file needs no request, so there the failure arises from unpacking alone.
    EXPECT_EQ(store.count(objectPathIn(e)) - before, c.complete ? 0u : 1u);
    EXPECT_TRUE(pauses.empty()) << "not retried";
    // Only the stored bytes can be resumed. Decoded output is made anew from them, so its
    // half-written file has no further use.
    EXPECT_FALSE(present(withSuffix(object, ".tmp"))) << "half-written decoded content goes";
    EXPECT_FALSE(present(object));

    // With room again, the next attempt resumes after the bytes held.
    auto again = u.fetchObject(ctx, add, e);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(readAll(object), c.content);
    std::vector<std::string> asked = ranges(e);
    // Drops the requests made before this case. The two cases with .tmp share an object: the first
    // makes two requests, so before is 2 in the second, and nothing is left after the cut.
    asked.erase(asked.begin(), asked.begin() + std::ptrdiff_t(before));
    if (c.complete) {
      EXPECT_TRUE(asked.empty());
    } else {
      EXPECT_THAT(asked, ::testing::ElementsAre("", format("bytes=%d-", held)));
    }
    EXPECT_THAT(objectFiles(), ::testing::ElementsAre(e.SHA256));
  }
}

// The object is never served, so each attempt gets a 404. One first try and three retries make
// four requests, with pauses of 1, 4 and 9 seconds that are recorded but not waited for.
TEST_F(FetchTest, NotFoundIsTriedFourTimes) {
  const std::string content = "hello";
  FileEntry e = entry("P", content, content, "raw");

  auto st = u.fetchObject(ctx, add, e);
  ASSERT_FALSE(st);
  const std::string url = store.url() + objectPathIn(e);
  EXPECT_EQ(st.error().message(), "не скачать P: " + url + " ответил 404 Not Found");
  EXPECT_FALSE(st.error().is(errCorrupt));
  EXPECT_EQ(store.count(objectPathIn(e)), 4u);
  EXPECT_THAT(pauses, ::testing::ElementsAre(1, 4, 9));
  // The body of an error answer must not count as progress.
  EXPECT_EQ(credited, 0);
}

TEST_F(FetchTest, OtherStatusesAreNotAccepted) {
  const std::string content = randomBytes(1000, 5);
  FileEntry e = entry("a.bin", content, content, "raw");
  serve(e, content);
  // 206 to a request without a range is refused like any other status.
  store.fault(objectPathIn(e), makeFault([](auto& f) {
                f.status = 206;
                // The two faulty answers are used up across two calls: tryFetch takes the first
                // and the first attempt of fetchObject the second. Its retry succeeds, which makes
                // three requests and one pause.
                f.times = 2;
              }));

  auto st = u.tryFetch(ctx, add, e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), store.url() + objectPathIn(e) + " ответил 206 Partial Content");
  // The next attempt fails the same way, the one after gets the object.
  auto st2 = u.fetchObject(ctx, add, e);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(readAll(u.objectPath(e.SHA256)), content);
  EXPECT_THAT(pauses, ::testing::ElementsAre(1));
  EXPECT_EQ(store.count(objectPathIn(e)), 3u);
}

TEST_F(FetchTest, StoredZeroIsNeverRequested) {
  // Nothing is served for this entry. With a stored size of zero there is nothing to ask for, and
  // the object is written as an empty file.
  FileEntry raw = entry("empty", "", "", "raw");
  auto st = u.fetchObject(ctx, add, raw);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readAll(u.objectPath(raw.SHA256)), "");

  // An empty "gz" object has no header: corrupt, and still not requested.
  FileEntry gz = entry("empty.gz", "", "", "gz");
  // Both entries have the same empty content and so the same hash. Without this removal the object
  // of the first would already be in place for the second.
  ASSERT_TRUE(removePath(u.objectPath(gz.SHA256)));
  auto st2 = u.fetchObject(ctx, add, gz);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().is(errCorrupt));
  EXPECT_TRUE(store.requests().empty());
  EXPECT_TRUE(pauses.empty());
}

// A client that counts the body bytes handed to the caller.
class CountingClient : public HttpClient {
 public:
  explicit CountingClient(std::unique_ptr<HttpClient> c) : inner_(std::move(c)) {}
  // Passes requests and errors through unchanged and only wraps the body of a good answer. The
  // wrapper refers to the counter in this client, so the client must outlive the bodies it
  // returns.
  Result<HttpResponse> get(const Context& ctx, const HttpRequest& req) override {
    auto resp = inner_->get(ctx, req);
    if (resp && resp->body) resp->body = std::make_unique<Body>(std::move(resp->body), read);
    return resp;
  }
  std::atomic<int64_t> read{0};

 private:
  struct Body : HttpBody {
    Body(std::unique_ptr<HttpBody> b, std::atomic<int64_t>& n) : inner(std::move(b)), count(n) {}
    // Counts what the caller takes out, not what the network has delivered. A failed read adds
    // nothing.
    Result<size_t> read(std::span<char> buf) override {
      auto n = inner->read(buf);
      if (n) count += int64_t(*n);
      return n;
    }
    std::unique_ptr<HttpBody> inner;
    std::atomic<int64_t>& count;
  };
  std::unique_ptr<HttpClient> inner_;
};

TEST_F(FetchTest, BodiesBeyondTheStoredSizeAreNeverWritten) {
  const std::string content = text(300000);
  const std::string gz = gzip(content);
  struct Case {
    const char* name;
    bool raw;
    size_t held;  // bytes of a partial file before the fetch
    TestStore::Fault fault;
    std::string served;  // the object as served; empty: the right one
    bool ok;
    // The ranges of the requests in one attempt. Their number also sets the limit for the bytes
    // read.
    std::vector<std::string> ranges;
    size_t attempts = 1;
  } cases[] = {
      {"raw answer longer than stored", true, 0, {}, content + std::string(1 << 20, 'x'), false, {""}},
      {"endless raw answer", true, 0, makeFault([](auto& f) { f.endless = true; }), "", false, {""}},
      {"endless gzip answer", false, 0, makeFault([](auto& f) { f.endless = true; }), "", false, {""}},
      {"206 starting elsewhere than asked: asked again whole",
       false,
       1000,
       makeFault([](auto& f) {
         f.rangeFromStart = true;
         f.times = 1;
       }),
       "",
       true,
       {"bytes=1000-", ""}},
      {"206 running past the object: asked again whole",
       true,
       1000,
       makeFault([](auto& f) {
         f.endless = true;
         f.times = 1;
       }),
       "",
       true,
       {"bytes=1000-", ""}},
      {"206 running past the object, then 200 too",
       true,
       1000,
       makeFault([](auto& f) { f.endless = true; }),
       "",
       false,
       {"bytes=1000-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw cases share one object path, and a fault without times would otherwise reach into
    // the next case.
    store.clearFaults();
    ASSERT_TRUE(removeAll(u.dir({"objects"})));
    makeObjectFolders(u);
    // A new client per case starts the count at zero. For a raw object of 300000 bytes with 1000
    // held, a refused 206 may cost 299001 bytes and the whole answer 300001, together 599002,
    // under the limit of 600002.
    CountingClient counting(newHttpClient());
    u.Client = &counting;
    const std::string& stored = c.raw ? content : gz;
    FileEntry e = entry(c.raw ? "Data/r.bin" : "Data/z.txt", content, stored, c.raw ? "raw" : "gz");
    serve(e, c.served.empty() ? stored : c.served);
    size_t before = store.requests().size();
    store.fault(objectPathIn(e), c.fault);
    if (c.held > 0) writePartial(e, stored.substr(0, c.held));
    pauses.clear();

    auto st = u.fetchObject(ctx, add, e);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().message());
    if (c.ok) {
      EXPECT_EQ(readAll(u.objectPath(e.SHA256)), content);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(errCorrupt)) << st.error().message();
      // The error names the entry, the kind of failure, the URL and the stored size that was
      // exceeded.
      EXPECT_EQ(st.error().message(), "не скачать " + std::string(e.Path) +
                                          ": скачанное не сходится с манифестом: " + store.url() + objectPathIn(e) +
                                          " ответил больше " + std::to_string(e.Stored) + " байт");
      EXPECT_TRUE(objectFiles().empty()) << "no partial file is left";
    }
    std::vector<std::string> got;
    auto reqs = store.requests();
    for (size_t i = before; i < reqs.size(); i++) got.push_back(reqs[i].range);
    EXPECT_EQ(got, c.ranges);
    // Asking again for the whole object after an unusable 206 belongs to the same attempt, so it
    // does not pause first.
    EXPECT_TRUE(pauses.empty()) << "one attempt";
    // Each answer is read up to one byte past what the partial file still needs, never further.
    EXPECT_LE(counting.read.load(), int64_t(c.ranges.size()) * (e.Stored + 1));
  }
}

TEST_F(FetchTest, StalledBodiesAreRetriedThenFail) {
  HttpClientOptions opts;
  // Kept short because the timeout is really waited for, once in each of the four attempts, so
  // roughly 1.2 seconds in all.
  opts.bodyIdleTimeout = 300ms;
  auto quick = newHttpClient(opts);
  u.Client = quick.get();
  const std::string content = randomBytes(100000, 6);
  FileEntry e = entry("Data/s.bin", content, content, "raw");
  serve(e, content);
  store.fault(objectPathIn(e), makeFault([](auto& f) {
                // Each answer sends 1000 bytes and then goes silent with the connection open. As
                // the partial file keeps them, the attempts start at 0, 1000, 2000 and 3000.
                f.stall = true;
                f.dropAfter = 1000;
              }));

  auto st = u.fetchObject(ctx, add, e);
  ASSERT_FALSE(st);
  // A stall says nothing about the content, so it is retried, unlike a mismatch with the manifest.
  EXPECT_FALSE(st.error().is(errCorrupt));
  EXPECT_EQ(st.error().message(),
            "не скачать Data/s.bin: Get \"" + store.url() + objectPathIn(e) + "\": no data received for 300 ms");
  EXPECT_THAT(pauses, ::testing::ElementsAre(1, 4, 9));
  // Each retry resumes after the bytes the stalled answers did send.
  EXPECT_THAT(ranges(e), ::testing::ElementsAre("", "bytes=1000-", "bytes=2000-", "bytes=3000-"));
}

TEST_F(FetchTest, CancelledPauseReturnsTheCancellation) {
  FileEntry e = entry("P", "x", "x", "raw");
  // The object is not served, so the first attempt ends in a 404 and leads to this pause. The
  // cancellation has to replace that 404 as the result.
  u.sleep = [](const Context& c, std::chrono::nanoseconds) {
    c.cancel();
    return false;
  };
  auto st = u.fetchObject(ctx, add, e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled));
  EXPECT_EQ(st.error().message(), errCanceled.message()) << "not wrapped";
  EXPECT_EQ(store.count(objectPathIn(e)), 1u);
}

// ---- download ----

class DownloadTest : public FetchTest {
 protected:
  // Adds the status and progress hooks on top of the fetch set-up. Both lock mu, as they may be
  // called from worker threads.
  void SetUp() override {
    FetchTest::SetUp();
    u.Status = [this](std::string_view m) {
      std::lock_guard lock(mu);
      statuses.emplace_back(m);
    };
    u.Progress = [this](std::string_view phase, int64_t done, int64_t total) {
      std::lock_guard lock(mu);
      EXPECT_EQ(phase, "download");
      // Reports from several workers can arrive out of order, so the highest value is kept rather
      // than the latest.
      lastDone = std::max(lastDone, done);
      totals.push_back(total);
    };
  }

  // An entry whose object the store serves (raw).
  FileEntry served(std::string path, size_t size, unsigned seed) {
    // The same size and seed give the same bytes again, which lets a test rebuild the content of
    // an entry without keeping it.
    std::string content = randomBytes(size, seed);
    FileEntry e = entry(std::move(path), content, content, "raw");
    serve(e, content);
    return e;
  }

  std::vector<std::string> statuses;
  std::vector<int64_t> totals;
  int64_t lastDone = 0;
};

TEST_F(DownloadTest, SameContentIsFetchedOnce) {
  FileEntry e = served("a.bin", 100000, 1);
  std::vector<FileEntry> changed;
  for (int i = 0; i < 10; ++i) {
    FileEntry c = e;
    c.Path = test::lasting(format("dir/copy%d.bin", i));
    changed.push_back(c);
  }
  auto st = u.download(ctx, changed);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(store.requests().size(), 1u);
  // The line counts objects, not entries: ten copies of 100000 bytes are announced as one file and
  // 0.1 MB.
  EXPECT_THAT(statuses, ::testing::ElementsAre("Загрузка: 1 файлов, 0.1 МБ"));
  EXPECT_THAT(objectFiles(), ::testing::ElementsAre(e.SHA256));
}

TEST_F(DownloadTest, LargestFirst) {
  // With a single worker the order of requests is the order in which jobs are handed out.
  u.Workers = 1;
  FileEntry small = served("small", 1000, 1), large = served("large", 500000, 2), mid = served("mid", 100000, 3);
  auto st = u.download(ctx, {small, large, mid});
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> order;
  for (const auto& r : store.requests()) order.push_back(r.path);
  EXPECT_THAT(order, ::testing::ElementsAre(objectPathIn(large), objectPathIn(mid), objectPathIn(small)));
  // The sum of the three sizes: 1000 + 500000 + 100000.
  EXPECT_EQ(lastDone, 601000);
}

TEST_F(DownloadTest, PresentObjectsAreNeitherFetchedNorCounted) {
  FileEntry have = served("have", 3 << 20, 1), need = served("need", 1 << 20, 2);
  // The same size and seed as in served above, so the file on disk is exactly the object of the
  // first entry.
  test::writeFile(u.objectPath(have.SHA256), randomBytes(3 << 20, 1));
  auto st = u.download(ctx, {have, need});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(statuses, ::testing::ElementsAre("Загрузка: 1 файлов, 1.0 МБ"));
  EXPECT_EQ(store.count(objectPathIn(have)), 0u);
  // The total covers just the missing object, so the bar runs from zero to 1 MiB and does not
  // include the 3 MiB already there.
  EXPECT_THAT(totals, ::testing::Each(need.Stored));
  EXPECT_EQ(lastDone, need.Stored);

  // With everything present nothing happens at all, not even a status line.
  statuses.clear();
  ASSERT_TRUE(u.download(ctx, {have, need}));
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(DownloadTest, LeftoverObjectsAreCheckedBeforeUse) {
  // What an earlier run, a power cut or another program left under the object's name.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& content)> leftover;
    bool fetched;
  };
  // The zeros and the changed byte keep the right size, so the check has to hash the file;
  // comparing sizes would let both through.
  const std::vector<Case> cases = {
      {"the right content", [](const std::string& c) { return c; }, false},
      {"zeros of the right size", [](const std::string& c) { return std::string(c.size(), '\0'); }, true},
      {"cut short", [](const std::string& c) { return c.substr(0, c.size() / 2); }, true},
      {"one byte changed", [](const std::string& c) { return std::string(c).replace(7, 1, 1, char(c[7] ^ 1)); }, true},
      {"empty", [](const std::string&) { return std::string(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = randomBytes(200000, 9);
    FileEntry e = served("a.bin", content.size(), 9);
    // Clears the object of the previous case, which has the same hash, so that only the leftover
    // written next is found.
    fs::remove_all(u.dir({"objects"}));
    test::writeFile(u.objectPath(e.SHA256), c.leftover(content));
    const size_t before = store.count(objectPathIn(e));
    // Two entries of that content, so that one object serves both.
    FileEntry copy = e;
    copy.Path = "b.bin";
    auto st = u.download(ctx, {e, copy});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(store.count(objectPathIn(e)) - before, c.fetched ? 1u : 0u);
    EXPECT_EQ(readAll(u.objectPath(e.SHA256)), content);
  }
}

// The sizes decide the order: first has 300000 bytes, bad 200000 and last 100000. One worker
// therefore fails on bad before it gets to last; with four, the transfers can overlap and the
// error of bad must still be the one returned.
TEST_F(DownloadTest, FailingJobReturnsItsOwnError) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    TempDir root;
    u.Root = root.path();
    u.Workers = int(workers);
    statuses.clear();
    // The seeds depend on the number of workers, 11 to 14 and then 41 to 44, so the rounds do not
    // share content in the common store.
    FileEntry first = served(format("first%d", workers), 300000, 10 * workers + 1);
    FileEntry last = served(format("last%d", workers), 100000, 10 * workers + 3);
    // The store serves other bytes than the manifest names for the middle job.
    const std::string content = randomBytes(200000, 10 * workers + 2);
    FileEntry bad = entry(format("bad%d", workers), content, content, "raw");
    // As long as the real content, so the mismatch is found by the hash.
    serve(bad, randomBytes(200000, 10 * workers + 4));

    auto st = u.download(ctx, {last, bad, first});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "не скачать " + std::string(bad.Path) + ": скачанное не сходится с манифестом");
    EXPECT_EQ(statuses.size(), 1u);
    if (workers == 1) {
      EXPECT_EQ(store.count(objectPathIn(last)), 0u) << "never handed over";
    }
  }
}

TEST_F(DownloadTest, NotFoundFailsTheDownload) {
  FileEntry ok = served("ok", 1000, 1);
  FileEntry missing = entry("Data/gone.bin", "gone", "gone", "raw");
  auto st = u.download(ctx, {ok, missing});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "не скачать Data/gone.bin: " + store.url() + objectPathIn(missing) + " ответил 404 Not Found");
  EXPECT_FALSE(st.error().is(errCorrupt));
}

// Waits until the store has seen n requests; false after a generous bound.
bool awaitRequests(TestStore& store, size_t n) {
  // Polls every 5 ms, at most 2000 times, so it gives up after about 10 seconds.
  for (int i = 0; i < 2000 && store.requests().size() < n; ++i) std::this_thread::sleep_for(5ms);
  return store.requests().size() >= n;
}

TEST_F(DownloadTest, FourWorkersUnlessSetAndInterruptEndsStalledTransfers) {
  for (int workers : {0, -3, 2}) {
    SCOPED_TRACE(workers);
    // A store for each round, so the request count below starts at zero.
    TestStore stalled;
    u.Server = stalled.url();
    u.Workers = workers;
    std::vector<FileEntry> jobs;
    // Six jobs are more than any expected number of workers, so a worker too many would show as an
    // extra request.
    for (int i = 0; i < 6; ++i) {
      std::string content = randomBytes(size_t(100000 + i), unsigned(i));
      FileEntry e = entry(format("s%d", i), content, content, "raw");
      stalled.put(objectPathIn(e), content);
      stalled.fault(objectPathIn(e), makeFault([](auto& f) {
                      f.dropAfter = 1000;
                      f.stall = true;
                    }));
      jobs.push_back(e);
    }
    // Zero and negative settings fall back to four workers; 2 is taken as it is.
    const size_t expected = workers < 1 ? 4 : size_t(workers);

    Context run;
    std::chrono::steady_clock::time_point cancelledAt;
    // Started before download, which blocks this thread until the interrupt comes.
    std::jthread interrupt([&] {
      // Once every worker is inside a stalled transfer, give a stray extra request time to show, then interrupt.
      awaitRequests(stalled, expected);
      std::this_thread::sleep_for(300ms);
      // Taken before the cancel, so the measured span includes the whole wind-down.
      cancelledAt = std::chrono::steady_clock::now();
      run.cancel();
    });
    auto st = u.download(run, jobs);
    auto ended = std::chrono::steady_clock::now();
    // The join comes before cancelledAt is read, because the other thread writes it without a
    // lock.
    interrupt.join();

    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errCanceled)) << st.error().message();
    // A generous bound: the transfers in flight end on the interrupt, not on a timeout of their own.
    EXPECT_LT(ended - cancelledAt, 10s);
    // Equality checks two things: that many transfers ran at once, and none of the waiting jobs
    // was started after the interrupt.
    EXPECT_EQ(stalled.requests().size(), expected);
    EXPECT_TRUE(pauses.empty()) << "a cancelled transfer is not retried";
  }
}

}  // namespace
}  // namespace tarv
