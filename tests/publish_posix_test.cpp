// tarv-publish run as a process: keys, building a store, checking it locally and over HTTP, damage and refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/chunker.h"
#include "base/encoding.h"
#include "base/gzip.h"
#include "base/json.h"
#include "manifest/chunk_index.h"
#include "manifest/manifest.h"
#include "manifest/store_layout.h"
#include "platform/crypto.h"
#include "support/process_posix.h"
#include "support/release_fixture.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv::test {
namespace {

// Runs tarv-publish as a child process and judges it by its exit status, its output, and the
// bytes, times and inodes it leaves in a store directory. A base fixture makes a key with keygen,
// fills a small game directory and wraps the build and check commands; one derived fixture ages a
// store of three builds for prune, another adds files large enough for chunk indexes. What the
// tool writes is read back through the project's own verification and decoding functions, and
// damage is done directly on the store's files. A build has to succeed before its manifest can be
// read or checked, and build numbers have to rise on a channel.
const std::string kPublish = TARV_PUBLISH_EXE;

// Runs tarv-publish with args; its output is read through pipes.
Proc publish(const std::vector<std::string>& args) { return runExe(kPublish, args); }

// Decodes with plain zlib rather than the project's own decoder, so that agreement with the source
// content is an independent result. It stops at the end of the first gzip member; gunzipAll below
// is the one for objects made of several. Failure comes back as a marker text that differs from
// the expected content, so a caller's comparison fails and shows it.
std::string gunzip(const std::string& data) {
  z_stream z{};
  // MAX_WBITS is 15, and adding 16 tells zlib to accept a gzip wrapper and nothing else: 31 here.
  // A bare deflate or zlib stream is then a data error instead of being decoded.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // One call fills at most one buffer, so the loop goes on while zlib reports progress. On empty
  // or cut-off input inflate cannot advance and returns Z_BUF_ERROR, which ends the loop as well,
  // so a truncated object cannot make it spin.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced: with 65000
    // bytes still free, 536 are appended. This also keeps the bytes of the last, partly filled
    // round.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Z_STREAM_END is returned after the CRC and length in the gzip trailer have matched, so real
  // content comes back for an intact member only.
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// A key, a small game directory and a store directory next to it.
class Publisher : public testing::Test {
 protected:
  // The key comes first because build and check both need it. The store is merely named here and
  // not created: the first build makes it. A fatal failure in SetUp makes gtest skip the test
  // body, so a test does not start without its key.
  void SetUp() override {
    keyFile = pathUTF8(dir.path() / "publisher.key");
    Proc k = publish({"keygen", keyFile});
    ASSERT_EQ(k.status, 0) << k.err;
    // The public key is 32 bytes, which base64 turns into 11 groups of 4 characters, 44 in all;
    // the line break makes 45. The substr below drops that break, since pubkey is passed on as a
    // command-line argument and compared with encoded keys.
    ASSERT_EQ(k.out.size(), 45u) << k.out;
    pubkey = k.out.substr(0, 44);
    game = dir.path() / "game";
    store = dir.path() / "store";
    for (const auto& [rel, content] : gameFiles()) dir.write("game/" + rel, content);
    // The add option keeps the read and write bits. Without it the mode would be replaced by the
    // execute bit alone, and the owner could no longer read the file. This is the entry whose Exec
    // flag the build test expects to be set.
    std::filesystem::permissions(game / "bin/start.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // The target is relative, so it resolves next to the link, in Data. The build has to report
    // the link and leave it out, which is why no expected list of paths contains it.
    std::filesystem::create_symlink("a.txt", game / "Data/link.txt");
  }

  // Tests call this again to recompute sizes and hashes, so two calls have to give the same bytes;
  // that is why the noise is made from a fixed seed. The text is 208890 bytes long and repetitive,
  // so gzip shortens it clearly.
  static std::map<std::string, std::string> gameFiles() {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    // Six of these eight paths get published; the save and the update state are the player's side
    // and must be left out. The copy shares the content of a.txt, so six entries need just five
    // objects. The rest covers bytes that do not compress, a name outside ASCII, an empty file and
    // an executable one.
    return {
        {"Data/a.txt", text},
        {"Data/copy of a.txt", text},
        {"Data/noise.bin", randomBytes(200000, 1)},
        {"Данные/ёж.txt", "ёж"},
        {"empty.dat", ""},
        {"bin/start.sh", "#!/bin/sh\n"},
        {"userdata/save.sav", "player's save"},
        {".tarv-update/state.json", "{}"},
    };
  }

  // The extra flags go last, and callers rely on a later --store, --game or --channel replacing
  // the one given here. The fixed --created value keeps manifests of neighbouring builds equal in
  // length, which ChannelFileTimeMovesForward needs.
  Proc build(int64_t n, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build",     "--game",    pathUTF8(game), "--store",         pathUTF8(store),
                                     "--channel", "stable",    "--build",      std::to_string(n), "--key",
                                     keyFile,     "--created", "2024-05-01"};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }

  // The store may be given as a directory or as an HTTP address. A test that needs another channel
  // or several public keys calls publish itself.
  Proc check(const std::string& where, const std::string& key) {
    return publish({"check", "--store", where, "--channel", "stable", "--pubkey", key});
  }

  // Verifies with whatever pubkey holds at the moment of the call, so a test that changes the
  // field changes what is accepted here. A failed verification is recorded and an empty manifest
  // returned, so a caller that indexes into files() should assert the number of entries first.
  Manifest published() {
    auto body = readFile(manifestFile());
    auto key = decodeBase64(pubkey);
    EXPECT_TRUE(key);
    auto r = verifyEnvelope(body, *key);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_TRUE(r->valid);
    return r->manifest;
  }

  // The build helper passes no platform, and the tests expect the result under win. The path is
  // built on each call from the current store field and returned by value, so appending a suffix
  // to it, as some tests do, changes a temporary.
  Path manifestFile() const { return store / tarv::manifestStorePath("stable", "win"); }
  // The tarv:: qualifier matters: the enclosing test namespace has an objectStorePath of its own,
  // and an unqualified call would find that one. The argument is the hash of the plain content,
  // also when the object holds gzip.
  Path objectFile(std::string_view sha) const { return store / tarv::objectStorePath(sha); }

  TempDir dir;
  // pubkey is the 44 characters without the line break. It is meant to be replaced by tests that
  // want the store judged by another key, and then has to be put back before the store is read
  // again.
  std::string keyFile, pubkey;
  // The helpers read both paths when they are called, so a test may move the store elsewhere as
  // long as it does so before its first build.
  Path game, store;
};

TEST_F(Publisher, KeygenKeepsThePrivateKeyToItsFile) {
  struct stat st;
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries, leaving the permissions: read
  // and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file's seed gives the public key that was printed, and the seed was printed nowhere.
  std::string text = readFile(keyFile);
  // The seed is on the second line of the key file, so the text up to the first line break is
  // skipped, and the next statement cuts at the following break. Without any break, find gives
  // npos and npos + 1 wraps to 0, which would leave the whole text to fail the decoding.
  std::string seedLine = text.substr(text.find('\n') + 1);
  seedLine = seedLine.substr(0, seedLine.find('\n'));
  auto seed = decodeBase64(seedLine);
  ASSERT_TRUE(seed);
  auto kp = ed25519FromSeed(*seed);
  ASSERT_TRUE(kp);
  // Deriving the public key again from the seed ties the two halves together: a keygen that
  // printed one key and saved another would pass each separate test of format but not this one.
  EXPECT_EQ(encodeBase64(kp->publicKey), pubkey);

  // A second run on the same path has to fail and print nothing on standard output, since a public
  // key printed there would belong to no saved private key. The comparison of the file text shows
  // that the old key survived.
  Proc again = publish({"keygen", keyFile});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(readFile(keyFile), text) << "an existing key file stays as it was";

  Proc other = publish({"keygen", pathUTF8(dir.path() / "other.key")});
  ASSERT_EQ(other.status, 0);
  EXPECT_NE(other.out.substr(0, 44), pubkey);
  EXPECT_EQ(other.err.find(seedLine), std::string::npos);
  EXPECT_EQ(other.out.find(seedLine), std::string::npos);
}

// Follows one build through all its results: the messages about files left out, the manifest, the
// objects, and then check on the same store from disk and over HTTP.
TEST_F(Publisher, BuildsAStoreTheUpdaterAccepts) {
  Proc b = build(1);
  ASSERT_EQ(b.status, 0) << b.err;
  // Leaving a file out is no failure: the status above is 0, and the reason for each file goes to
  // standard error together with its path.
  for (const char* refused :
       {"left out userdata/save.sav: манифест лезет в файлы игрока: userdata/save.sav",
        "left out .tarv-update/state.json: манифест лезет в файлы игрока", "left out Data/link.txt: a symbolic link"})
    EXPECT_NE(b.err.find(refused), std::string::npos) << refused << "\n" << b.err;

  Manifest m = published();
  EXPECT_EQ(m.Build, 1);
  EXPECT_EQ(m.Channel, "stable");
  EXPECT_EQ(m.Platform, "win");
  EXPECT_EQ(m.Created, "2024-05-01");
  std::vector<std::string> paths;
  for (const auto& e : m.files()) paths.emplace_back(e.Path);
  // The order is that of the UTF-8 bytes, not of any alphabet: D is 0x44, b is 0x62, e is 0x65,
  // and Cyrillic letters start at 0xD0. Other tests pick entries by their position in this list,
  // so a new file in gameFiles shifts their indices.
  EXPECT_EQ(paths, (std::vector<std::string>{"Data/a.txt", "Data/copy of a.txt", "Data/noise.bin", "bin/start.sh",
                                             "empty.dat", "Данные/ёж.txt"}));

  const auto files = gameFiles();
  for (const auto& e : m.files()) {
    SCOPED_TRACE(e.Path);
    const std::string& content = files.at(std::string(e.Path));
    EXPECT_EQ(e.Size, int64_t(content.size()));
    EXPECT_EQ(e.SHA256, sha256Hex(content));
    EXPECT_EQ(e.Exec, e.Path == "bin/start.sh");
    // Size and SHA256 describe the plain content, Stored the object as it lies on disk. The object
    // is found under the hash of the plain content, so the name stays the same whichever encoding
    // was chosen.
    const std::string object = readFile(objectFile(e.SHA256));
    EXPECT_EQ(int64_t(object.size()), e.Stored);
    EXPECT_EQ(e.Enc == "gz" ? gunzip(object) : object, content);
    // gzip only where it saves space.
    EXPECT_EQ(e.Enc, e.Stored < e.Size ? "gz" : "raw");
  }
  EXPECT_EQ(m.files()[0].Enc, "gz");
  EXPECT_EQ(m.files()[2].Enc, "raw");
  // Equal content under two names gives equal hashes and therefore one shared object, which is
  // what makes the count of five below right.
  EXPECT_EQ(m.files()[0].SHA256, m.files()[1].SHA256);
  // One object per content, and no temporary files left behind.
  size_t objects = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(store / "objects"))
    if (f.is_regular_file()) {
      ++objects;
      EXPECT_FALSE(f.path().filename().string().starts_with(".tmp")) << f.path();
    }
  EXPECT_EQ(objects, 5u);
  // The manifest file is replaced through a temporary neighbour whose name is the same with .tmp
  // added; one still there after a successful build would mean that the last step was not
  // completed.
  EXPECT_FALSE(std::filesystem::exists(manifestFile().concat(".tmp")));

  Proc c = check(pathUTF8(store), pubkey);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("problems found: 0"), std::string::npos) << c.err;

  TestStore http;
  http.serveDir(pathUTF8(store));
  // The address is given with a trailing slash here and without one in the damage tests, so both
  // forms have to lead to the same object paths.
  Proc overHttp = check(http.url() + "/", pubkey);
  EXPECT_EQ(overHttp.status, 0) << overHttp.err;
  // The request count shows that check fetched the object from the server. Without it, a check
  // that looked at nothing but the manifest would pass here too.
  EXPECT_GE(http.count(test::objectStorePath(m.files()[2].SHA256)), 1u);
}

