// The run against a store's timestamp object: which requests it costs, which builds it lets through, and the
// latest signed time it keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using test::TestStore;
using ::testing::StartsWith;

constexpr int64_t kHour = 3600, kDay = 24 * kHour;
// Every signing, expiry and clock time in these tests is an offset from this instant, so kT - kDay
// prints as 2026-12-17T22:00:00Z in the expected messages and state.
constexpr int64_t kT = 1797631200;  // 2026-12-18T22:00:00Z

// A store, a game root and an updater whose clock the test sets.
struct World {
  test::TempDir tmp;
  TestStore store;
  // Declared before u, so it is destroyed after u, which is wired up with a raw pointer to it.
  std::unique_ptr<HttpClient> client = newHttpClient();
  Updater u;
  int64_t clock = kT;
  size_t seenRequests = 0;
  World() {
    u.Root = tmp.path() / "game";
    test::pointAt(u, store, client.get());
    // The lambda holds this World's address: a copied or moved World would leave its updater
    // reading the clock of the old one.
    u.clock = [this] { return clock; };
  }
  // Publishes a build; with a validity it is signed at `signedAt` and its timestamp object goes beside it.
  std::string publish(int64_t build, std::optional<int64_t> signedAt = std::nullopt, int64_t valid = 7 * kDay,
                      bool withTimestamp = true) {
    test::BuildOptions opt;
    opt.build = build;
    if (signedAt) {
      opt.signedAt = formatUTC(*signedAt);
      opt.expires = formatUTC(*signedAt + valid);
      // The manifest itself declares whether a timestamp object accompanies it, so a store that
      // has lost the object can be told from one that has none.
      opt.timestamp = withTimestamp;
    }
    const Manifest m = test::publish(store, files(build), opt);
    const std::string body = test::signedEnvelope(m);
    // Without a timestamp nothing is removed: an object put by an earlier publish stays in the
    // store.
    if (signedAt && withTimestamp) stamp(body, build, *signedAt, valid);
    return body;
  }
  // Replaces the timestamp object and leaves the manifest alone, so a test can refresh a build's
  // validity or name a manifest other than the one served.
  void stamp(const std::string& manifestBody, int64_t build, int64_t signedAt, int64_t valid) {
    store.put(test::timestampStorePath(),
              test::signedTimestamp(manifestBody, build, formatUTC(signedAt), formatUTC(signedAt + valid)));
  }
  static std::vector<StoreFile> files(int64_t build) {
    // The text of a.txt changes with the build number, which lets a test read from the game
    // directory which build is installed.
    return {{"Data/a.txt", "build " + std::to_string(build)}, {"engine/openmw.exe", "MZ", true}};
  }
  // The channel requests since the last call, as "path status-class": "T" timestamp, "M" manifest, with "?" when
  // validators were sent.
  std::vector<std::string> channelRequests() {
    std::vector<std::string> out;
    auto reqs = store.requests();
    for (size_t i = seenRequests; i < reqs.size(); ++i) {
      const auto& r = reqs[i];
      std::string what = r.path == test::timestampStorePath() ? "T" : r.path == test::manifestStorePath() ? "M" : "";
      // Requests for other paths, such as file objects, are left out of the result but still
      // counted as seen below.
      if (what.empty()) continue;
      if (r.headers.contains("if-none-match")) what += "?";
      out.push_back(what);
    }
    seenRequests = reqs.size();
    return out;
  }
  state stateFile() const {
    state st;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // after a failed read the test goes on with whatever st holds.
    EXPECT_TRUE(readJSON(u.dir({stateDir::kState}), st));
    return st;
  }
};

