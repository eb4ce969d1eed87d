// The local comparison: which entries need new content, and when the hash cache spares reading a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "base/json_file.h"
#include "support/game_fixture.h"
#include "support/hash_records.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ProgressCall {
  std::string phase;
  int64_t done, total;
  std::thread::id thread;
};

class CompareTest : public test::GameTest {
 protected:
  CompareTest() {
    // Compare reports on the thread that calls it, however many read files: the calls keep their numbers and
    // their thread, and a call from another thread races with the test's own and shows under TSan.
    u.Progress = [this](std::string_view phase, int64_t done, int64_t total) {
      calls.push_back({std::string(phase), done, total, std::this_thread::get_id()});
    };
  }

  Path local(std::string_view rel) const { return localPath(u.Root, rel); }
  void write(std::string_view rel, std::string_view content) { tmp.write(format("game/%s", rel), content); }
  void writeCache(std::string_view json) { tmp.write("game/.tarv-update/hashes.json", json); }
  // Sets the modification time of a file to a whole second some hours back, which every file system keeps exactly.
  void setMTime(std::string_view rel, int hoursBack) {
    std::filesystem::last_write_time(local(rel), anchor - std::chrono::hours(hoursBack));
  }
  int64_t mtimeOf(std::string_view rel) const {
    auto info = statPath(local(rel));
    return info ? info->mtimeNs : -1;
  }
  static std::vector<std::string> paths(const EntryList& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.emplace_back(e.Path);
    return out;
  }
  // Every report is a check of this thread, rises, never passes the total and ends exactly at it.
  void expectProgressUpTo(int64_t total) const {
    ASSERT_FALSE(calls.empty());
    int64_t last = 0;
    for (const ProgressCall& c : calls) {
      EXPECT_EQ(c.phase, "check");
      EXPECT_EQ(c.total, total);
      EXPECT_EQ(c.thread, std::this_thread::get_id());
      EXPECT_GE(c.done, last);
      EXPECT_LE(c.done, total);
      last = c.done;
    }
    EXPECT_EQ(calls.back().done, total);
  }

  const std::filesystem::file_time_type anchor =
      std::chrono::time_point_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now());
  std::vector<ProgressCall> calls;
};