// Three kinds of damage at once, a changed byte, a missing last byte and a missing file, on three
// different objects. One run of check has to report them all instead of stopping at the first.
TEST_F(Publisher, CheckFindsEveryDamagedObject) {
  ASSERT_EQ(build(1).status, 0);
  Manifest m = published();
  ASSERT_EQ(m.files().size(), 6u);
  // These positions follow from the byte order of the paths, and the assertion on six entries just
  // above keeps the indexing within range.
  const FileEntry& gz = m.files()[0];     // Data/a.txt
  const FileEntry& raw = m.files()[2];    // Data/noise.bin
  const FileEntry& small = m.files()[5];  // Данные/ёж.txt
  {
    // Opening for reading and writing together keeps the rest of the file; output mode alone would
    // empty it. The second seek is needed because reading moved the position on by one, and
    // because a file stream must be repositioned between a read and a write.
    std::fstream f(objectFile(gz.SHA256), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(gz.Stored / 2);
    const char was = char(f.get());
    f.seekp(gz.Stored / 2);
    f.put(char(was ^ 0xff));
  }
  // The noise is stored raw, so its stored size equals its 200000 bytes and the cut leaves 199999,
  // the two numbers expected in the message.
  std::filesystem::resize_file(objectFile(raw.SHA256), raw.Stored - 1);
  std::filesystem::remove(objectFile(small.SHA256));

  TestStore http;
  http.serveDir(pathUTF8(store));
  // The same findings are expected from the directory and from the server, whose files are the
  // same ones, so the two ways of reading a store cannot drift apart unnoticed.
  for (const std::string& where : {pathUTF8(store), http.url()}) {
    SCOPED_TRACE(where);
    Proc c = check(where, pubkey);
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("Data/a.txt (object " + tarv::objectStorePath(gz.SHA256)), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("Data/noise.bin (object " + tarv::objectStorePath(raw.SHA256)), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("stored size is 199999 bytes, the manifest says 200000"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("Данные/ёж.txt (object " + tarv::objectStorePath(small.SHA256)), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("bin/start.sh (object"), std::string::npos) << c.err;
    // a.txt and its copy share one damaged object, and it counts once: six entries, five objects,
    // three of them damaged, three problems.
    EXPECT_NE(c.err.find("problems found: 3"), std::string::npos) << c.err;
  }
}

// Two ways of having no usable manifest: one whose signature does not match the given key, and a
// channel that was not published at all. The second message has to name the path that was looked
// for.
TEST_F(Publisher, CheckRefusesAManifestThatDoesNotVerify) {
  ASSERT_EQ(build(1).status, 0);
  Proc other = publish({"keygen", pathUTF8(dir.path() / "other.key")});
  ASSERT_EQ(other.status, 0);
  Proc c = check(pathUTF8(store), other.out.substr(0, 44));
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("подпись манифеста не сходится"), std::string::npos) << c.err;

  Proc missing = publish({"check", "--store", pathUTF8(store), "--channel", "beta", "--pubkey", pubkey});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(tarv::manifestStorePath("beta", "win")), std::string::npos) << missing.err;
}

TEST_F(Publisher, RefusesABuildNotHigherAndNeverRewritesObjects) {
  ASSERT_EQ(build(2).status, 0);
  const std::string manifestBefore = readFile(manifestFile());
  // Equal and lower numbers are both refused, so 3 is the lowest number that the store accepts
  // after build 2. The manifest is compared afterwards to show that neither attempt touched it.
  for (int64_t n : {2, 1}) {
    Proc b = build(n);
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find("build " + std::to_string(n) + " is not higher than build 2, published on stable/win"),
              std::string::npos)
        << b.err;
  }
  EXPECT_EQ(readFile(manifestFile()), manifestBefore);

  const std::string noiseSha = sha256Hex(gameFiles().at("Data/noise.bin"));
  struct stat before, after;
  ASSERT_EQ(stat(objectFile(noiseSha).c_str(), &before), 0);
  const std::string noiseObject = readFile(objectFile(noiseSha));
  dir.write("game/Data/new.txt", "new content");
  Proc b3 = build(3);
  ASSERT_EQ(b3.status, 0) << b3.err;
  // The same file with the same bytes (its time is refreshed: see ABuildTakingUpAnOldObjectMakesItYoung).
  ASSERT_EQ(stat(objectFile(noiseSha).c_str(), &after), 0);
  // An object replaced through a temporary file and a rename would have a new inode even with
  // equal bytes. Same inode and same bytes together show that the file itself was left in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(readFile(objectFile(noiseSha)), noiseObject);
  // Of the seven entries just new.txt has content the store does not hold yet, so one object is
  // written and the others are taken up.
  EXPECT_NE(b3.err.find("1 new"), std::string::npos) << b3.err;
  Manifest m = published();
  EXPECT_EQ(m.Build, 3);
  EXPECT_EQ(m.files().size(), 7u);
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 0);
}

// The build has to cope with objects that no manifest describes: it recognises good ones, whether
// gzip or raw, and refuses one whose bytes are not the content its name promises.
TEST_F(Publisher, ObjectsWithoutAManifestAreRecognisedByContent) {
  ASSERT_EQ(build(1).status, 0);
  Manifest first = published();
  // An interrupted publication leaves objects but no manifest.
  std::filesystem::remove(manifestFile());
  Proc b = build(1);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find(", 0 new"), std::string::npos) << b.err;
  Manifest again = published();
  ASSERT_EQ(again.files().size(), first.files().size());
  for (size_t i = 0; i < first.files().size(); ++i) {
    // The encoding and the stored size have to describe the object that is already there. If the
    // build worked them out afresh and arrived at other values, the manifest would not match the
    // file it names.
    EXPECT_EQ(again.files()[i].Enc, first.files()[i].Enc) << first.files()[i].Path;
    EXPECT_EQ(again.files()[i].Stored, first.files()[i].Stored) << first.files()[i].Path;
  }
  // An object that does not hold its content stops the build rather than being published.
  std::filesystem::remove(manifestFile());
  const std::string sha = sha256Hex(gameFiles().at("Data/noise.bin"));
  std::filesystem::remove(objectFile(sha));
  std::ofstream(objectFile(sha), std::ios::binary) << "something else";
  Proc bad = build(1);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("does not hold its content"), std::string::npos) << bad.err;
  // The failed build must leave the channel without a manifest, since one naming the bad object
  // would send updaters to content that cannot match its hash.
  EXPECT_FALSE(std::filesystem::exists(manifestFile()));
}

TEST_F(Publisher, StoreInsideTheGameIsLeftOut) {
  // Set before the first build, as the helpers use the field at call time. The first build creates
  // the store within the game directory; the second then surely meets existing objects and a
  // manifest there and has to leave them out.
  store = game / "store";
  ASSERT_EQ(build(1).status, 0);
  Proc b = build(2);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("left out store/: it is the store being written"), std::string::npos) << b.err;
  const Manifest m = published();
  EXPECT_EQ(m.files().size(), 6u);
  for (const auto& e : m.files()) EXPECT_FALSE(e.Path.starts_with("store/")) << e.Path;
}

// Linux keeps Data/a.txt and DATA/A.TXT as two files, while a file system that ignores case has
// room for one. The build has to stop rather than let one overwrite the other on the player's
// disk.
TEST_F(Publisher, CaseOnlyDifferencesStopTheBuild) {
  dir.write("game/DATA/A.TXT", "upper");
  Proc b = build(1);
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.err.find("differ only in letter case"), std::string::npos) << b.err;
  EXPECT_FALSE(std::filesystem::exists(manifestFile()));
}

TEST_F(Publisher, NamesTheUpdaterRefusesStopTheBuild) {
  // Each row is one file name and a text that the refusal must contain. The expected texts are raw
  // strings, so \t in them is a backslash and a letter, as the message quotes it, while the file
  // name itself holds a real tab.
  struct Case {
    std::string file;  // under the game directory
    std::string says;
  } cases[] = {
      {"a\\b.txt", R"(недопустимый путь в манифесте: "a\\b.txt")"},
      {"Data/aux.txt", R"(недопустимый путь в манифесте: "Data/aux.txt")"},
      {"mod/mp_session.yaml.", R"(недопустимый путь в манифесте: "mod/mp_session.yaml.")"},
      {"Data/a.txt ", R"(недопустимый путь в манифесте: "Data/a.txt ")"},
      {"COM1/x.dat", R"(недопустимый путь в манифесте: "COM1/x.dat")"},
      {"Data/what?.txt", R"(недопустимый путь в манифесте: "Data/what?.txt")"},
      {"Data/tab\there", R"(недопустимый путь в манифесте: "Data/tab\there")"},
      {"PROGRA~1/x", R"(недопустимый путь в манифесте: "PROGRA~1/x")"},
      // One name on NTFS, two on Linux.
      {"Data/\u017F.txt", "differ only in letter case"},
  };
  // The partner for the last row: the long s, U+017F, has S as its capital, so the two names
  // collide once case is ignored. Without this file that row would have nothing to collide with.
  dir.write("game/Data/s.txt", "lowercase s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dir.write("game/" + c.file, "hostile");
    Proc b = build(1);
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find(c.says), std::string::npos) << b.err;
    EXPECT_FALSE(std::filesystem::exists(manifestFile()));
    // Each name is tried alone, so its own message is what stops the build. Directories made for a
    // case, such as COM1, stay behind empty, and the last build shows that an empty directory does
    // not stop publication.
    std::filesystem::remove(game / c.file);
  }
  // Without them the same directory publishes.
  Proc b = build(1);
  EXPECT_EQ(b.status, 0) << b.err;
}

TEST_F(Publisher, CheckReportsAStoreWithANameTheUpdaterRefuses) {
  ASSERT_EQ(build(1).status, 0);
  // A manifest signed with the store's own key by an older publisher that let such names through.
  std::string text = readFile(keyFile);
  std::string seedLine = text.substr(text.find('\n') + 1);
  auto seed = decodeBase64(seedLine.substr(0, seedLine.find('\n')));
  ASSERT_TRUE(seed);
  auto key = ed25519FromSeed(*seed);
  ASSERT_TRUE(key);
  const std::pair<std::string, std::string> cases[] = {
      {"mod/mp_session.yaml.", R"(недопустимый путь в манифесте: "mod/mp_session.yaml.")"},
      {"Data/aux.txt", R"(недопустимый путь в манифесте: "Data/aux.txt")"},
      {"u\u017Ferdata/save.sav", "манифест лезет в файлы игрока: u\u017Ferdata/save.sav"},
  };
  for (const auto& [bad, says] : cases) {
    SCOPED_TRACE(bad);
    // Read anew for each case; the previous round has put the valid manifest back, so the odd
    // entries do not pile up.
    Manifest m = published();
    ASSERT_FALSE(m.files().empty());
    // A copy of a valid entry keeps a hash and sizes for which an object exists, so the path is
    // the one thing for check to object to.
    FileEntry extra = m.files()[0];
    extra.Path = m.keep(bad);
    m.Files->push_back(extra);
    const std::string payload = encodeJSON(m);
    // The signature covers the exact payload text, so the manifest is encoded once and that same
    // string goes both into the signing and into the envelope. Encoding it a second time after
    // signing would risk a text that the signature does not cover.
    auto sig = ed25519Sign(*key, payload);
    ASSERT_TRUE(sig);
    const std::string good = readFile(manifestFile());
    writeFile(manifestFile(), encodeJSON(envelope{payload, encodeBase64(*sig)}));
    Proc c = check(pathUTF8(store), pubkey);
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find(says), std::string::npos) << c.err;
    writeFile(manifestFile(), good);
  }
}