TEST(TimestampRun, WhatTheStoreServesDecidesTheBuild) {
  const char kStale[] = "подписанная сборка на складе обновлений устарела: ";
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    // A lone "T" means the run ended at the timestamp and never asked for the manifest.
    std::vector<std::string> requests;
    std::string error;  // empty: build 1 installed
    bool stale = false;
  } cases[] = {
      {"a store without timestamp objects: as before", [](World& w) { w.publish(1); }, {"T", "M"}, ""},
      {"a current timestamp naming the manifest", [](World& w) { w.publish(1, kT - kDay); }, {"T", "M"}, ""},
      {"an expired timestamp",
       [](World& w) { w.publish(1, kT - 8 * kDay); },
       {"T", "M"},
       std::string(kStale) + "срок её подписи истёк 2026-12-17T22:00:00Z — склад не обновляется или подменён",
       true},
      {"the manifest's own expiry passed, its timestamp refreshed: the timestamp governs",
       [](World& w) {
         // Signed 30 days back for 7 days, the manifest ran out 23 days before the clock; the
         // timestamp put next runs from kT - 1 day to kT + 6 days and carries the build.
         const std::string body = w.publish(1, kT - 30 * kDay);
         w.stamp(body, 1, kT - kDay, 7 * kDay);
       },
       {"T", "M"},
       ""},
      {"the manifest's own expiry passed, no timestamp object",
       [](World& w) { w.publish(1, kT - 30 * kDay, 7 * kDay, false); },
       {"T", "M"},
       std::string(kStale) + "срок её подписи истёк 2026-11-25T22:00:00Z — склад не обновляется или подменён",
       true},
      {"the manifest declares a timestamp object that the store does not serve",
       [](World& w) {
         w.publish(1, kT - kDay);
         w.store.remove(test::timestampStorePath());
       },
       {"T", "M"},
       std::string(kStale) + "манифест обещает метку времени, а склад её не отдаёт",
       true},
      {"a timestamp naming another manifest",
       [](World& w) {
         const std::string other = w.publish(2, kT - kDay);
         // Published last, build 1 is the manifest served, while the timestamp names build 2.
         w.publish(1, kT - kDay, 7 * kDay, false);
         w.stamp(other, 2, kT - kDay, 7 * kDay);
       },
       {"T", "M"},
       std::string(kStale) + "метка времени склада называет сборку 2, а склад отдал другой манифест (сборку 1)",
       true},
      {"a damaged timestamp",
       [](World& w) {
         w.publish(1, kT - kDay);
         w.store.put(test::timestampStorePath(), "{\"payload\":\"{}\",\"sig\":\"\"}");
       },
       {"T"},
       "метка времени склада обновлений не годится: у манифеста нет подписи"},
      {"a timestamp that the store fails to serve: offline",
       [](World& w) {
         w.publish(1, kT - kDay);
         TestStore::Fault f;
         // A server error is not taken for an absent object: the run reports being offline instead
         // of going on to the manifest, as it does when the object is missing.
         f.status = 503;
         w.store.fault(test::timestampStorePath(), f);
       },
       {"T"},
       "нет связи с сервером обновлений: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World per case starts with no saved state, so no validators are sent and no earlier
    // signed time counts.
    World w;
    c.setup(w);
    auto m = w.u.Run(Context());
    EXPECT_EQ(w.channelRequests(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Build, 1);
      EXPECT_EQ(w.tmp.read("game/Data/a.txt"), "build 1");
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message(), StartsWith(c.error));
    EXPECT_EQ(m.error().is(errStaleStore), c.stale);
    EXPECT_EQ(m.error().is(errOffline), c.error.starts_with("нет связи"));
    // A refused run must leave neither game files nor a record of an installed build.
    EXPECT_FALSE(w.tmp.exists("game/Data/a.txt"));
    EXPECT_FALSE(w.tmp.exists("game/.tarv-update/installed.json"));
  }
}

// Run after run: an unchanged store costs one conditional request, a refresh no manifest, a new build both; the
// latest signed time is kept, and a replayed old timestamp with the clock set back is refused.
TEST(TimestampRun, RequestsAndTheSignedTimeKept) {
  // One World serves all the steps, so their order matters: each starts from the store, saved
  // state, clock and Verify flag left by the one before.
  World w;
  // The signed body is kept because later steps stamp build 1 again, once as a refresh and once as
  // a replay.
  const std::string build1 = w.publish(1, kT - kDay);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> requests;
    int64_t build;  // 0: refused as out of date
    std::string seen;
  } steps[] = {
      {"fresh install", [] {}, {"T", "M"}, 1, "2026-12-17T22:00:00Z"},
      {"unchanged: one conditional request", [] {}, {"T?"}, 1, "2026-12-17T22:00:00Z"},
      {"refreshed: the new timestamp, no manifest",
       [&] { w.stamp(build1, 1, kT, 7 * kDay); },
       {"T?"},
       1,
       "2026-12-18T22:00:00Z"},
      {"-verify: both asked for plainly", [&] { w.u.Verify = true; }, {"T", "M"}, 1, "2026-12-18T22:00:00Z"},
      {"a new build: the timestamp, then the manifest",
       [&] {
         // Verify stays set on the updater until cleared; left on, this step would send no
         // validators.
         w.u.Verify = false;
         w.clock = kT + kDay;
         w.publish(2, kT + kDay);
       },
       {"T?", "M?"},
       2,
       "2026-12-19T22:00:00Z"},
      {"the old timestamp replayed with the clock set back: the time seen counts",
       [&] {
         w.clock = kT - kDay;
         // Signed at kT - 2 days for 25 hours, this timestamp expires at 2026-12-17T23:00:00Z. The
         // clock set back reads 22:00 that day, an hour before expiry, but the signed time already
         // seen, 2026-12-19T22:00:00Z, is well past it.
         w.stamp(build1, 1, kT - 2 * kDay, kDay + kHour);
       },
       {"T?", "M?"},
       0,
       "2026-12-19T22:00:00Z"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    auto m = w.u.Run(Context());
    EXPECT_EQ(w.channelRequests(), s.requests);
    if (s.build) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Build, s.build);
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().is(errStaleStore)) << m.error().message();
      // The refusal leaves the installed build 2 in place.
      EXPECT_EQ(w.tmp.read("game/Data/a.txt"), "build 2");
    }
    EXPECT_EQ(w.stateFile().Seen, s.seen);
    // The highest build accepted so far: 1 for the steps expecting build 1, since 2 - 1 = 1, and 2
    // both for the new build and for the refused replay, where s.build is 0 and nothing is
    // subtracted.
    EXPECT_EQ(w.stateFile().MaxBuild, 2 - (s.build == 1));
  }
}

}  // namespace
}  // namespace tarv