TEST_F(CompareTest, ListsEntriesWhoseFileIsMissingOrDifferent) {
  std::vector<StoreFile> build = {
      {"Data/missing.bin", "m"},      {"Data/dir.bin", "d"},         {"Data/short.bin", "longer"},
      {"Data/same.bin", "same text"}, {"Data/edited.bin", "before"}, {"Data/twin1.bin", "twin"},
      {"Data/twin2.bin", "twin"},
  };
  write("Data/dir.bin/inner", "x");
  write("Data/short.bin", "short");
  write("Data/same.bin", "same text");
  write("Data/edited.bin", "after!");  // same size, other content
  write("Data/twin1.bin", "twin");
  write("Data/twin2.bin", "twix");
  // A stale record for a file whose size no longer matches must go.
  writeCache(format(R"({"Data/short.bin":{"size":6,"mtime":1,"sha":"%s"}})", test::sha256Of("longer")));

  const Manifest m = test::manifestOf(build);
  auto r = u.compare(m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(paths(r->changed),
              ElementsAre("Data/missing.bin", "Data/dir.bin", "Data/short.bin", "Data/edited.bin", "Data/twin2.bin"));
  EXPECT_EQ(r->changed[0].SHA256, test::sha256Of("m"));
  std::vector<std::string> cached;
  for (const auto& [p, rec] : test::hashesOf(r->cache)) cached.push_back(p);
  EXPECT_THAT(cached, ElementsAre("Data/edited.bin", "Data/same.bin", "Data/twin1.bin", "Data/twin2.bin"));
  EXPECT_EQ(test::hashesOf(r->cache)["Data/edited.bin"].SHA, test::sha256Of("after!"));
  EXPECT_EQ(test::hashesOf(r->cache)["Data/twin2.bin"].SHA, test::sha256Of("twix"));
  auto info = statPath(local("Data/same.bin"));
  ASSERT_TRUE(info);
  EXPECT_EQ(test::hashesOf(r->cache)["Data/same.bin"].Size, 9);
  EXPECT_EQ(test::hashesOf(r->cache)["Data/same.bin"].MTime, info->mtimeNs);
  EXPECT_THAT(statuses, ElementsAre("Проверка файлов"));
  // Missing, directory and resized entries count at once, before any file is read; then the four that were
  // hashed, one report each.
  std::vector<int64_t> done;
  for (const auto& c : calls) done.push_back(c.done);
  EXPECT_THAT(done, ElementsAre(1, 2, 8, 17, 23, 27, 31));
  expectProgressUpTo(31);
}

TEST_F(CompareTest, TrustsMatchingCacheRecordWithoutReading) {
  std::vector<StoreFile> build = {{"a.dat", "original"}};
  write("a.dat", "original");
  setMTime("a.dat", 5);
  const int64_t recorded = mtimeOf("a.dat");
  const Manifest m = test::manifestOf(build);
  auto first = u.compare(m);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->changed.empty());
  ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), first->cache));

  // Same size, same time, other content: only reading the file could notice.
  write("a.dat", "tampered");
  setMTime("a.dat", 5);
  ASSERT_EQ(mtimeOf("a.dat"), recorded);
  calls.clear();
  auto second = u.compare(m);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->changed, IsEmpty());
  EXPECT_EQ(test::hashesOf(second->cache)["a.dat"].SHA, test::sha256Of("original"));
  EXPECT_EQ(calls.size(), 1u);

  // The verify flag reads it and finds the change.
  u.Verify = true;
  auto verified = u.compare(m);
  ASSERT_TRUE(verified);
  EXPECT_THAT(paths(verified->changed), ElementsAre("a.dat"));
  EXPECT_EQ(test::hashesOf(verified->cache)["a.dat"].SHA, test::sha256Of("tampered"));
}

TEST_F(CompareTest, TouchedFileIsHashedAgainAndRecorded) {
  std::vector<StoreFile> build = {{"a.dat", "content"}};
  write("a.dat", "content");
  setMTime("a.dat", 7);
  const Manifest m = test::manifestOf(build);
  auto first = u.compare(m);
  ASSERT_TRUE(first);
  ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), first->cache));

  setMTime("a.dat", 6);
  ASSERT_NE(mtimeOf("a.dat"), test::hashesOf(first->cache)["a.dat"].MTime);
  calls.clear();
  auto second = u.compare(m);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->changed, IsEmpty());
  const test::storedHash rec = test::hashesOf(second->cache)["a.dat"];
  EXPECT_EQ(rec.MTime, mtimeOf("a.dat"));
  EXPECT_EQ(rec.Size, 7);
  EXPECT_EQ(rec.SHA, test::sha256Of("content"));
}

TEST_F(CompareTest, VerifyStartsFromAnEmptyCache) {
  std::vector<StoreFile> build = {{"a.dat", "good"}};
  write("a.dat", "good");
  auto info = statPath(local("a.dat"));
  ASSERT_TRUE(info);
  // A record that lies about the content, and one for a path the build does not list.
  writeCache(format(R"({"a.dat":{"size":4,"mtime":%d,"sha":"%s"},"other":{"size":1,"mtime":1,"sha":"%s"}})",
                    info->mtimeNs, test::sha256Of("evil"), test::sha256Of("o")));

  const Manifest m = test::manifestOf(build);
  auto trusting = u.compare(m);
  ASSERT_TRUE(trusting);
  EXPECT_THAT(paths(trusting->changed), ElementsAre("a.dat"));
  EXPECT_TRUE(test::hashesOf(trusting->cache).contains("other"));

  u.Verify = true;
  auto verified = u.compare(m);
  ASSERT_TRUE(verified);
  EXPECT_THAT(verified->changed, IsEmpty());
  ASSERT_EQ(verified->cache.size(), 1u);
  EXPECT_EQ(test::hashesOf(verified->cache)["a.dat"].SHA, test::sha256Of("good"));
}