// Status 2 stands for a command line that cannot be used, 1 for a well-formed command that could
// not do its work, as the last row shows with a store directory that does not exist. Asking for
// help is 0, while giving no command prints the same help with 2.
TEST_F(Publisher, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{}, 2, "Exit statuses:"},
      {{"--help"}, 0, "Exit statuses:"},
      {{"build", "--help"}, 0, "tarv-publish build --game DIR"},
      {{"publish"}, 2, "unknown command \"publish\""},
      {{"keygen"}, 2, "usage: tarv-publish keygen KEYFILE"},
      {{"build", "--game", "g"}, 2, "--store is required"},
      {{"build", "--game", "g", "--store", "s", "--channel", "stable", "--build", "0", "--key", "k"},
       2,
       "invalid value \"0\" for --build: out of range, must be 1 or more"},
      {{"build", "--game", "g", "--store", "s", "--channel", "../up", "--build", "1", "--key", "k"}, 2, "--channel"},
      {{"build", "--game", "g", "--store", "s", "--channel", "c", "--build", "1", "--key", "k", "--colour", "red"},
       2,
       "flag provided but not defined: --colour"},
      {{"build", "--game", "g", "--jobs", "3x"}, 2, "invalid value \"3x\" for --jobs: not a whole number"},
      {{"build", "--jobs=0"}, 2, "invalid value \"0\" for --jobs: out of range, must be from 1 to 256"},
      {{"build", "--build", "99999999999999999999"}, 2, "for --build: out of range, must be 1 or more"},
      {{"build", "--build", "-1"}, 2, "for --build: out of range, must be 1 or more"},
      {{"build", "--chunk-threshold", "0"},
       2,
       "invalid value \"0\" for --chunk-threshold: out of range, must be 1 or more"},
      {{"build", "--no-chunks=maybe"}, 2, "invalid boolean value \"maybe\" for --no-chunks"},
      {{"keygen", "--key", "k"}, 2, "flag provided but not defined: --key"},
      {{"check", "--store", "s", "--channel", "c", "--pubkey", "AAAA"}, 2, "--pubkey must be 32 bytes"},
      {{"check", "--store", "s", "--channel"}, 2, "flag needs an argument: --channel"},
      {{"prune", "--help"}, 0, "tarv-publish prune --store DIR"},
      {{"prune", "--store", "s"}, 2, "--pubkey is required"},
      {{"prune", "--store", "http://example.com/store", "--pubkey", "AAAA"},
       2,
       "--store must be the store's directory"},
      {{"prune", "--keep", "0"}, 2, "invalid value \"0\" for --keep: out of range"},
      {{"prune", "--grace-hours", "0"}, 2, "invalid value \"0\" for --grace-hours: out of range"},
      {{"prune", "--delete", "yes"}, 2, "usage: tarv-publish prune"},
      {{"statement", "--version", "1"}, 2, "--root-key is required"},
      {{"statement", "--root-key", "r", "--version", "0"}, 2, "invalid value \"0\" for --version"},
      {{"statement", "--root-key", "r", "--version", "1", "--out", "o"}, 2, "--trust or --revoke is required"},
      {{"statement", "--root-key", "r", "--version", "1", "--out", "o", "--trust", "AAAA"},
       2,
       "--trust \"AAAA\" is not a public key"},
      {{"statement", "--root-key", "r", "--version", "1", "--out", "o", "--trust", std::string(43, 'A') + "=",
        "--revoke", std::string(43, 'A') + "="},
       2,
       "is both trusted and revoked"},
      {{"check", "--store", "s", "--channel", "c", "--pubkey", std::string(43, 'A') + "=", "--pubkey", "AAAA"},
       2,
       "--pubkey must be 32 bytes"},
      {{"prune", "--store", "/nonexistent/store", "--pubkey", std::string(43, 'A') + "="},
       1,
       "tarv-publish: --store /nonexistent/store is not a directory"},
  };
  for (const auto& c : cases) {
    Proc p = publish(c.args);
    // Both streams are searched together, so the table says what must be printed and leaves open
    // on which stream.
    std::string all = p.out + p.err;
    EXPECT_EQ(p.status, c.status) << all;
    EXPECT_NE(all.find(c.says), std::string::npos) << c.says << "\n" << all;
  }
}

// Seconds since the Unix epoch of a file's modification time.
int64_t mtimeSec(const Path& p) {
  struct stat st;
  // A value-returning function cannot use ASSERT, because gtest's fatal assertions leave with a
  // plain return. The failure is recorded, and the caller goes on with whatever the struct holds.
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// Moves a file's modification time by the given number of seconds.
void shiftTime(const Path& p, int64_t seconds) {
  // The shift is relative to the file's present time, so calls add up: a file moved back by 172800
  // seconds and then forward by 172740 is one minute older than when it was written. Parts of a
  // second are kept.
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(seconds));
}

// Every file under objects/, as "objects/xx/name".
std::set<std::string> storedFiles(const Path& store) {
  std::set<std::string> out;
  // The relative path is worked out from the names alone, without touching the disk, and has the
  // same form as objectStorePath gives, so the two can be compared directly in sets.
  for (const auto& f : std::filesystem::recursive_directory_iterator(store / "objects"))
    if (f.is_regular_file()) out.insert(pathUTF8(f.path().lexically_relative(store)));
  return out;
}

// A store of three builds of a game whose every build holds a content of its own, and a file whose content of
// build 1 comes back in build 3; every file in it two days old.
class Pruner : public Publisher {
 protected:
  // Publisher's own SetUp has to run first, as it makes the key, the game and the paths that the
  // three builds use. What each build alone names is what prune may later remove.
  void SetUp() override {
    Publisher::SetUp();
    // The first element is a filler, so that flip[n] belongs to build n. Builds 1 and 3 share one
    // object, which therefore has to survive even when build 1 is dropped, whereas the object of
    // flip B depends on build 2.
    const std::string flip[] = {"", "flip A", "flip B", "flip A"};
    for (int n = 1; n <= 3; ++n) {
      dir.write("game/Data/build.txt", "content of build " + std::to_string(n));
      dir.write("game/Data/flip.txt", flip[n]);
      Proc b = build(n);
      ASSERT_EQ(b.status, 0) << b.err;
    }
    // Comes after the builds, because a build gives a new time to the objects it names and would
    // undo an earlier ageing.
    ageStore();
  }

  // Objects younger than a grace period are spared by prune, so the files have to look old before
  // reachability decides. The shift of 172800 seconds is applied to manifests as well, and a
  // second call on the same files makes it four days.
  void ageStore() {
    for (const auto& f : std::filesystem::recursive_directory_iterator(store))
      if (f.is_regular_file()) shiftTime(f.path(), -2 * 24 * 3600);
  }

  // Turns a file's content into the path its object has relative to the store, the same text that
  // prune prints at the start of a line.
  static std::string object(const std::string& content) { return tarv::objectStorePath(sha256Hex(content)); }

  // Without --delete the command just lists. Tests that leave out --keep rely on its default of
  // two builds, and the extra flags follow the fixed ones.
  Proc prune(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"prune", "--store", pathUTF8(store), "--pubkey", pubkey};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }

  // The listed lines as a set; each must give the file's size.
  std::set<std::string> listed(const Proc& p) {
    std::set<std::string> out;
    std::istringstream lines(p.out);
    for (std::string line; std::getline(lines, line);) {
      // A line is the object's path, a space and the size; the paths listed contain no space, so
      // the first one separates the two. The size is compared only for files still there, because
      // after --delete the listed ones are gone.
      const size_t sp = line.find(' ');
      const std::string rel = line.substr(0, sp);
      if (std::filesystem::exists(store / rel)) {
        EXPECT_EQ(line.substr(sp + 1), std::to_string(std::filesystem::file_size(store / rel))) << line;
      }
      out.insert(rel);
    }
    return out;
  }
};

TEST_F(Pruner, BuildKeepsItsHistoryNextToTheChannelFile) {
  for (int n = 1; n <= 3; ++n) {
    auto r = verifyEnvelope(readFile(store / tarv::buildStorePath("stable", "win", n)), *decodeBase64(pubkey));
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->manifest.Build, n);
  }
  // The newest build exists twice, as the channel file and as a history file, byte for byte alike.
  // The history copy is what remains readable when the next build replaces the channel file.
  EXPECT_EQ(readFile(store / tarv::buildStorePath("stable", "win", 3)), readFile(manifestFile()));
  // The builds of the history are no platforms of the channel.
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 0);
}

// Works through the three reasons for which prune keeps a file: a kept build names it, it is too
// young, or it is no object at all. Listing comes first, and deletion afterwards has to remove the
// listed files and no others.
TEST_F(Pruner, ListsExactlyWhatNoKeptBuildNames) {
  // A temporary left by a crashed build, an object a build running now has just written, and a file that is no
  // object.
  const std::string staleTmp = "objects/ab/.tmp-" + std::string(64, 'a') + "-1-0";
  writeFile(store / staleTmp, "half an object");
  // The file was written just now, so without this shift the grace period would protect it and the
  // case would say nothing about leftovers of a crashed build.
  shiftTime(store / staleTmp, -2 * 24 * 3600);
  // No manifest names this content and its time is left alone, so its youth is all that keeps it.
  // It must survive even with a single build kept.
  const std::string fresh = object("a build in progress");
  writeFile(store / fresh, "a build in progress");
  writeFile(store / "objects/ab/notes.txt", "the publisher's notes");
  shiftTime(store / "objects/ab/notes.txt", -2 * 24 * 3600);

  const std::string only1 = object("content of build 1"), only2 = object("content of build 2"),
                    flipB = object("flip B");
  // Each row gives what a number of kept builds makes removable. With 2, builds 2 and 3 stay and
  // just the content of build 1 goes, since flip A is named by build 3 too. With 1, the content of
  // build 2 and flip B go as well. With 3, only the stale temporary is left to remove.
  struct Case {
    std::string keep;
    std::set<std::string> listed;
  } cases[] = {
      {"3", {staleTmp}},
      {"2", {staleTmp, only1}},  // the default
      {"1", {staleTmp, only1, only2, flipB}},
  };
  const std::set<std::string> before = storedFiles(store);
  for (const Case& c : cases) {
    SCOPED_TRACE("keep " + c.keep);
    // The row for two builds is run without --keep, so it tests the default; deletion below passes
    // the number openly.
    Proc p = prune(c.keep == "2" ? std::vector<std::string>{} : std::vector<std::string>{"--keep", c.keep});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(listed(p), c.listed) << p.out;
    EXPECT_NE(p.err.find(format("would remove %d of", int64_t(c.listed.size()))), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("1 other files left alone"), std::string::npos) << p.err;
    EXPECT_EQ(storedFiles(store), before) << "a dry run removes nothing";
  }

  // Removal, keeping two builds, then one: what is listed goes, every object of the kept builds stays.
  for (const Case& c : {cases[1], cases[2]}) {
    SCOPED_TRACE("delete, keep " + c.keep);
    // Taken afresh each round, because the second round starts from the store that the first one
    // left. Names in its row that are already gone do no harm to the expected set.
    const std::set<std::string> was = storedFiles(store);
    Proc p = prune({"--keep", c.keep, "--delete"});
    EXPECT_EQ(p.status, 0) << p.err;
    std::set<std::string> expected;
    for (const auto& f : was)
      if (!c.listed.contains(f)) expected.insert(f);
    EXPECT_EQ(storedFiles(store), expected);
    // Visits the builds that are kept: with 2 the loop starts at 4 - 2 = 2 and reads builds 2 and
    // 3, with 1 it reads build 3 alone. Each object those manifests name has to be among the files
    // left.
    for (int n = 4 - std::stoi(c.keep); n <= 3; ++n) {
      auto r = verifyEnvelope(readFile(store / tarv::buildStorePath("stable", "win", n)), *decodeBase64(pubkey));
      ASSERT_TRUE(r);
      for (const FileEntry& e : r->manifest.files()) EXPECT_TRUE(expected.contains(tarv::objectStorePath(e.SHA256)));
    }
    EXPECT_TRUE(expected.contains(fresh));
    EXPECT_TRUE(expected.contains("objects/ab/notes.txt"));
    Proc c2 = check(pathUTF8(store), pubkey);
    EXPECT_EQ(c2.status, 0) << c2.err;
    // A second run over the pruned store must find nothing, so the result does not depend on how
    // often prune is run.
    EXPECT_EQ(prune({"--keep", c.keep}).out, "") << "nothing is left to prune";
  }
}

TEST_F(Pruner, YoungObjectsStayOnAStoreWithoutHistory) {
  // As published by a tarv-publish that kept no history: only the current build vouches for objects.
  std::filesystem::remove_all(store / "channels/stable/builds");
  const std::string only1 = object("content of build 1");
  for (auto& f : std::filesystem::recursive_directory_iterator(store / "objects"))
    if (f.is_regular_file()) shiftTime(f.path(), 2 * 24 * 3600 - 60);  // a minute old
  // With objects a minute old, listing and deleting both have to come out empty. Lacking history,
  // prune cannot tell which objects an earlier build still needs, so age is the protection left
  // and the message says that no history is kept.
  for (const char* mode : {"--delete=false", "--delete"}) {
    SCOPED_TRACE(mode);
    Proc p = prune({mode});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("keeps no build history"), std::string::npos) << p.err;
  }
  EXPECT_TRUE(std::filesystem::exists(store / only1));

  // Older than the grace period, what the current build does not name goes.
  for (auto& f : std::filesystem::recursive_directory_iterator(store / "objects"))
    if (f.is_regular_file()) shiftTime(f.path(), -2 * 3600);
  // The objects are now 60 + 7200 = 7260 seconds old, beyond the 3600 that one hour of grace
  // allows. Flip A and the content of build 3 stay because the current manifest names them.
  Proc later = prune({"--delete", "--grace-hours", "1"});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(listed(later), (std::set<std::string>{only1, object("content of build 2"), object("flip B")}));
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 0);
}

TEST_F(Pruner, ABuildTakingUpAnOldObjectMakesItYoung) {
  // A build refreshes the time of every object it names, also of one it finds in the store, so that a prune
  // running meanwhile leaves it for the manifest about to name it: one that no current manifest names (the
  // content of build 1) as much as those the current manifest names, which another channel may stop naming.
  std::filesystem::remove_all(store / "channels/stable/builds");
  const Path only1 = store / object("content of build 1");
  const int64_t before = mtimeSec(only1);
  // Gives build 4 a content that the store holds from build 1 and that the current manifest does
  // not name, so the build finds an old object instead of writing one.
  dir.write("game/Data/build.txt", "content of build 1");
  ASSERT_EQ(build(4).status, 0);
  const Manifest m = published();
  ASSERT_EQ(m.files().size(), 8u);
  // The objects were two days old; being more than one day younger than that proves a new time
  // without depending on how long the build took. The eight entries are the six of the base game
  // plus build.txt and flip.txt.
  for (const FileEntry& e : m.files()) EXPECT_GT(mtimeSec(objectFile(e.SHA256)), before + 24 * 3600) << e.Path;
}

