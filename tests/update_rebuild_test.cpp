// Big files rebuilt from the installed copy and byte ranges of the stored object, and every way back to the
// whole object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/chunker.h"
#include "base/json_file.h"
#include "manifest/chunk_index.h"
#include "platform/crypto.h"
#include "support/pseudo_random.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "update/rebuild.h"
#include "update/updater.h"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using test::StoreFile;

// 3 MiB of mixed content: incompressible runs and text, so gz chunks shrink unevenly.
std::string mixed(uint64_t seed, size_t n) {
  std::string out;
  for (uint64_t part = 0; out.size() < n; ++part) {
    if (part % 4 == 3) {
      for (size_t i = 0; i < 50000; ++i) out += char('a' + (i * 7 + part) % 26);
    } else {
      out += pseudoRandomBytes(seed * 1000 + part, 150000);
    }
  }
  out.resize(n);
  return out;
}

using Published = test::IndexedObject;

Published publishIndexed(const std::string& path, const std::string& content, const std::string& enc) {
  return test::indexedObject(StoreFile{path, content, false, enc});
}

class RebuildTest : public test::StoreGameTest {
 protected:
  // Installs old at path as build 1 would have, then serves new as build 2 with an index.
  Published serve(const std::string& path, const std::string& old, const std::string& now, const std::string& enc) {
    test::writeTree(u.Root, {StoreFile{path, old}});
    Published p = publishIndexed(path, now, enc);
    store.put(test::objectStorePath(p.entry.SHA256), p.object);
    store.put(test::objectStorePath(p.entry.Chunks[0].SHA256), p.index);
    Manifest m = test::manifestOf({}, {.build = 2});
    m.Files->push_back(p.entry);
    store.put(test::manifestStorePath(), test::signedEnvelope(m));
    return p;
  }
  // Publishes p again, as edited, under a freshly signed manifest.
  void republish(const Published& p) {
    store.put(test::objectStorePath(p.entry.Chunks[0].SHA256), p.index);
    Manifest m = test::manifestOf({}, {.build = 2});
    m.Files->push_back(p.entry);
    store.put(test::manifestStorePath(), test::signedEnvelope(m));
  }
  // Bytes the store sent of a path since the case began: a ranged request its range, a whole one the body.
  uint64_t sent(const std::string& path, size_t whole) const {
    uint64_t n = 0;
    const auto all = store.requests();
    for (size_t i = first; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r.path != path) continue;
      if (r.range.empty()) {
        n += whole;
        continue;
      }
      unsigned long long a = 0, b = 0;
      if (std::sscanf(r.range.c_str(), "bytes=%llu-%llu", &a, &b) == 2) n += b - a + 1;
    }
    return n;
  }
  size_t wholeRequests(const std::string& path) const {
    size_t n = 0;
    const auto all = store.requests();
    for (size_t i = first; i < all.size(); ++i) n += all[i].path == path && all[i].range.empty();
    return n;
  }
  void newCase() {
    fs::remove_all(u.Root);
    fs::create_directories(u.dir());
    first = store.requests().size();
    store.clearFaults();
  }
  size_t first = 0;
};