TEST_F(CompareTest, CacheFileThatIsNoObjectLeavesCacheEmpty) {
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"null", "null"}, {"array", "[1,2]"}, {"string", "\"x\""}, {"number", "5"}, {"garbage", "{\"a.dat\":"},
  };
  std::vector<StoreFile> build = {{"a.dat", "good"}};
  write("a.dat", "good");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeCache(c.json);
    calls.clear();
    const Manifest m = test::manifestOf(build);
    auto r = u.compare(m);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->changed, IsEmpty());
    // Nothing was trusted, so the file was read and recorded.
    ASSERT_EQ(r->cache.size(), 1u);
    EXPECT_EQ(test::hashesOf(r->cache)["a.dat"].MTime, mtimeOf("a.dat"));
  }
}

TEST_F(CompareTest, ProgressCountsManifestSizesUpToTheTotal) {
  std::string big(int64_t(2.5 * (1 << 20)), 'b');
  std::vector<StoreFile> build = {{"gone.bin", "12345"}, {"big.bin", big}, {"small.bin", "abc"}};
  write("big.bin", big);
  write("small.bin", "abc");
  const Manifest m = test::manifestOf(build);
  auto r = u.compare(m);
  ASSERT_TRUE(r);
  const int64_t total = 5 + int64_t(big.size()) + 3;
  std::vector<int64_t> done;
  for (const auto& c : calls) {
    EXPECT_EQ(c.phase, "check");
    EXPECT_EQ(c.total, total);
    done.push_back(c.done);
  }
  const int64_t mib = 1 << 20;
  const int64_t afterBig = 5 + int64_t(big.size());
  EXPECT_THAT(done, ElementsAre(5, 5 + mib, 5 + 2 * mib, afterBig, total));
}

TEST_F(CompareTest, HashesOnAllCoresWithResultsInManifestOrder) {
  // Which entries need reading decides how many threads hash: none, a single file on this thread, batches of
  // small files, and large files of their own batch each; over a thousand entries are also examined on several
  // threads. Every other entry is a different file, and a file the cache vouches for is never read.
  struct Case {
    const char* name;
    int small, large;  // entries of a few bytes and of 4.5 MiB
    bool cached;       // a cache of the whole tree is on disk
  } cases[] = {
      {"none needs hashing", 200, 2, true}, {"one file", 1, 0, false},    {"one large file", 0, 1, false},
      {"many small files", 1100, 0, false}, {"a few large", 0, 3, false}, {"large among small", 300, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(u.Root);
    std::filesystem::create_directories(u.dir());
    std::vector<StoreFile> build;
    std::vector<std::string> differ;
    int64_t total = 0;
    // Large files stand between the small ones, so that batches end and begin at them.
    std::vector<bool> large(size_t(c.small), false);
    for (int k = c.large; k > 0; --k) large.insert(large.begin() + k * c.small / (c.large + 1), true);
    for (int i = 0; i < int(large.size()); ++i) {
      std::string content = large[i] ? std::string((9 << 20) / 2, char('A' + i % 26)) : format("small file %d", i);
      std::string path = format("Data/%d/f%d.bin", i % 7, i);
      build.push_back({path, content});
      total += int64_t(content.size());
      if (i % 2 == 1) {
        content[0] ^= 1;  // same size, other content
        differ.push_back(path);
      }
      write(path, content);
    }
    const Manifest m = test::manifestOf(build);
    if (c.cached) {
      auto first = u.compare(m);
      ASSERT_TRUE(first) << first.error().message();
      ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), first->cache));
    }
    calls.clear();

    auto r = u.compare(m);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(paths(r->changed), differ);
    ASSERT_EQ(r->cache.size(), build.size());
    for (const StoreFile& f : build) {
      const test::storedHash rec = test::hashesOf(r->cache)[f.path];
      std::string content = f.content;
      if (std::find(differ.begin(), differ.end(), f.path) != differ.end()) content[0] ^= 1;
      EXPECT_EQ(rec.SHA, test::sha256Of(content)) << f.path;
      EXPECT_EQ(rec.Size, int64_t(content.size())) << f.path;
      EXPECT_EQ(rec.MTime, mtimeOf(f.path)) << f.path;
    }
    expectProgressUpTo(total);
    // With the cache, each entry reports as it is checked and nothing is read.
    if (c.cached) {
      EXPECT_EQ(calls.size(), build.size());
    }
  }
}