TEST_F(Pruner, ObjectsABuildTakesUpOutliveAPruneMeanwhile) {
  // A beta build takes up the two-day-old objects of stable's current build and one that only the history names.
  dir.write("game/Data/old.txt", "content of build 1");
  // Numbers are counted per channel, so beta starts at 1 although stable already stands at 3. The
  // later --channel replaces the one the helper passes.
  Proc beta = build(1, {"--channel", "beta"});
  ASSERT_EQ(beta.status, 0) << beta.err;
  // Meanwhile stable stops naming the content of build 3, and a prune reads the channels before beta's manifest is
  // there.
  std::filesystem::remove(game / "Data/old.txt");
  dir.write("game/Data/build.txt", "content of build 4");
  ASSERT_EQ(build(4).status, 0);
  const Path aside = dir.path() / "beta aside";
  // With the directory moved out, the store looks as it does to a prune that started before beta's
  // manifest was written, while the objects beta took up are already refreshed. Both places are
  // under one temporary directory, so it can be moved by a plain rename.
  std::filesystem::rename(store / "channels/beta", aside);
  Proc p = prune({"--keep", "1", "--delete"});
  EXPECT_EQ(p.status, 0) << p.err;
  // Build 4 names neither the content of build 3 nor that of build 1, but beta has just made both
  // young, so they are missing from the list. Build 2's content and flip B were taken up by nobody
  // and go.
  EXPECT_EQ(listed(p), (std::set<std::string>{object("content of build 2"), object("flip B")})) << p.out;
  // Beta's manifest arrives: every object it names is there.
  std::filesystem::rename(aside, store / "channels/beta");
  Proc c = publish({"check", "--store", pathUTF8(store), "--channel", "beta", "--pubkey", pubkey});
  EXPECT_EQ(c.status, 0) << c.err;
}

// Every entry under a directory, links not followed: a file as its content's SHA-256 and its time, a link as its
// target.
std::map<std::string, std::string> treeState(const Path& root) {
  std::map<std::string, std::string> out;
  // By default the iterator does not descend into linked directories, so a tree reached through a
  // link is recorded as that one link and its files are not counted twice.
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = pathUTF8(f.path().lexically_relative(root));
    struct stat st;
    EXPECT_EQ(lstat(f.path().c_str(), &st), 0) << f.path();
    // Links have to be tested for first: is_directory follows a link, so a link to a directory
    // would otherwise be recorded as a plain directory and its target lost.
    if (f.is_symlink())
      out[rel] = "-> " + std::filesystem::read_symlink(f.path()).string();
    else if (f.is_directory())
      out[rel] = "<dir>";
    else
      out[rel] =
          sha256Hex(readFile(f.path())) + format(" at %d.%d", int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
  }
  // Files carry their time to the nanosecond, so rewriting one with equal bytes shows up as a
  // change too. Directories are recorded without a time, which means that a file created and
  // removed again in between leaves no trace in the result.
  return out;
}