TEST_F(RebuildTest, ChangesInsideABigFileFetchAboutWhatChanged) {
  const std::string old = mixed(1, 3 << 20);
  struct Case {
    const char* name;
    std::string enc;
    std::function<std::string(std::string)> change;
    uint64_t most;  // bytes of the object fetched at most: the change and the chunks around its edges; 0 for all
  };
  const std::vector<Case> cases = {
      {"64 KiB overwritten in the middle, raw", "raw",
       [](std::string s) { return s.replace(1500000, 65536, pseudoRandomBytes(9, 65536)); }, 320 << 10},
      {"the same, gz", "gz", [](std::string s) { return s.replace(1500000, 65536, pseudoRandomBytes(9, 65536)); },
       320 << 10},
      {"100 KiB inserted at 10 %", "gz", [](std::string s) { return s.insert(314572, pseudoRandomBytes(8, 102400)); },
       320 << 10},
      {"8 scattered edits of 16 KiB", "gz",
       [](std::string s) {
         for (size_t i = 0; i < 8; ++i) s.replace(100000 + i * 380000, 16384, pseudoRandomBytes(20 + i, 16384));
         return s;
       },
       8 * (144 << 10)},
      {"changed everywhere: the whole object", "gz", [](std::string) { return mixed(2, 3 << 20); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    const std::string now = c.change(old);
    Published p = serve("Data/pack.bsa", old, now, c.enc);
    auto r = u.Run(ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(read("Data/pack.bsa") == now);
    const std::string objectPath = test::objectStorePath(p.entry.SHA256);
    if (c.most > 0) {
      EXPECT_EQ(wholeRequests(objectPath), 0u);
      EXPECT_LE(sent(objectPath, p.object.size()), c.most);
      EXPECT_LT(sent(test::objectStorePath(p.entry.Chunks[0].SHA256), p.index.size()), 4096u);
    } else {
      EXPECT_EQ(wholeRequests(objectPath), 1u);
    }
  }
}

TEST_F(RebuildTest, ANewFileIsRebuiltFromAnInstalledOneLikeIt) {
  // Build 2 adds Data/Archives/new.bsa, an installed archive with 64 KiB changed: the installed one is the seed,
  // whether build 2 drops it (the archive moved) or keeps it (a new archive made from it).
  const std::string old = mixed(11, 3 << 20);
  std::string now = old;
  now.replace(700000, 65536, pseudoRandomBytes(12, 65536));
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "the old archive kept" : "the old archive dropped");
    newCase();
    const std::vector<StoreFile> build1 = {StoreFile{"Data/old.bsa", old}, StoreFile{"Data/other.bsa", "x"}};
    test::writeTree(u.Root, build1);
    ASSERT_TRUE(writeJSON(u.dir({"installed.json"}), test::manifestOf(build1)));
    Published p = publishIndexed("Data/Archives/new.bsa", now, "gz");
    store.put(test::objectStorePath(p.entry.SHA256), p.object);
    store.put(test::objectStorePath(p.entry.Chunks[0].SHA256), p.index);
    Manifest m = test::manifestOf(kept ? std::vector<StoreFile>{build1[0]} : std::vector<StoreFile>{}, {.build = 2});
    m.Files->push_back(p.entry);
    store.put(test::manifestStorePath(), test::signedEnvelope(m));

    auto r = u.Run(ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(read("Data/Archives/new.bsa") == now);
    EXPECT_EQ(exists("Data/old.bsa"), kept);
    const std::string objectPath = test::objectStorePath(p.entry.SHA256);
    EXPECT_EQ(wholeRequests(objectPath), 0u);
    EXPECT_LT(sent(objectPath, p.object.size()), p.object.size() / 4);
  }
}

TEST_F(RebuildTest, AnythingWrongFallsBackToTheWholeObject) {
  const std::string old = mixed(3, 3 << 20);
  std::string now = old;
  now.replace(2000000, 40000, pseudoRandomBytes(4, 40000));
  struct Case {
    const char* name;
    std::function<void(Published&)> spoil;
    bool corrupt = false;  // the whole object is wrong too
  };
  // A fault on the range requests of the object only; its whole download is answered as it should be.
  auto ranged = [&](const Published& p, const std::function<void(test::TestStore::Fault&)>& set) {
    test::TestStore::Fault f;
    set(f);
    f.onlyRanges = true;
    store.fault(test::objectStorePath(p.entry.SHA256), f);
  };
  const std::vector<Case> cases = {
      {"no index in the store", [&](Published& p) { store.remove(test::objectStorePath(p.entry.Chunks[0].SHA256)); }},
      {"a damaged index",
       [&](Published& p) {
         std::string bad = p.index;
         bad[50] ^= 1;
         store.put(test::objectStorePath(p.entry.Chunks[0].SHA256), bad);
       }},
      {"a store that ignores ranges",
       [&](Published& p) {
         test::TestStore::Fault f;
         f.ignoreRange = true;
         store.fault(test::objectStorePath(p.entry.Chunks[0].SHA256), f);
       }},
      {"an index naming an unknown chunker",
       [&](Published& p) {
         p.index[8] = 2;
         p.entry.Chunks[0].SHA256 = sha256Hex(p.index);
         p.entry.Chunks[0].TopSHA256 = sha256Hex(std::string_view(p.index).substr(0, size_t(p.entry.Chunks[0].Top)));
         republish(p);
       }},
      {"an object store that ignores ranges", [&](Published& p) { ranged(p, [](auto& f) { f.ignoreRange = true; }); }},
      {"a range answered with a content encoding", [&](Published& p) { ranged(p, [](auto& f) { f.gzipped = true; }); }},
      {"a range cut off", [&](Published& p) { ranged(p, [](auto& f) { f.dropAfter = 100; }); }},
      {"a range ended short",
       [&](Published& p) {
         ranged(p, [](auto& f) {
           f.dropAfter = 100;
           f.shortBody = true;
         });
       }},
      {"a range answered long", [&](Published& p) { ranged(p, [](auto& f) { f.longBy = 10; }); }},
      {"a damaged chunk in a range", [&](Published& p) { ranged(p, [](auto& f) { f.flipFirst = true; }); }},
      {"an object whose changed chunk is damaged",
       [&](Published& p) {
         std::string bad = p.object;
         bad[2010000] ^= 1;
         store.put(test::objectStorePath(p.entry.SHA256), bad);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    Published p = serve("Data/pack.bsa", old, now, "raw");
    c.spoil(p);
    auto r = u.Run(ctx);
    const std::string objectPath = test::objectStorePath(p.entry.SHA256);
    if (c.corrupt) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(errCorrupt)) << r.error().message();
      EXPECT_TRUE(read("Data/pack.bsa") == old);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(read("Data/pack.bsa") == now);
      EXPECT_EQ(wholeRequests(objectPath), 1u);
    }
  }
}

TEST_F(RebuildTest, AnInterruptedRebuildIsTheNextRunsSeed) {
  // What a killed rebuild wrote (the new content's first half) is taken from by the next run, checked chunk by
  // chunk; the installed file has since gone, so only the rest is fetched.
  const std::string now = mixed(6, 3 << 20);
  newCase();
  Published p = serve("Data/pack.bsa", mixed(7, 1 << 20), now, "raw");
  test::writeFile(Path(u.objectPath(p.entry.SHA256)).concat(".rebuild"), now.substr(0, 1 << 20));
  auto r = u.Run(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(read("Data/pack.bsa") == now);
  const std::string objectPath = test::objectStorePath(p.entry.SHA256);
  EXPECT_EQ(wholeRequests(objectPath), 0u);
  const uint64_t fetched = sent(objectPath, p.object.size());
  EXPECT_GT(fetched, p.object.size() / 2);
  EXPECT_LT(fetched, p.object.size() * 3 / 4);
}

TEST_F(RebuildTest, TheDownloadCountsWhatIsFetched) {
  // The total is what the plan fetches, the index's pages included; a fallback says so and raises the total by
  // the whole object; reading the installed copy is shown as checking.
  const std::string old = mixed(21, 3 << 20);
  std::string now = old;
  now.replace(1000000, 65536, pseudoRandomBytes(22, 65536));
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "a damaged chunk: the whole object" : "the change only");
    newCase();
    Published p = serve("Data/pack.bsa", old, now, "gz");
    if (fallback) {
      test::TestStore::Fault f;
      f.flipFirst = true;
      f.onlyRanges = true;
      store.fault(test::objectStorePath(p.entry.SHA256), f);
    }
    std::mutex mu;
    std::vector<std::string> statuses;
    std::vector<std::pair<int64_t, int64_t>> download, check;
    u.Status = [&](std::string_view s) {
      std::lock_guard lock(mu);
      statuses.emplace_back(s);
    };
    u.Progress = [&](std::string_view phase, int64_t done, int64_t total) {
      std::lock_guard lock(mu);
      (phase == "download" ? download : check).emplace_back(done, total);
    };
    auto r = u.Run(ctx);
    u.Status = nullptr;
    u.Progress = nullptr;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(read("Data/pack.bsa") == now);

    const uint64_t sentBytes = sent(test::objectStorePath(p.entry.SHA256), p.object.size()) +
                               sent(test::objectStorePath(p.entry.Chunks[0].SHA256), p.index.size());
    EXPECT_THAT(statuses, testing::Contains("Поиск готовых частей в файлах игры: 1 файлов, 3.0 МБ"));
    ASSERT_FALSE(download.empty());
    for (auto [done, total] : download) EXPECT_LE(done, total);
    EXPECT_EQ(download.back().first, download.back().second);
    EXPECT_EQ(uint64_t(download.back().second), sentBytes);
    const int64_t planned = fallback ? download.back().second - int64_t(p.object.size()) : download.back().second;
    EXPECT_THAT(statuses, testing::Contains(format("Загрузка: 1 файлов, %.1f МБ", double(planned) / 1048576.0)));
    EXPECT_LT(planned, int64_t(p.object.size()) / 4);
    EXPECT_EQ(std::ranges::count_if(
                  statuses, [](const std::string& s) { return s.find("не собрать из частей") != std::string::npos; }),
              fallback ? 1 : 0);
    // The installed copy's bytes, as checking; the check of the installed tree reports under the same phase.
    EXPECT_THAT(check, testing::Contains(std::pair<int64_t, int64_t>(3 << 20, 3 << 20)));
  }
}

TEST_F(RebuildTest, ASeedThatChangesAfterItWasCutCostsOnlyItsChunk) {
  // The installed copy is cut, then changed where the new content keeps it: that chunk is fetched after all,
  // the rest still comes from the copy, and the file is right.
  const std::string old = mixed(31, 3 << 20);
  std::string now = old;
  now.replace(2500000, 65536, pseudoRandomBytes(32, 65536));
  newCase();
  Published p = serve("Data/pack.bsa", old, now, "raw");
  test::makeObjectFolders(u);
  const auto seeds = rebuildJob::seedsOf(u, p.entry, {});
  auto job = rebuildJob::plan(ctx, u, p.entry, seeds, nullptr, nullptr);
  ASSERT_TRUE(job && *job);
  const uint64_t planned = uint64_t((*job)->rangeBytes());
  std::string spoilt = old;
  spoilt[700000] ^= 1;
  test::writeFile(localPath(u.Root, "Data/pack.bsa"), spoilt);
  const size_t mark = store.requests().size();
  for (size_t r = 0; r < (*job)->ranges(); ++r) (*job)->fetchRange(ctx, nullptr, r);
  auto built = (*job)->assemble(ctx, nullptr);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(*built);
  EXPECT_TRUE(test::readFile(u.objectPath(p.entry.SHA256)) == now);
  EXPECT_EQ(wholeRequests(test::objectStorePath(p.entry.SHA256)), 0u);
  // One more request, for the chunk that changed: at most the largest chunk.
  uint64_t extra = 0;
  const auto all = store.requests();
  for (size_t i = mark; i < all.size(); ++i) {
    unsigned long long a = 0, b = 0;
    if (all[i].path == test::objectStorePath(p.entry.SHA256) &&
        std::sscanf(all[i].range.c_str(), "bytes=%llu-%llu", &a, &b) == 2)
      extra += b - a + 1;
  }
  EXPECT_GT(extra, planned);
  EXPECT_LE(extra, planned + (256 << 10));
}

}  // namespace
}  // namespace tarv