TEST_F(CompareTest, AnyOrderOfTheEntriesFindsTheSame) {
  // Files are looked up grouped by directory, whatever order the manifest lists them in: listed sorted,
  // alternating between directories or reversed, every entry gets what its own file says, in manifest order.
  // Over a thousand entries, so that several threads look them up; every file has its own size, so that one
  // entry given another's stat would show.
  std::vector<StoreFile> build;
  std::vector<std::string> differ;          // entries whose file is missing, not a regular file or of other content
  std::map<std::string, std::string> kept;  // entries with a regular file of their size, and its content
  for (int i = 0; i < 1500; ++i) {
    std::string content = format("%d:", i) + std::string(size_t(i), 'x');
    std::string path = format("d%d/f%d.bin", i % 5, i);  // the next entry is in the next directory
    build.push_back({path, content});
    if (i % 10 == 3) {
      differ.push_back(path);  // missing
      continue;
    }
    if (i % 10 == 7) {
      content.back() = 'y';  // same size, other content
      differ.push_back(path);
    }
    write(path, content);
    kept[path] = content;
  }
  // A directory that is missing, one where a file should be, and a file where a directory should be.
  for (const char* p : {"gone/a.bin", "gone/b.bin", "d1/isdir.bin", "plain.txt/under.bin"}) {
    build.push_back({p, "p"});
    differ.push_back(p);
  }
  write("d1/isdir.bin/inner", "x");
  write("plain.txt", "not a directory");
  // Links are followed: to a file of the right content, to a directory, to nothing.
  write("elsewhere/target.bin", "linked content");
  write("elsewhere/dir/inner", "x");
  std::error_code ec;
  std::filesystem::create_symlink(local("elsewhere/target.bin"), local("d2/link.bin"), ec);
  if (!ec) {
    std::filesystem::create_directory_symlink(local("elsewhere/dir"), local("d3/dirlink.bin"), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::create_symlink(local("elsewhere/none.bin"), local("d4/dangling.bin"), ec);
    ASSERT_FALSE(ec) << ec.message();
    build.push_back({"d2/link.bin", "linked content"});
    kept["d2/link.bin"] = "linked content";
    for (const char* p : {"d3/dirlink.bin", "d4/dangling.bin"}) {
      build.push_back({p, "p"});
      differ.push_back(p);
    }
  } else {
    std::cout << "no symbolic links here (" << ec.message() << "): the links are left out\n";
  }

  std::vector<StoreFile> sorted = build;
  std::sort(sorted.begin(), sorted.end(), [](const StoreFile& a, const StoreFile& b) { return a.path < b.path; });
  std::vector<StoreFile> reversed(sorted.rbegin(), sorted.rend());
  struct Case {
    const char* name;
    const std::vector<StoreFile>& files;
  } cases[] = {{"sorted", sorted}, {"alternating", build}, {"reversed", reversed}};
  // First with no cache, so that every regular file of its entry's size is read; then with the cache that the
  // sorted order leaves, which vouches for each file by its own size and time.
  for (bool cached : {false, true}) {
    if (cached) {
      const Manifest m = test::manifestOf(sorted);
      auto first = u.compare(m);
      ASSERT_TRUE(first) << first.error().message();
      ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), first->cache));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(format("%s, %s", c.name, cached ? "with the cache" : "without a cache"));
      std::vector<std::string> want;  // the differing entries in this order
      int64_t total = 0;
      for (const StoreFile& f : c.files) {
        if (std::find(differ.begin(), differ.end(), f.path) != differ.end()) want.push_back(f.path);
        total += int64_t(f.content.size());
      }
      calls.clear();
      const Manifest m = test::manifestOf(c.files);
      auto r = u.compare(m);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(paths(r->changed), want);
      EXPECT_EQ(r->cache.size(), kept.size());
      for (const auto& [path, content] : kept) {
        const test::StoredHashes records = test::hashesOf(r->cache);
        auto rec = records.find(path);
        ASSERT_NE(rec, records.end()) << path;
        EXPECT_EQ(rec->second.Size, int64_t(content.size())) << path;
        EXPECT_EQ(rec->second.MTime, mtimeOf(path)) << path;
        EXPECT_EQ(rec->second.SHA, test::sha256Of(content)) << path;
      }
      expectProgressUpTo(total);
    }
  }
}