// Holds a store's lock as another tarv-publish would, for the life of the object.
class HeldLock {
 public:
  // flock belongs to the open file, so a child that opens the path itself meets the lock.
  // O_CLOEXEC keeps the child from inheriting this descriptor and with it the lock. LOCK_NB makes
  // a lock that is already taken a test failure instead of an endless wait.
  explicit HeldLock(const Path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0) << file;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << file;
  }
  // Closing the last descriptor of the open file releases the lock; the lock file stays on disk,
  // which a test relies on.
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// The commands that may write, and the prune listing too, have to give up while the lock is held,
// each leaving the tree exactly as it was. check takes no part in the locking and goes on working.
TEST_F(Pruner, AHeldLockStopsBuildAndPruneBeforeTheyChangeAnything) {
  const Path lockFile = store / ".tarv-publish.lock";
  const std::string busy = "tarv-publish: another tarv-publish works on this store: it holds the lock file " +
                           pathUTF8(lockFile) + "; nothing was changed, try again when it has finished";
  // Unlocked, each would write: a new object and manifest, the removal of the content of build 1.
  dir.write("game/Data/build.txt", "content of build 4");
  struct Case {
    std::string name;
    // The command is stored as a function, so it runs within the loop, while the lock is held, and
    // not when the table is built.
    std::function<Proc()> run;
    bool refused;
  } cases[] = {
      {"build", [&] { return build(4); }, true},
      {"prune --delete",
       [&] {
         return prune({"--keep", "1", "--delete"});
       },
       true},
      {"prune listing",
       [&] {
         return prune({"--keep", "1"});
       },
       true},
      {"refresh",
       [&] {
         return publish(
             {"refresh", "--store", pathUTF8(store), "--channel", "stable", "--key", keyFile, "--valid-days", "7"});
       },
       true},
      {"check, which only reads", [&] { return check(pathUTF8(store), pubkey); }, false},
  };
  {
    // Taken before the first snapshot, so a lock file created by opening it already belongs to the
    // state that the later snapshots are compared with. The inner block releases it before the
    // closing builds.
    HeldLock held(lockFile);
    const auto before = treeState(store);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Proc p = c.run();
      EXPECT_EQ(p.status, c.refused ? 1 : 0) << p.err;
      // Compares two truths, so a row fails in both directions: a refused command without the
      // message, and an allowed one that prints it.
      EXPECT_EQ(p.err.find(busy) != std::string::npos, c.refused) << p.err;
      if (c.refused) {
        EXPECT_EQ(p.out, "");
      }
      EXPECT_EQ(treeState(store), before);
    }
  }
  // The file stays, and holds nothing once its holder is gone.
  EXPECT_TRUE(std::filesystem::is_regular_file(lockFile));
  // The same number as in the refused attempt now succeeds, so that attempt used nothing up. With
  // build 4 as the one kept, the content of build 1 becomes removable.
  Proc b = build(4);
  EXPECT_EQ(b.status, 0) << b.err;
  Proc p = prune({"--keep", "1", "--delete"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(listed(p).contains(object("content of build 1"))) << p.out;
}

TEST_F(Pruner, RefusesToWalkThroughALink) {
  // Another store, B, of one build; in each case one of the directories prune walks is a link, which may lead
  // into this store, whose objects B's manifests do not name. Everything is two days old.
  dir.write("other game/own.txt", "B's own content");
  const std::string bObject = object("B's own content");
  std::string shared;  // a directory of objects this store has and B has not
  // "objects/" is 8 characters long, so substr(8, 2) is the two-letter directory of B's own
  // object. A directory with another name is needed because B must not have it already: the link
  // is to be created under that name in B.
  for (const auto& d : std::filesystem::directory_iterator(store / "objects"))
    if (d.path().filename().string() != bObject.substr(8, 2)) shared = "objects/" + d.path().filename().string();
  ASSERT_FALSE(shared.empty());
  // into decides where the link leads: a path means a directory of this store, and an empty text
  // means B's own directory, moved aside and linked back. The second kind loses nothing to B's
  // manifests, and is refused all the same.
  struct Case {
    std::string linked;  // "": none
    std::string into;    // in this store, or "" for B's own directory moved aside
  } cases[] = {
      {"objects", "objects"},
      {shared, shared},
      {"channels", ""},
      {"channels/stable", ""},
      {"channels/stable/builds/win", ""},
      {"", ""},  // B alone prunes
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked.empty() ? "no link" : c.linked);
    const Path b = dir.path() / ("B" + std::to_string(++n));
    std::filesystem::create_directories(b);
    // A link to this store's objects is there before B's build, which writes through it.
    if (c.linked == "objects") std::filesystem::create_directory_symlink(store / "objects", b / "objects");
    // The later --store and --game replace the fixture's, so B holds one build of a game with a
    // single file, signed with the same key as this store.
    Proc built = build(1, {"--store", pathUTF8(b), "--game", pathUTF8(dir.path() / "other game")});
    ASSERT_EQ(built.status, 0) << built.err;
    if (!c.linked.empty() && c.linked != "objects") {
      const Path target = c.into.empty() ? dir.path() / ("aside " + std::to_string(n)) : store / c.into;
      // The real directory has to leave first, since a link cannot be created under a name that is
      // taken. Afterwards the same files are reachable through the link, so nothing but the link
      // itself is a reason to refuse.
      if (c.into.empty()) std::filesystem::rename(b / c.linked, target);
      std::filesystem::create_directory_symlink(target, b / c.linked);
    }
    for (const Path& root : {store, b})
      for (const auto& f : std::filesystem::recursive_directory_iterator(root))
        if (f.is_regular_file()) shiftTime(f.path(), -2 * 24 * 3600);
    const auto storeBefore = treeState(store), bBefore = treeState(b);
    Proc p = publish({"prune", "--store", pathUTF8(b), "--pubkey", pubkey, "--keep", "1", "--delete"});
    EXPECT_EQ(treeState(store), storeBefore) << "this store stays whole";
    // The control case: without a link prune runs to the end on B. It shows that the refusals in
    // the other rows come from the links and not from how B was made.
    if (c.linked.empty()) {
      EXPECT_EQ(p.status, 0) << p.err;
      continue;
    }
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_NE(p.err.find("tarv-publish: " + pathUTF8(b / c.linked) +
                         " is a link to a directory: prune does not walk through links, which may lead into another "
                         "store; nothing was removed"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(treeState(b), bBefore);
  }
}

// Prune removes what no readable manifest names, so a manifest it cannot verify or place might
// name anything. Each row spoils one such file or name, and the command has to stop before the
// first removal.
TEST_F(Pruner, StopsOnAManifestItCannotVerify) {
  Proc other = publish({"keygen", pathUTF8(dir.path() / "other.key")});
  ASSERT_EQ(other.status, 0);
  const Path history = store / "channels/stable/builds/win";
  struct Case {
    std::string name;
    // The damage is done to the store, except in the first row, which replaces the fixture's
    // public key instead; that is why the key is saved and restored along with the files.
    std::function<void()> damage;
    std::string says;
  } cases[] = {
      {"another key", [&] { pubkey = other.out.substr(0, 44); },
       "channels/stable/win.json: the current manifest verifies with none of the given keys (" +
           other.out.substr(0, 44) + "): подпись манифеста"},
      {"history not JSON", [&] { writeFile(history / "3.json", "{"); },
       "channels/stable/builds/win/3.json: манифест не разобрать"},
      {"history under another build's name",
       [&] {
         std::filesystem::copy_file(history / "2.json", history / "3.json",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "channels/stable/builds/win/3.json: it says build 2"},
      {"a name that is no build", [&] { writeFile(history / "latest.json", readFile(manifestFile())); },
       "channels/stable/builds/win/latest.json: not a build of the history"},
      {"channel of another name", [&] { std::filesystem::rename(store / "channels/stable", store / "channels/beta"); },
       "channels/beta/win.json: it says build 3 of channel \"stable\""},
      {"no channels", [&] { std::filesystem::remove_all(store / "channels"); }, "channels: No such file"},
  };
  const Path copy = dir.path() / "pristine";
  std::filesystem::copy(store, copy, std::filesystem::copy_options::recursive);
  const std::string key = pubkey;
  // Shows that the undamaged store has something to remove. If nothing were removable anyway,
  // finding the object still there after a refusal would prove nothing.
  ASSERT_TRUE(listed(prune({"--keep", "1"})).contains(object("content of build 1")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    Proc p = prune({"--keep", "1", "--delete"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("nothing was removed"), std::string::npos) << p.err;
    EXPECT_TRUE(std::filesystem::exists(store / object("content of build 1")));
    std::filesystem::remove_all(store);
    std::filesystem::copy(copy, store, std::filesystem::copy_options::recursive);
    // The copied files carry new times, so they are aged again. Otherwise their youth could
    // protect the object in the next round, whatever prune made of the damage.
    ageStore();
    pubkey = key;
  }
}

// The mistakes of a publisher that would lock the players out, or spend a build number for nothing: each is
// refused before the build hashes or writes anything, so the store stays as it was to the byte and the time (not
// even its lock file is made), and the build number stays free for the build that was meant.
TEST_F(Publisher, RefusesAPublishersMistakeAndLeavesTheStoreAsItWas) {
  ASSERT_EQ(build(2).status, 0);
  // A build that went ahead would store this content, and take up the others' objects with a new time.
  dir.write("game/Data/new.txt", "content of build 3");
  // As in a copy of the store, which leaves the lock file out.
  ASSERT_TRUE(std::filesystem::remove(store / ".tarv-publish.lock"));
  const std::string otherKey = pathUTF8(dir.path() / "other.key");
  Proc other = publish({"keygen", otherKey});
  ASSERT_EQ(other.status, 0) << other.err;
  const std::string otherPub = other.out.substr(0, 44);
  // What keygen printed, saved to a file; its mode is not what refuses it.
  const std::string pubFile = pathUTF8(dir.path() / "publisher.pub");
  writeFile(pubFile, pubkey + "\n");
  ASSERT_EQ(chmod(pubFile.c_str(), 0600), 0);
  // The right key in files that others may open.
  auto openCopy = [&](const std::string& name, mode_t mode) {
    const std::string file = pathUTF8(dir.path() / name);
    writeFile(file, readFile(keyFile));
    // The mode is set outright because the one a new file gets depends on the process's umask. The
    // content is the right private key, so the permissions are the one reason left to refuse it.
    EXPECT_EQ(chmod(file.c_str(), mode), 0);
    return file;
  };
  // The space in the second name is deliberate: the message suggests a chmod command, and the path
  // in it has to come out quoted so that the line can be pasted into a shell.
  const std::string readable = openCopy("readable.key", 0644), groupKey = openCopy("group key", 0660);
  // Key statement files: one that revokes the key that signs, one changed after signing, one that is none.
  auto statementFile = [&](const std::string& name, std::vector<std::string> says) {
    const std::string file = pathUTF8(dir.path() / name);
    // The other key plays the root here. That is enough for these rows, as they are about what the
    // statement says and whether its own signature fits, not about who holds the root.
    std::vector<std::string> args = {"statement", "--root-key", otherKey, "--version", "1", "--out", file};
    args.insert(args.end(), says.begin(), says.end());
    Proc st = publish(args);
    EXPECT_EQ(st.status, 0) << st.err;
    return file;
  };
  const std::string revokesSigner = statementFile("revokes.json", {"--revoke", pubkey});
  const std::string forged = statementFile("forged.json", {"--trust", otherPub});
  {
    std::string text = readFile(forged);
    // The statement is JSON text within a JSON string, so its quotes appear in the file with
    // backslashes, and the raw string matches them as written. Changing 1 to 2 keeps the file
    // readable and breaks just the signature over it.
    const std::string one = R"(\"version\":1)";
    text.replace(text.find(one), one.size(), R"(\"version\":2)");
    writeFile(forged, text);
  }
  // Each row is a build that must not start, with texts that its message has to contain. Status 2
  // marks an argument that is malformed in itself, 1 one that conflicts with the store, the key
  // file or a statement.
  struct Case {
    std::string name;
    int64_t build;
    std::string key;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {"another key",
       3,
       otherKey,
       {},
       1,
       {"tarv-publish: " + pathUTF8(manifestFile()) +
            " (build 2): the current manifest verifies with none of the given keys (the public keys of --key, " +
            otherPub +
            "): подпись манифеста не сходится — файл подменён или ключ не тот. The updaters in players' "
            "hands hold the key that signed it",
        "to change the channel's key on purpose, add --new-key " + otherPub, "Nothing was changed"}},
      {"another key, the build number not higher either",
       2,
       otherKey,
       {},
       1,
       {"(build 2): the current manifest verifies with none of the given keys (the public keys of --key, " + otherPub +
        ")"}},
      {"a public key file",
       3,
       pubFile,
       {},
       1,
       {"tarv-publish: " + pubFile +
        " holds a bare 44-character key, with no '#' line before it, as keygen prints the public key: --key takes "
        "the private key file"}},
      {"a key that others can read",
       3,
       readable,
       {},
       1,
       {"tarv-publish: " + readable +
        " is open to its group or others (mode 0644): a private key must be readable by its owner only; fix it "
        "with: chmod 600 " +
        readable}},
      {"a key that its group can read and change",
       3,
       groupKey,
       {},
       1,
       {"is open to its group or others (mode 0660)", "fix it with: chmod 600 '" + groupKey + "'"}},
      {"the build number published",
       2,
       keyFile,
       {},
       1,
       {"build 2 is not higher than build 2, published on stable/win"}},
      {"a build number lower", 1, keyFile, {}, 1, {"build 1 is not higher than build 2, published on stable/win"}},
      {"--new-key naming another key than the one that signs",
       3,
       keyFile,
       {"--new-key", otherPub},
       1,
       {"--new-key " + otherPub + " is not the public key of --key " + keyFile + ", which is " + pubkey}},
      {"--new-key that is no public key",
       3,
       otherKey,
       {"--new-key", "AAAA"},
       2,
       {"--new-key must be the new public key"}},
      {"--new-key given the private key", 3, otherKey, {"--new-key", readFile(otherKey)}, 2, {"--new-key must be"}},
      {"a statement that revokes the key that signs",
       3,
       keyFile,
       {"--statement", revokesSigner},
       1,
       {revokesSigner + " revokes every key this build signs with"}},
      {"a statement changed after signing",
       3,
       keyFile,
       {"--statement", forged},
       1,
       {forged + ": the signature by \"" + otherPub + "\" does not verify over the statement"}},
      {"a statement file that is none",
       3,
       keyFile,
       {"--statement", pubFile},
       1,
       {pubFile + " is not a key statement file"}},
  };
  const auto before = treeState(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are written out because the build helper fixes --key to the fixture's own.
    // Several --key flags add up instead of replacing each other, so appending a second one would
    // sign with both.
    std::vector<std::string> args = {
        "build",     "--game",  pathUTF8(game),          "--store", pathUTF8(store), "--channel",
        "stable",    "--build", std::to_string(c.build), "--key",   c.key,           "--created",
        "2024-05-01"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Proc p = publish(args);
    EXPECT_EQ(p.status, c.status) << p.err;
    for (const std::string& says : c.says) EXPECT_NE(p.err.find(says), std::string::npos) << says << "\n" << p.err;
    // The word belongs to the progress output of a build that reads the game. Its absence shows
    // that the refusal came before that work; the comparison of trees below shows that nothing was
    // written either.
    EXPECT_EQ(p.err.find("hashing"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(treeState(store), before);
  }
  // Nothing was spent: the right key publishes build 3, which the updaters accept.
  Proc b = build(3);
  // Uses the number that the refused rows asked for, and with the right key it is accepted, so
  // none of them had claimed it.
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(published().Build, 3);
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 0);
}

// A key change is the publisher's own decision, said with --new-key: the channel then belongs to the new key, and
// the old one is refused like any other.
TEST_F(Publisher, ChangesTheChannelsKeyOnlyWhenToldTo) {
  ASSERT_EQ(build(1).status, 0);
  const std::string newKey = pathUTF8(dir.path() / "new.key");
  Proc k = publish({"keygen", newKey});
  ASSERT_EQ(k.status, 0) << k.err;
  const std::string newPub = k.out.substr(0, 44);
  // Takes the signing key as a parameter, which the fixture's helper does not allow, and leaves
  // the other choices as they are there, apart from --created.
  auto buildWith = [&](int64_t n, const std::string& key, std::vector<std::string> extra) {
    std::vector<std::string> args = {"build",     "--game", pathUTF8(game), "--store",         pathUTF8(store),
                                     "--channel", "stable", "--build",      std::to_string(n), "--key",
                                     key};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };
  Proc changed = buildWith(2, newKey, {"--new-key", newPub});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(changed.err.find("the key of stable/win changes to " + newPub +
                             " with build 2: updaters built with the old key refuse it and every later build"),
            std::string::npos)
      << changed.err;
  EXPECT_NE(changed.err.find("published build 2 on stable/win"), std::string::npos) << changed.err;
  EXPECT_EQ(check(pathUTF8(store), newPub).status, 0);
  // With the key changed, a holder of the old one alone no longer gets a verified store; the line
  // before shows the opposite for the new key.
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 1);
  // The history keeps the build that the old key signed.
  auto old = verifyEnvelope(readFile(store / tarv::buildStorePath("stable", "win", 1)), *decodeBase64(pubkey));
  EXPECT_TRUE(old) << (old ? "" : old.error().message());

  const auto before = treeState(store);
  Proc back = buildWith(3, keyFile, {});
  EXPECT_EQ(back.status, 1);
  EXPECT_NE(back.err.find("(build 2): the current manifest verifies with none of the given keys (the public keys of "
                          "--key, " +
                          pubkey + ")"),
            std::string::npos)
      << back.err;
  // The refused return to the old key leaves the store unchanged, so going back takes the same
  // open decision as the change did.
  EXPECT_EQ(treeState(store), before);

  // Naming the key that signs already changes nothing, and says so.
  Proc same = buildWith(3, newKey, {"--new-key", newPub});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.err.find("--new-key: build 2 on stable/win is signed with " + newPub + " already; the key stays"),
            std::string::npos)
      << same.err;
  EXPECT_EQ(check(pathUTF8(store), newPub).status, 0);
}

// The README's way back from a build signed with the wrong key: its history file deleted and the previous manifest
// copied back as the channel file, the store checks and prunes with the players' key, and the bad build's number is
// published again with the right key.
TEST_F(Publisher, RecoversAChannelSignedWithTheWrongKey) {
  for (int n = 1; n <= 2; ++n) {
    dir.write("game/Data/build.txt", "build " + std::to_string(n));
    ASSERT_EQ(build(n).status, 0);
  }
  const std::string wrongKey = pathUTF8(dir.path() / "wrong.key");
  Proc k = publish({"keygen", wrongKey});
  ASSERT_EQ(k.status, 0) << k.err;
  dir.write("game/Data/build.txt", "build 3");
  // Naming the wrong key with --new-key is what lets this build through; without that flag it
  // would be refused, and there would be nothing to recover from.
  Proc bad = publish({"build", "--game", pathUTF8(game), "--store", pathUTF8(store), "--channel", "stable", "--build",
                      "3", "--key", wrongKey, "--new-key", k.out.substr(0, 44)});
  ASSERT_EQ(bad.status, 0) << bad.err;
  auto prune = [&] { return publish({"prune", "--store", pathUTF8(store), "--pubkey", pubkey}); };
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 1);
  // Prune reads the current manifest before it removes anything, so with the players' key it stops
  // here as check does.
  EXPECT_EQ(prune().status, 1);

  const Path history = store / "channels/stable/builds/win";
  // The history copy has to go as well as the channel file: prune also reads the history, and this
  // build is signed with a key that the players do not hold.
  ASSERT_TRUE(std::filesystem::remove(history / "3.json"));
  std::filesystem::copy_file(history / "2.json", manifestFile().string() + ".tmp");
  // The copy is prepared under another name and then renamed over the channel file. A rename
  // replaces the name in one step, so a reader gets either the old manifest or the whole new one.
  std::filesystem::rename(manifestFile().string() + ".tmp", manifestFile());
  Proc c = check(pathUTF8(store), pubkey);
  EXPECT_EQ(c.status, 0) << c.err;
  Proc p = prune();
  EXPECT_EQ(p.status, 0) << p.err;
  Proc again = build(3);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(published().Build, 3);
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 0);
}

// A key rotated as the README tells it: an updater built with the first key and a root key follows the channel
// through builds signed with both keys, a statement that trusts the second, a switch to the second alone and a
// statement that revokes the first; a build signed with the first alone is refused after that, and an older build
// still signed with the second is refused by the downgrade floor.
TEST_F(Publisher, RotatesTheSigningKeyWithARootStatement) {
  // Returns the key file's path together with its public key, because the tool wants the path for
  // signing and the public text for trusting, revoking and checking.
  auto keygen = [&](const std::string& name) {
    const std::string file = pathUTF8(dir.path() / name);
    Proc k = publish({"keygen", file});
    EXPECT_EQ(k.status, 0) << k.err;
    return std::pair{file, k.out.substr(0, 44)};
  };
  const auto [newKey, newPub] = keygen("new.key");
  const auto [rootKey, rootPub] = keygen("root.key");
  // Carries no --key, so each call states who signs. The order of the keys matters when there are
  // two: the first one also fills the envelope's single signature.
  auto buildWith = [&](int64_t n, std::vector<std::string> extra) {
    std::vector<std::string> args = {"build",  "--game",  pathUTF8(game),    "--store",   pathUTF8(store), "--channel",
                                     "stable", "--build", std::to_string(n), "--created", "2024-05-01"};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };
  // The file is named after the version. Version 1 is made twice in this test with different
  // content, the second time replacing the file, which is fine because the build that used the
  // first has already finished.
  auto statement = [&](int64_t version, const std::string& flag, const std::string& key) {
    const std::string out = pathUTF8(dir.path() / ("statement" + std::to_string(version) + ".json"));
    Proc p =
        publish({"statement", "--root-key", rootKey, "--version", std::to_string(version), flag, key, "--out", out});
    EXPECT_EQ(p.status, 0) << p.err;
    return out;
  };

  TestStore http;
  // The directory is handed to the server before the first build has created it; no request is
  // made until build 1 is there.
  http.serveDir(pathUTF8(store));
  TempDir player;
  std::unique_ptr<HttpClient> client = newHttpClient();
  Updater u = updaterFor(player.path(), http, client.get());
  u.Key.clear();
  // The single Key is cleared so that the ring alone decides: the first list holds the signing key
  // and the second the root key. From here on, trust in any other key can only come from a
  // statement signed by the root.
  u.Keys = Keyring{{*parsePublicKey(pubkey)}, {*parsePublicKey(rootPub)}};
  Context ctx;
  // Packs success with its build number, or failure with its message, into one string, so an
  // expectation covers both the outcome and the reason. The same updater and player directory are
  // used each time, so what one run stores affects the next.
  auto run = [&]() -> std::string {
    auto m = u.Run(ctx);
    return m ? "OK " + std::to_string(m->Build) : "E " + m.error().message();
  };
  // Reads the statements that the updater has stored in the player's state directory and returns
  // their versions in stored order. This shows what it remembers between runs, apart from what the
  // channel currently offers.
  auto kept = [&] {
    std::vector<SignedStatement> statements;
    (void)decodeJSON(player.read(std::string(stateDir::kDir) + "/" + std::string(stateDir::kKeys)), statements);
    std::vector<int64_t> versions;
    for (const SignedStatement& st : statements) versions.push_back(parseStatement(st.Statement)->Version);
    return versions;
  };

  ASSERT_EQ(buildWith(1, {"--key", keyFile}).status, 0);
  EXPECT_EQ(run(), "OK 1");
  // Signed with both, the first signing sig; the statement trusts the second key from now on.
  Proc both = buildWith(2, {"--key", keyFile, "--key", newKey, "--statement", statement(1, "--trust", newPub)});
  ASSERT_EQ(both.status, 0) << both.err;
  envelope env;
  ASSERT_TRUE(decodeJSON(readFile(manifestFile()), env));
  ASSERT_EQ(env.Sigs.items.size(), 2u);
  EXPECT_EQ(env.Sigs.items[0].Key, pubkey);
  EXPECT_EQ(env.Sigs.items[1].Key, newPub);
  // The signatures are in the order of the --key flags, and the envelope's single one repeats the
  // first. An updater that looks at nothing but that field therefore still verifies the build with
  // the old key.
  EXPECT_EQ(env.Sig, env.Sigs.items[0].Sig);
  EXPECT_EQ(run(), "OK 2");
  EXPECT_EQ(kept(), std::vector<int64_t>{1});
  EXPECT_EQ(check(pathUTF8(store), newPub).status, 0);
  // The switch: the second key alone; the statement travels on with the build.
  Proc second = buildWith(3, {"--key", newKey});
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(decodeJSON(readFile(manifestFile()), env));
  // This build was given no --statement, so the text found here was carried over from the
  // channel's previous manifest. A player who skipped build 2 still receives it.
  EXPECT_FALSE(env.Keys.Statement.empty());
  // The updater was set up without the second key; it accepts this build because statement 1 made
  // it trust that key.
  EXPECT_EQ(run(), "OK 3");
  Proc oldKeyOnly = check(pathUTF8(store), pubkey);
  EXPECT_EQ(oldKeyOnly.status, 1);
  EXPECT_NE(oldKeyOnly.err.find("the current manifest verifies with none of the given keys (" + pubkey + ")"),
            std::string::npos)
      << oldKeyOnly.err;
  Proc either =
      publish({"check", "--store", pathUTF8(store), "--channel", "stable", "--pubkey", pubkey, "--pubkey", newPub});
  EXPECT_EQ(either.status, 0) << either.err;
  // The first key revoked by the root key.
  Proc revoked = buildWith(4, {"--key", newKey, "--statement", statement(2, "--revoke", pubkey)});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(run(), "OK 4");
  EXPECT_EQ(kept(), (std::vector<int64_t>{1, 2}));
  // prune reads builds of both keys: the old key alone stops at the current manifest, both keys pass.
  Proc pruneOld = publish({"prune", "--store", pathUTF8(store), "--pubkey", pubkey});
  EXPECT_EQ(pruneOld.status, 1);
  EXPECT_NE(pruneOld.err.find("channels/stable/win.json: the current manifest verifies with none of the given keys"),
            std::string::npos)
      << pruneOld.err;
  Proc pruneBoth =
      publish({"prune", "--store", pathUTF8(store), "--pubkey", pubkey, "--pubkey", newPub, "--keep", "5"});
  // The current manifest needs the second key and build 1 needs the first, so both have to be
  // given to read the whole channel. With five builds to keep and four published, no build falls
  // out of the history.
  EXPECT_EQ(pruneBoth.status, 0) << pruneBoth.err;
  // A build signed with the revoked key alone, as a thief of it would publish.
  Proc stolen = buildWith(5, {"--key", keyFile, "--new-key", pubkey, "--statement", statement(1, "--trust", pubkey)});
  EXPECT_EQ(stolen.status, 1) << stolen.err;
  // Version 2 travels with the channel by now, and a statement with a lower number must not take
  // its place, as it could bring back a key already revoked.
  EXPECT_NE(stolen.err.find("version 1, lower than version 2"), std::string::npos) << stolen.err;
  ASSERT_EQ(buildWith(5, {"--key", keyFile, "--new-key", pubkey}).status, 0);
  // The tool publishes this build, since --new-key asks for it, but the updater has stored the
  // revocation and no longer counts the first key. The publisher's tool alone cannot undo a
  // statement of the root.
  EXPECT_EQ(run(), "E подпись манифеста не сходится — файл подменён или ключ не тот");
  // An older build, signed with the key still trusted: the floor holds across the revocation.
  std::filesystem::copy_file(store / tarv::buildStorePath("stable", "win", 2), manifestFile(),
                             std::filesystem::copy_options::overwrite_existing);
  // Build 2 was signed with both keys and one of them is still trusted, so its signature passes.
  // What stops it is the number 4 remembered from the last successful run; the refused build 5 did
  // not raise it.
  EXPECT_EQ(run(), "E сервер обновлений отдал сборку 2, а уже стоит 4 — старое не ставлю");
  EXPECT_EQ(kept(), (std::vector<int64_t>{1, 2}));
  // A statement that revokes every key of the build is refused before the store changes.
  Proc lockout = buildWith(6, {"--key", newKey, "--statement", statement(3, "--revoke", newPub)});
  EXPECT_EQ(lockout.status, 1);
  EXPECT_NE(lockout.err.find("revokes every key this build signs with"), std::string::npos) << lockout.err;
}

// Republishes three times onto files whose time lies behind, at and ahead of the clock, and asks
// each time for a later time than the old one.
TEST_F(Publisher, ChannelFileTimeMovesForward) {
  // nginx's ETag and Last-Modified come from the time in seconds and the size: republishing an envelope of the
  // same size must change the time, even within the same second or with the clock behind the old file's.
  struct Case {
    std::string name;
    int64_t shift;  // seconds added to the old file's time before the next build
  } cases[] = {{"an hour ago", -3600}, {"the same second", 0}, {"an hour ahead", 3600}};
  int64_t n = 1;
  ASSERT_EQ(build(n).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shiftTime(manifestFile(), c.shift);
    const int64_t old = mtimeSec(manifestFile());
    const auto oldSize = std::filesystem::file_size(manifestFile());
    Proc b = build(++n);
    ASSERT_EQ(b.status, 0) << b.err;
    // A precondition, not a result: the sizes have to be equal for the time to be the only sign of
    // change. They are because --created is fixed and the build numbers 1 to 4 have one digit
    // each; a tenth build would make the text longer.
    ASSERT_EQ(std::filesystem::file_size(manifestFile()), oldSize);
    const int64_t now = mtimeSec(manifestFile());
    EXPECT_GT(now, old);
    // With the old time an hour ahead of the clock, the smallest step that still counts is taken,
    // one second more than the old one. With the old time in the past, the new file simply has the
    // current time, give or take the length of the run.
    if (c.shift > 0) {
      EXPECT_EQ(now, old + 1);
    } else if (c.shift < 0) {
      EXPECT_NEAR(now, int64_t(time(nullptr)), 60) << "a file's own time when that is later";
    }
    EXPECT_FALSE(std::filesystem::exists(manifestFile().concat(".tmp")));
  }
}

// Chunk indexes, with a threshold small enough for files of a few MiB.
const std::string kTestThreshold = std::to_string(256 << 10);

// Runs of random bytes between runs of text: gzip saves space on it, but far from all.
std::string mixedBytes(size_t n, unsigned seed) {
  std::string out;
  // Even runs are 48 KiB of noise and odd ones text, so each pair of runs adds at least 48 KiB and
  // 3 MiB takes 128 runs at most. That keeps seed * 1000 + run distinct between different seeds.
  // The noise may overshoot n, which the resize after the loop trims off.
  for (unsigned run = 0; out.size() < n; ++run) {
    if (run % 2) {
      // The multiplication and remainder scatter the numbers while giving the same text each time:
      // i = 1 yields 7919 and i = 13 yields 102947 - 100003 = 2944. The size test stops a run
      // midway once n is reached.
      for (size_t i = 0; out.size() < n && i < 3000; ++i) out += "entry " + std::to_string(i * 7919 % 100003) + "\n";
    } else {
      out += randomBytes(48 << 10, seed * 1000 + run);
    }
  }
  out.resize(n);
  return out;
}

// Every gzip member of a stream decoded through the updater's own decoder.
Result<std::string> gunzipAll(std::string_view data) {
  GzipDecoder dec;
  std::string out;
  auto st = dec.feed(data, [&](std::span<const char> s) {
    out.append(s.data(), s.size());
    // An empty result tells the decoder that the piece was taken and that it may go on; an error
    // returned here would end the decoding.
    return Result<>{};
  });
  if (!st) return fail(st.error());
  // feed cannot know whether more data was to come, so a stream that breaks off within a member is
  // noticed at finish. Leaving this out would let a shortened object pass as long as its beginning
  // decodes.
  if (auto end = dec.finish(); !end) return fail(end.error());
  return out;
}

// Adds two files above the small threshold to the base game, one that gzip shortens and one that
// it cannot, because the two kinds of object are cut into chunks differently.
class Chunked : public Publisher {
 protected:
  void SetUp() override {
    Publisher::SetUp();
    big = mixedBytes(3 << 20, 1);
    noise = randomBytes(2 << 20, 2);
    dir.write("game/Data/big.pak", big);
    dir.write("game/Data/noise.pak", noise);
  }

  Proc chunkedBuild(int64_t n, std::vector<std::string> extra = {}) {
    // The threshold goes in front, so flags from the caller come after it and can replace it, in
    // the same way as with build.
    extra.insert(extra.begin(), {"--chunk-threshold", kTestThreshold});
    return build(n, extra);
  }

  // Returns a reference into the manifest passed in, so that manifest has to outlive its use;
  // passing a temporary works just within one expression.
  static const FileEntry& entry(const Manifest& m, std::string_view path) {
    for (const FileEntry& e : m.files())
      if (e.Path == path) return e;
    ADD_FAILURE() << "no entry " << path;
    // The failure is recorded without leaving the function, so something valid has to be returned.
    // A static object stays alive after the return, where a local one would leave the caller with
    // a dangling reference.
    static const FileEntry none;
    return none;
  }

  // Signs the published manifest again after a change, as another publisher might have written it.
  void republish(const std::function<void(Manifest&)>& change) {
    std::string text = readFile(keyFile);
    std::string seedLine = text.substr(text.find('\n') + 1);
    auto seed = decodeBase64(seedLine.substr(0, seedLine.find('\n')));
    ASSERT_TRUE(seed);
    auto key = ed25519FromSeed(*seed);
    ASSERT_TRUE(key);
    Manifest m = published();
    change(m);
    const std::string payload = encodeJSON(m);
    auto sig = ed25519Sign(*key, payload);
    ASSERT_TRUE(sig);
    // Replaces the channel file alone. The history copy of the build keeps its original text, and
    // the objects are not touched either.
    writeFile(manifestFile(), encodeJSON(envelope{payload, encodeBase64(*sig)}));
  }

  // The expected contents, kept so that tests can cut and hash them on their own instead of
  // reading them back from the store.
  std::string big, noise;
};

TEST_F(Chunked, WhichFilesGetAnIndex) {
  // The noise file is exactly 2 << 20 = 2097152 bytes, so a threshold of that value still includes
  // it and one byte more excludes it, while the file of 3 MiB is indexed in both cases.
  struct Case {
    std::vector<std::string> flags;
    std::set<std::string> indexed;
  } cases[] = {
      {{}, {}},  // 4 MiB by default: both are smaller
      {{"--chunk-threshold", kTestThreshold}, {"Data/big.pak", "Data/noise.pak"}},
      {{"--chunk-threshold", std::to_string(2 << 20)}, {"Data/big.pak", "Data/noise.pak"}},  // at least the threshold
      {{"--chunk-threshold", std::to_string((2 << 20) + 1)}, {"Data/big.pak"}},
      {{"--chunk-threshold", kTestThreshold, "--no-chunks"}, {}},
  };
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    // Each row starts without a store. Objects left by the row before would be taken up as they
    // are, and a gzip object stored in one stream cannot be given an index afterwards.
    std::filesystem::remove_all(store);
    Proc b = build(++n, c.flags);
    ASSERT_EQ(b.status, 0) << b.err;
    std::set<std::string> indexed;
    const Manifest m = published();
    for (const FileEntry& e : m.files()) {
      if (!e.Chunks.empty()) indexed.emplace(e.Path);
      EXPECT_LE(e.Chunks.size(), 1u) << e.Path;
    }
    EXPECT_EQ(indexed, c.indexed);
    // Without indexes the manifest is what an updater of before them read.
    envelope env;
    ASSERT_TRUE(decodeJSON(readFile(manifestFile()), env));
    // An indexed build has the cx field somewhere in its payload, and one without indexes must not
    // have it even once. The same pairing is asked of the summary line below.
    EXPECT_EQ(env.Payload.find("\"cx\"") != std::string::npos, !c.indexed.empty()) << env.Payload;
    EXPECT_EQ(b.err.find("chunk indexes (") != std::string::npos, !c.indexed.empty()) << b.err;
  }
}

// Reads the index as a client would and rebuilds the position of each chunk in the content and in
// the object, for one gzip and one raw file.
TEST_F(Chunked, TheIndexDescribesTheObjectChunkByChunk) {
  Proc b = chunkedBuild(1);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find(", 2 chunk indexes ("), std::string::npos) << b.err;
  const Manifest m = published();
  struct Case {
    std::string path, content, enc;
  } cases[] = {{"Data/big.pak", big, "gz"}, {"Data/noise.pak", noise, "raw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileEntry& e = entry(m, c.path);
    ASSERT_EQ(e.Enc, c.enc);
    ASSERT_EQ(e.Chunks.size(), 1u);
    const ChunkIndexRef& ref = e.Chunks[0];
    const std::string index = readFile(objectFile(ref.SHA256));
    EXPECT_EQ(ref.SHA256, sha256Hex(index));
    EXPECT_EQ(ref.Size, int64_t(index.size()));
    EXPECT_EQ(ref.Stored, ref.Size);
    EXPECT_EQ(ref.Enc, "raw");
    auto top = chunkIndexTopSize(index);
    ASSERT_TRUE(top);
    EXPECT_EQ(ref.Top, int64_t(*top));
    // The top is a prefix of the index with a hash of its own in the entry, so it can be verified
    // before the rest of the index has been read.
    EXPECT_EQ(ref.TopSHA256, sha256Hex(std::string_view(index).substr(0, *top)));
    auto decoded = decodeChunkIndex(index);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->top.header.params, ChunkerParams{});
    EXPECT_EQ(decoded->top.header.contentSize, uint64_t(e.Size));
    EXPECT_EQ(decoded->top.header.storedSize, uint64_t(e.Stored));
    // The chunks are the library's cuts of the content, and each one's stored bytes decode alone to it.
    const std::vector<uint64_t> ends = chunkEnds(c.content);
    const std::vector<ChunkRecord>& chunks = decoded->chunks;
    // Must hold before the loop, which uses one index for both lists. The count of more than 20
    // then makes sure that the files are long enough for the cutting to mean something.
    ASSERT_EQ(chunks.size(), ends.size());
    ASSERT_GT(chunks.size(), 20u);
    const std::string object = readFile(objectFile(e.SHA256));
    // The records hold lengths and not offsets, so two running sums are kept: from through the
    // plain content and at through the stored bytes. For a raw object both advance alike; for
    // gzip, at moves by the size of each compressed member.
    uint64_t from = 0, at = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      const std::string_view content = std::string_view(c.content).substr(from, ends[i] - from);
      ASSERT_EQ(chunks[i].length, content.size());
      EXPECT_EQ(chunks[i].digest, chunkDigest(content));
      const std::string_view stored = std::string_view(object).substr(at, chunks[i].stored);
      if (c.enc == "raw") {
        EXPECT_EQ(stored, content);
      } else {
        // Each chunk is a gzip member of its own, so it decodes without the bytes before it. That
        // is what allows a single chunk to be fetched and used.
        auto alone = gunzipAll(stored);
        ASSERT_TRUE(alone) << alone.error().message();
        EXPECT_EQ(*alone, content);
      }
      from = ends[i];
      at += chunks[i].stored;
    }
    // The stored lengths have to add up to the whole object: bytes that belong to no chunk would
    // be missing for a client that reads by the index.
    EXPECT_EQ(at, object.size());
    // And the object as a whole is what an updater of before the indexes reads.
    if (c.enc == "gz") {
      // Gzip members written one after another form a valid gzip stream, so the same object also
      // serves a reader that knows nothing of chunks.
      auto whole = gunzipAll(object);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(*whole, c.content);
      EXPECT_LT(object.size(), c.content.size());
    }
  }
  Proc ok = check(pathUTF8(store), pubkey);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.err.find("and 2 chunk indexes checked, problems found: 0"), std::string::npos) << ok.err;
}