TEST(HashFile, DigestsAndReportsEveryChunk) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    std::vector<int64_t> reports;
  } cases[] = {
      {"empty", "", {}},
      {"abc", "abc", {3}},
      {"two and a half chunks", std::string((5 << 20) / 2, 'z'), {1 << 20, 2 << 20, (5 << 20) / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path p = tmp.write("f", c.content);
    std::vector<int64_t> got;
    auto h = hashFile(p, [&](int64_t n) { got.push_back(n); });
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, test::sha256Of(c.content));
    EXPECT_EQ(got, c.reports);
  }
  EXPECT_EQ(*hashFile(tmp.write("g", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashFile, MissingFileIsAnOpenError) {
  test::TempDir tmp;
  auto missing = hashFile(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open " + pathUTF8(tmp.path() / "nope") + ": "));
}

// hashes.json read a batch of records at a time gives what decoding its whole text gives, and the digest of its
// bytes, whatever its shape: records in batches across the read's blocks, a repeated path in a later batch,
// blanks, and texts that the whole decoding mends, refuses or reads as no records. A record without a digest
// vouches for nothing and is not kept.
TEST(HashCacheLoad, SameAsDecodingTheWholeText) {
  test::TempDir tmp;
  const Path p = tmp.path() / "hashes.json";
  const std::string sha = test::sha256Of("x");
  auto record = [](size_t i) {
    return format(R"("dir/{x}/file-%d.bin":{"size":%d,"mtime":%d,"sha":"%s"})", std::to_string(i), int64_t(i),
                  int64_t(i) * 1000, test::sha256Of(std::to_string(i)));
  };
  std::string many = "{";
  for (size_t i = 0; i < 12000; ++i) many += (i ? ",\n " : "") + record(i);
  many += "}";
  std::string again = many;
  again.insert(again.size() - 1, format(R"(,"dir/{x}/file-3.bin":{"size":1,"mtime":2,"sha":"%s"})", sha));
  std::string againBad = many;
  againBad.insert(againBad.size() - 1, R"(,"dir/{x}/file-3.bin":{"size":1,"mtime":2,"sha":"x"})");
  struct Case {
    const char* name;
    std::string text;
    size_t records;
  } cases[] = {
      {"many records over several batches", many, 12000},
      {"a path repeated in a later batch: the last wins", again, 12000},
      {"a path repeated with a record that has no digest: neither is kept", againBad, 11999},
      {"blanks everywhere", format(" \n{ \"a\" : {\"size\" : 1 , \"SHA\" : \"%s\" } , \"c\":{} } \r\n", sha), 1},
      {"empty object", "{}", 0},
      {"null", "null", 0},
      {"unknown members holding braces and brackets in strings",
       format(R"({"a":{"size":1,"sha":"%s","x":{"y":["}",{"z":"]\"{"}]}},"b":{"mtime":2,"sha":"%s"}})", sha, sha), 2},
      {"invalid UTF-8 in a path, mended by the whole decoding", format("{\"a\xff\":{\"size\":1,\"sha\":\"%s\"}}", sha),
       1},
      {"trailing comma", R"({"a":{"size":1},})", 0},
      {"text after the object", R"({"a":{"size":1}} x)", 0},
      {"cut short", R"({"a":{"size":1})", 0},
      {"a record of the wrong type", R"({"a":{"size":1},"b":5})", 0},
      {"an array", "[1]", 0},
      {"empty file", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFileAtomic(p, c.text));
    HashCache whole;
    (void)decodeJSON(c.text, whole);
    HashCache loaded;
    loaded.load(p);
    EXPECT_EQ(loaded.size(), c.records);
    EXPECT_EQ(encodeJSON(loaded), encodeJSON(whole));
    HashCache digestOnly;
    digestOnly.load(p, false);
    EXPECT_EQ(digestOnly.fileSHA(), test::sha256Of(c.text));
    EXPECT_EQ(digestOnly.size(), 0u);
  }
  HashCache missing;
  missing.load(tmp.path() / "missing.json");
  EXPECT_EQ(missing.fileSHA(), "");
}