TEST_F(Chunked, ARebuildNeverRewritesAnObjectAndFindsItsIndex) {
  // Each row stores objects with one set of flags, removes something, and builds again with
  // indexes on. In the last one the raw file still gets its index, because raw bytes can be cut
  // anywhere; the gzip file was stored as one stream, and as its object must not be rewritten it
  // goes without.
  struct Case {
    std::string name;
    std::vector<std::string> firstFlags;  // of the build that stored the objects
    std::function<void(const Manifest& first)> meanwhile;
    std::set<std::string> sameIndex;  // the entries whose index is the first build's
    // Files that reach the threshold and still have no index after the second build. Together with
    // their size it decides how many index references an entry must have.
    std::set<std::string> noIndex;
    std::string newIndexes;
    std::string says;
  } cases[] = {
      {"the history names the indexes",
       {"--chunk-threshold", kTestThreshold},
       [](const Manifest&) {},
       {"Data/big.pak", "Data/noise.pak"},
       {},
       "0 new",
       ""},
      {"the index objects are gone",
       {"--chunk-threshold", kTestThreshold},
       [&](const Manifest& first) {
         for (const FileEntry& e : first.files())
           for (const ChunkIndexRef& ref : e.Chunks) std::filesystem::remove(objectFile(ref.SHA256));
       },
       {"Data/big.pak", "Data/noise.pak"},
       {},
       "2 new",
       ""},
      // An interrupted build: objects, and no manifest or index for them.
      {"nothing names the objects",
       {"--chunk-threshold", kTestThreshold},
       [&](const Manifest& first) {
         std::filesystem::remove_all(store / "channels");
         for (const FileEntry& e : first.files())
           for (const ChunkIndexRef& ref : e.Chunks) std::filesystem::remove(objectFile(ref.SHA256));
       },
       {"Data/big.pak", "Data/noise.pak"},
       {},
       "2 new",
       ""},
      {"the objects were stored without indexes",
       {"--no-chunks"},
       [](const Manifest&) {},
       {},
       {"Data/big.pak"},
       "1 new",
       "Data/big.pak: no chunk index: its object " + tarv::objectStorePath(sha256Hex(big)) +
           ", from an earlier build, is gzip in one stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store);
    ASSERT_EQ(build(1, c.firstFlags).status, 0);
    const Manifest first = published();
    // Remembers the inode and the bytes of each object by its hash, before anything is changed, so
    // that a replacement with equal content can be told from a file left alone.
    std::map<std::string, std::pair<ino_t, std::string>> objects;
    for (const FileEntry& e : first.files()) {
      struct stat st;
      ASSERT_EQ(stat(objectFile(e.SHA256).c_str(), &st), 0);
      objects[std::string(e.SHA256)] = {st.st_ino, readFile(objectFile(e.SHA256))};
    }
    c.meanwhile(first);
    for (const auto& f : std::filesystem::recursive_directory_iterator(store))
      if (f.is_regular_file()) shiftTime(f.path(), -2 * 24 * 3600);

    Proc b = chunkedBuild(2);
    ASSERT_EQ(b.status, 0) << b.err;
    // The content objects and the indexes are counted apart: no content may be written again in
    // any row, while the number of new indexes on the next line depends on what was removed.
    EXPECT_NE(b.err.find(", 0 new (0.0 MiB), "), std::string::npos) << b.err;
    EXPECT_NE(b.err.find(" KiB, " + c.newIndexes + ")"), std::string::npos) << b.err;
    EXPECT_NE(b.err.find(c.says), std::string::npos) << b.err;
    const Manifest again = published();
    for (const FileEntry& e : again.files()) {
      SCOPED_TRACE(e.Path);
      struct stat st;
      ASSERT_EQ(stat(objectFile(e.SHA256).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, objects[std::string(e.SHA256)].first);
      EXPECT_EQ(readFile(objectFile(e.SHA256)), objects[std::string(e.SHA256)].second);
      if (c.sameIndex.contains(std::string(e.Path))) {
        // Holds also in the rows where the index objects were deleted: working out the index again
        // from the same content and object has to give the same bytes, hence the same hash in the
        // entry.
        EXPECT_EQ(e.Chunks, entry(first, e.Path).Chunks);
      }
      // 256 << 10 is 262144 bytes. The text of 208890 bytes and the noise of 200000 in the base
      // game stay below it, so of the eight files just the two .pak files count as big.
      const bool big = e.Size >= (256 << 10);
      EXPECT_EQ(e.Chunks.size(), big && !c.noIndex.contains(std::string(e.Path)) ? 1u : 0u);
      // Every object the build names, its index too, is young again for prune.
      EXPECT_NEAR(mtimeSec(objectFile(e.SHA256)), int64_t(time(nullptr)), 600);
      for (const ChunkIndexRef& ref : e.Chunks) EXPECT_NEAR(mtimeSec(objectFile(ref.SHA256)), time(nullptr), 600);
    }
    Proc ok = check(pathUTF8(store), pubkey);
    EXPECT_EQ(ok.status, 0) << ok.err;
  }
}

// Flips the bits of one byte of a file.
void flipByte(const Path& p, int64_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  const char was = char(f.get());
  // Reading the byte moved the position on by one, so the stream is set back to overwrite that
  // byte and not its neighbour. Turning all eight bits guarantees a different value.
  f.seekp(at);
  f.put(char(was ^ 0xff));
}

TEST_F(Chunked, CheckFindsEveryDamagedIndex) {
  ASSERT_EQ(chunkedBuild(1).status, 0);
  const Manifest m = published();
  // Taken before any damage, these copies describe the store as it was published; the rows compute
  // their damage and their expected messages from them.
  const FileEntry bigEntry = entry(m, "Data/big.pak"), noiseEntry = entry(m, "Data/noise.pak");
  ASSERT_EQ(bigEntry.Chunks.size(), 1u);
  ASSERT_EQ(noiseEntry.Chunks.size(), 1u);
  const ChunkIndexRef bigIndex = bigEntry.Chunks[0];
  auto chunks = decodeChunkIndex(readFile(objectFile(bigIndex.SHA256)));
  ASSERT_TRUE(chunks);
  auto noiseChunks = decodeChunkIndex(readFile(objectFile(noiseEntry.Chunks[0].SHA256)));
  ASSERT_TRUE(noiseChunks);
  // Where chunk n (from 1) of an index ends in its object.
  auto chunkEnd = [](const ChunkIndex& index, size_t n) {
    // Adds up the stored lengths of the first n chunks, so n = 0 gives 0, and chunk n covers the
    // bytes from chunkEnd(n - 1) up to but not including chunkEnd(n).
    int64_t end = 0;
    for (size_t i = 0; i < n; ++i) end += index.chunks[i].stored;
    return end;
  };
  // Alters the index reference in a manifest that is then signed again, so the signature holds and
  // check has to notice the contradiction between entry and index by itself.
  auto changeIndexRef = [&](const std::function<void(ChunkIndexRef&)>& change) {
    republish([&](Manifest& mm) {
      for (FileEntry& e : *mm.Files)
        if (e.Path == "Data/big.pak") change(e.Chunks[0]);
    });
  };
  const std::string bigObject = tarv::objectStorePath(bigEntry.SHA256);
  // A gzip member ends with 4 bytes of CRC and 4 of length, so 6 bytes before the end of chunk 3
  // lies in the CRC, and the decoder reports an incorrect data check. For the raw object, 5 bytes
  // after the end of chunk 1 is the sixth byte of chunk 2, which only the digest can show to be
  // wrong.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string path, says;
    // Damage to a content object counts twice, once for the object's own hash and once for the
    // chunk. Damage to the index or to the entry's reference counts once, as the object itself is
    // intact.
    int problems;
  } cases[] = {
      {"the index is missing", [&] { std::filesystem::remove(objectFile(bigIndex.SHA256)); }, "Data/big.pak",
       "cannot be read: ", 1},
      {"a byte of the index flipped", [&] { flipByte(objectFile(bigIndex.SHA256), bigIndex.Size - 3); }, "Data/big.pak",
       "its bytes have SHA-256 ", 1},
      // Both the object and the chunk that holds the damage are reported.
      {"a chunk's gzip member damaged in the object",
       [&] { flipByte(objectFile(bigEntry.SHA256), chunkEnd(*chunks, 3) - 6); }, "Data/big.pak",
       format("chunk 3 of %d (%d stored bytes at offset %d of the object): cannot be decoded alone: gzip: incorrect "
              "data check",
              int64_t(chunks->chunks.size()), int64_t(chunks->chunks[2].stored), chunkEnd(*chunks, 2)),
       2},
      {"a byte of a raw object's chunk flipped",
       [&] { flipByte(objectFile(noiseEntry.SHA256), chunkEnd(*noiseChunks, 1) + 5); }, "Data/noise.pak",
       format("chunk 2 of %d (", int64_t(noiseChunks->chunks.size())) + std::to_string(noiseChunks->chunks[1].stored) +
           " stored bytes at offset " + std::to_string(chunkEnd(*noiseChunks, 1)) +
           " of the object): its content is not the one the index's digest names",
       2},
      {"the entry names another content's index",
       [&] { changeIndexRef([&](ChunkIndexRef& r) { r = noiseEntry.Chunks[0]; }); }, "Data/big.pak",
       format("it is the index of %d bytes stored in %d, the entry's content is %d bytes stored in %d", noiseEntry.Size,
              noiseEntry.Stored, bigEntry.Size, bigEntry.Stored),
       1},
      {"the entry's index size is not the index's",
       [&] {
         changeIndexRef([](ChunkIndexRef& r) {
           // Both fields are raised together, since they are equal for an index stored raw. The
           // entry then agrees with itself and differs from the index object by one byte.
           ++r.Size;
           ++r.Stored;
         });
       },
       "Data/big.pak", format("it is %d bytes long, the entry says %d", bigIndex.Size, bigIndex.Size + 1), 1},
      {"the entry's top is not the index's", [&] { changeIndexRef([](ChunkIndexRef& r) { r.Top += 56; }); },
       "Data/big.pak", format("its top is %d bytes long, the entry says %d", bigIndex.Top, bigIndex.Top + 56), 1},
      {"the entry's top SHA-256 is not the top's",
       [&] { changeIndexRef([](ChunkIndexRef& r) { r.TopSHA256 = std::string(64, 'a'); }); }, "Data/big.pak",
       "its top has SHA-256 " + bigIndex.TopSHA256, 1},
  };
  const Path pristine = dir.path() / "pristine";
  std::filesystem::copy(store, pristine, std::filesystem::copy_options::recursive);
  TestStore http;
  // The server is given the path, not a snapshot, so it serves the damaged files and later the
  // restored ones although the directory is deleted and copied back in each round.
  http.serveDir(pathUTF8(store));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    for (const std::string& where : {pathUTF8(store), http.url()}) {
      SCOPED_TRACE(where);
      Proc p = check(where, pubkey);
      EXPECT_EQ(p.status, 1);
      EXPECT_NE(p.err.find(c.path + " (chunk index objects/"), std::string::npos) << p.err;
      // The temporary manifest lives until the end of the whole statement, which is long enough
      // for the reference returned by entry. The reread is valid in the rows that alter the
      // manifest too, because they sign it again.
      EXPECT_NE(p.err.find(" of object " + tarv::objectStorePath(entry(published(), c.path).SHA256) + "): " + c.says),
                std::string::npos)
          << p.err;
      EXPECT_NE(p.err.find(format("problems found: %d", int64_t(c.problems))), std::string::npos) << p.err;
    }
    std::filesystem::remove_all(store);
    std::filesystem::copy(pristine, store, std::filesystem::copy_options::recursive);
  }
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 0);
}