// A cache that holds what it read is not written back, whatever the file's spelling; any change of a record, and
// a file that did not read, is.
TEST(HashCacheSave, WritesOnlyWhatReadsDifferently) {
  test::TempDir tmp;
  const Path p = tmp.path() / "hashes.json";
  const std::vector<StoreFile> build = {{"a", "a"}, {"b", "b"}};
  const Manifest m = test::manifestOf(build);
  const std::string a = test::sha256Of("a"), other = test::sha256Of("other");
  const std::string spelled = format(
      " {\"a\": {\"mtime\":2, \"size\":1, \"sha\":\"%s\"},\n \"b\":{\"size\":1,\"mtime\":3,"
      "\"sha\":\"%s\"}, \"old\":{\"size\":4,\"mtime\":4,\"sha\":\"%s\"}} ",
      a, other, a);
  const Digest aSHA = *Digest::fromHex(a), otherSHA = *Digest::fromHex(other);
  struct Case {
    const char* name;
    std::string text;
    std::function<void(HashCache&)> change;
    bool written;
  } cases[] = {
      {"as read", spelled, [](HashCache&) {}, false},
      {"the same records made again", spelled,
       [&](HashCache& c) {
         c.recordEntry(0, 1, 2, aSHA);
         c.recordEntry(1, 1, 3, otherSHA);
         c.record("old", {4, 4, aSHA});
       },
       false},
      {"a new time", spelled, [&](HashCache& c) { c.recordEntry(0, 1, 5, aSHA); }, true},
      {"the entry's own content where other was", spelled, [&](HashCache& c) { c.recordEntry(1, 1, 3, aSHA); }, true},
      {"a record erased", spelled, [](HashCache& c) { c.eraseEntry(1); }, true},
      {"another path's record changed", spelled,
       [&](HashCache& c) {
         c.record("old", {4, 5, aSHA});
       },
       true},
      {"records of unlisted paths dropped", spelled, [](HashCache& c) { c.dropUnlisted(); }, true},
      {"a file that does not read", "{\"a\":", [](HashCache&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFileAtomic(p, c.text));
    HashCache cache(m.files());
    cache.load(p);
    c.change(cache);
    ASSERT_TRUE(cache.save(p));
    auto after = readFileText(p);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after != c.text, c.written);
    if (c.written) {
      EXPECT_EQ(*after, encodeJSON(cache));
    }
  }
  HashCache none(m.files());
  none.load(tmp.path() / "missing.json");
  ASSERT_TRUE(none.save(tmp.path() / "missing.json"));
  EXPECT_EQ(readFileText(tmp.path() / "missing.json").value_or("(none)"), "{}");
}

// Records made after a load, in any order and some paths twice, read back as one record per path (the later
// one), in byte order of the paths, beside the loaded records they replace or leave alone.
TEST(HashCacheRecords, LaterRecordOfAPathWinsAndTheFileIsInPathOrder) {
  test::TempDir tmp;
  const Path p = tmp.path() / "hashes.json";
  const Digest a = *Digest::fromHex(test::sha256Of("a")), b = *Digest::fromHex(test::sha256Of("b"));
  ASSERT_TRUE(writeFileAtomic(
      p, format(R"({"kept":{"size":1,"mtime":1,"sha":"%s"},"replaced":{"size":1,"mtime":1,"sha":"%s"}})", a.hex(),
                a.hex())));
  HashCache cache;
  cache.load(p);
  ASSERT_EQ(cache.size(), 2u);
  for (int i = 999; i >= 0; --i) cache.record(format("new/%d", int64_t(i)), {i, 0, a});
  cache.record("new/7", {70, 0, b});
  cache.record("replaced", {2, 2, b});
  cache.record("new/7", {77, 0, b});
  cache.erase("new/8");
  EXPECT_EQ(cache.size(), 1001u);
  ASSERT_TRUE(cache.find("new/7"));
  EXPECT_EQ(cache.find("new/7")->Size, 77);
  EXPECT_EQ(cache.find("new/7")->SHA, b);
  EXPECT_EQ(cache.find("replaced")->Size, 2);
  EXPECT_EQ(cache.find("kept")->SHA, a);
  EXPECT_FALSE(cache.find("new/8"));
  std::vector<std::string> order;
  cache.forEach([&](std::string_view path, const hashEntry&) { order.emplace_back(path); });
  EXPECT_TRUE(std::ranges::is_sorted(order));
  ASSERT_TRUE(cache.save(p));
  HashCache back;
  back.load(p);
  EXPECT_EQ(encodeJSON(back), encodeJSON(cache));
  EXPECT_EQ(back.find("new/7")->Size, 77);
}

// A cache bound to a manifest's entries (here in no order) holds the same records as one that keeps every record
// whole: the entries' own content and other content, paths the entries do not list between theirs, a later
// record of a path, an erased one. The file it writes is the same text, and it reads that text back alike.
TEST(HashCacheRecords, BoundToEntriesHoldsWhatAWholeCacheHolds) {
  test::TempDir tmp;
  const Path p = tmp.path() / "hashes.json";
  const std::vector<StoreFile> build = {{"m/b", "b"}, {"a", "a"}, {"z/y", "y"}, {"m/a", "a"}};
  const Manifest m = test::manifestOf(build);
  const Digest own = *Digest::fromHex(test::sha256Of("b")), other = *Digest::fromHex(test::sha256Of("other"));
  HashCache bound(m.files()), whole;
  for (HashCache* c : {&bound, &whole}) {
    c->record("z/y", {1, 10, *Digest::fromHex(test::sha256Of("y"))});
    c->record("m/b", {1, 11, own});
    c->record("m/a", {1, 12, other});  // the player's own content at a listed path
    c->record("b-foreign", {2, 13, other});
    c->record("zz", {3, 14, own});
    c->record("0", {4, 15, own});
    c->record("a", {1, 16, own});
    c->erase("a");
    c->record("m/b", {5, 17, own});  // later wins
  }
  EXPECT_EQ(bound.size(), 6u);
  EXPECT_EQ(encodeJSON(bound), encodeJSON(whole));
  EXPECT_EQ(bound.find("m/a")->SHA, other);
  EXPECT_EQ(bound.vouches(3, 1, 12), std::optional<bool>(false));
  EXPECT_EQ(bound.vouches(0, 5, 17), std::optional<bool>(true));
  EXPECT_EQ(bound.vouches(0, 1, 11), std::nullopt);
  EXPECT_EQ(bound.vouches(1, 1, 16), std::nullopt);
  ASSERT_TRUE(bound.save(p));
  HashCache back(m.files());
  back.load(p);
  EXPECT_EQ(encodeJSON(back), encodeJSON(whole));
  back.dropUnlisted();
  EXPECT_EQ(test::hashesOf(back).size(), 3u);
  EXPECT_FALSE(back.find("zz"));
}

}  // namespace
}  // namespace tarv