// An index is an object that only the manifest's chunk reference leads to. If prune followed
// nothing but the entries' own hashes, it would delete the indexes of builds it means to keep.
TEST_F(Chunked, PruneKeepsTheIndexesOfTheBuildsItKeeps) {
  ASSERT_EQ(chunkedBuild(1).status, 0);
  const Manifest first = published();
  // A copy of build 1's entry, kept to name the two objects that nothing but that build needs once
  // big.pak has changed.
  const FileEntry old = entry(first, "Data/big.pak");
  dir.write("game/Data/big.pak", mixedBytes(3 << 20, 3));
  ASSERT_EQ(chunkedBuild(2).status, 0);
  const Manifest current = published();
  ASSERT_EQ(old.Chunks.size(), 1u);
  ASSERT_NE(entry(current, "Data/big.pak").Chunks, old.Chunks);
  EXPECT_EQ(entry(current, "Data/noise.pak").Chunks.size(), 1u);
  for (const auto& f : std::filesystem::recursive_directory_iterator(store))
    if (f.is_regular_file()) shiftTime(f.path(), -2 * 24 * 3600);
  auto prune = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"prune", "--store", pathUTF8(store), "--pubkey", pubkey};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };
  // Build 1's content of big.pak and its index are named by build 1 alone.
  const std::set<std::string> onlyOld = {tarv::objectStorePath(old.SHA256),
                                         tarv::objectStorePath(old.Chunks[0].SHA256)};
  // The order matters: the two listings leave the store whole, and the deletion comes last,
  // because after it there would be nothing to list.
  struct Case {
    std::vector<std::string> flags;
    std::set<std::string> listed;
  } cases[] = {{{"--keep", "2"}, {}}, {{"--keep", "1"}, onlyOld}, {{"--keep", "1", "--delete"}, onlyOld}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    Proc p = prune(c.flags);
    EXPECT_EQ(p.status, 0) << p.err;
    std::set<std::string> listed;
    std::istringstream lines(p.out);
    for (std::string line; std::getline(lines, line);) listed.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(listed, c.listed) << p.out;
  }
  const std::set<std::string> left = storedFiles(store);
  for (const std::string& gone : onlyOld) EXPECT_FALSE(left.contains(gone)) << gone;
  for (const FileEntry& e : current.files()) {
    EXPECT_TRUE(left.contains(tarv::objectStorePath(e.SHA256))) << e.Path;
    // The indexes of the current build have to be there as well as the contents, including the one
    // of noise.pak, which both builds share.
    for (const ChunkIndexRef& ref : e.Chunks) EXPECT_TRUE(left.contains(tarv::objectStorePath(ref.SHA256))) << e.Path;
  }
  Proc ok = check(pathUTF8(store), pubkey);
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// --valid-days signs an expiry into the manifest and writes the timestamp object after it; refresh re-signs only
// the timestamp; a build on the channel keeps its validity; check finds every way the object can be wrong.
TEST_F(Publisher, TimestampObjectFromBuildAndRefresh) {
  const Path stampFile = store / tarv::timestampStorePath("stable", "win");
  auto key = decodeBase64(pubkey);
  ASSERT_TRUE(key);
  // The object as the updater reads it, and how long it keeps the build current.
  auto stamp = [&] {
    auto t = verifyTimestamp(readFile(stampFile), *key);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    // Falls back to an empty timestamp after recording the failure, so the comparisons that follow
    // fail with their values shown instead of reading a result that is not there.
    return t.value_or(StoreTimestamp{});
  };
  auto days = [](const std::string& from, const std::string& to) {
    // Whole days by integer division: 259200 seconds give 3, and a part of a day is dropped. A
    // time that cannot be parsed counts as 0, so two unreadable ones give 0 days, which matches
    // none of the expected values.
    return (parseUTC(to).value_or(0) - parseUTC(from).value_or(0)) / 86400;
  };
  auto refresh = [&](const std::string& key, std::vector<std::string> extra = {"--valid-days", "10"}) {
    std::vector<std::string> args = {"refresh", "--store", pathUTF8(store), "--channel", "stable", "--key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };

  Proc b = build(1, {"--valid-days", "3"});
  ASSERT_EQ(b.status, 0) << b.err;
  Manifest m = published();
  EXPECT_TRUE(m.Timestamp);
  EXPECT_EQ(days(m.Signed, m.Expires), 3);
  StoreTimestamp t = stamp();
  // The hash is taken over the whole channel file, envelope and signature included. Any rewrite of
  // that file therefore needs a new timestamp, even if the manifest within stays the same.
  EXPECT_EQ(t.SHA256, sha256Of(readFile(manifestFile())));
  EXPECT_EQ(t.Build, 1);
  EXPECT_EQ(t.Signed, m.Signed);
  EXPECT_EQ(t.Expires, m.Expires);
  Proc c = check(pathUTF8(store), pubkey);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("timestamp channels/stable/win.timestamp: build 1, signed " + t.Signed), std::string::npos)
      << c.err;

  // refresh: a new expiry, the manifest untouched.
  const std::string manifest1 = readFile(manifestFile());
  Proc r = refresh(keyFile);
  EXPECT_EQ(r.status, 0) << r.err;
  // Refreshing must not touch the manifest: the hash in the new timestamp is that of the old file,
  // so both have to go on matching.
  EXPECT_EQ(readFile(manifestFile()), manifest1);
  t = stamp();
  EXPECT_EQ(t.SHA256, sha256Of(manifest1));
  EXPECT_EQ(days(t.Signed, t.Expires), 10);

  // Refused, leaving the object as it was: another key, a channel without a manifest, no validity.
  const std::string otherKey = pathUTF8(dir.path() / "other.key");
  ASSERT_EQ(publish({"keygen", otherKey}).status, 0);
  const std::string kept = readFile(stampFile);
  // The three commands run while the table is being filled, before the loop starts. The saved
  // object is compared afterwards, so a change made by any one of them would show.
  struct Refusal {
    const char* name;
    Proc p;
    int status;
    std::string says;
  } refusals[] = {
      {"another key", refresh(otherKey), 1, "verifies with none of the given keys"},
      {"no manifest on the channel",
       publish({"refresh", "--store", pathUTF8(store), "--channel", "beta", "--key", keyFile, "--valid-days", "1"}), 1,
       "no manifest is published on beta/win"},
      {"no --valid-days", refresh(keyFile, {}), 2, "--valid-days is required"},
  };
  for (const Refusal& x : refusals) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(x.p.status, x.status) << x.p.err;
    EXPECT_NE(x.p.err.find(x.says), std::string::npos) << x.p.err;
    EXPECT_EQ(readFile(stampFile), kept);
  }

  // A build without --valid-days keeps the channel's validity and names the new manifest.
  dir.write("game/Data/build.txt", "build 2");
  Proc b2 = build(2);
  ASSERT_EQ(b2.status, 0) << b2.err;
  m = published();
  // The 10 days come from the refresh and not from the 3 that build 1 was given, so a build takes
  // over the validity most recently set on the channel.
  EXPECT_EQ(days(m.Signed, m.Expires), 10);
  t = stamp();
  EXPECT_EQ(t.Build, 2);
  EXPECT_EQ(t.SHA256, sha256Of(readFile(manifestFile())));
  EXPECT_EQ(check(pathUTF8(store), pubkey).status, 0);

  // What check finds wrong with the object.
  const std::string good = readFile(stampFile);
  // The first row is correctly signed and merely out of date: it names build 1 while the channel
  // is at build 2. It shows that check compares the timestamp with the manifest and does not stop
  // at the signature.
  struct Damage {
    const char* name;
    std::function<void()> apply;
    std::string says;
  } damages[] = {
      {"naming the build before",
       [&] {
         // Signed with the publisher's own key, read from the key file's second line.
         const std::string text = readFile(keyFile);
         // The seed is 32 bytes and so 44 base64 characters, the same length as a public key; they
         // are taken from just behind the first line break.
         auto seed = decodeBase64(text.substr(text.find('\n') + 1, 44));
         auto own = ed25519FromSeed(*seed);
         ASSERT_TRUE(own);
         writeFile(stampFile, signedTimestamp(manifest1, 1, t.Signed, t.Expires, *own));
       },
       "it names build 1 with SHA-256 " + sha256Of(manifest1)},
      {"not an envelope", [&] { writeFile(stampFile, "<html>"); }, "метку времени склада обновлений не разобрать"},
      {"removed", [&] { std::filesystem::remove(stampFile); }, "missing, but the manifest declares one"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply();
    Proc p = check(pathUTF8(store), pubkey);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_NE(p.err.find(d.says), std::string::npos) << p.err;
    // Puts the valid object back, also after the row that removed it, so each finding stands
    // alone.
    writeFile(stampFile, good);
  }
}

}  // namespace
}  // namespace tarv::test
