// The state directory of a game: every name the updater gives to what it keeps there and beside the game's files
// (the one place these names are spelled), and the records it keeps there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace tarv::stateDir {

// Under the game root.
inline constexpr std::string_view kDir = ".tarv-update";

// Files of the state directory.
inline constexpr std::string_view kConfig = "config.json";        // the player's settings
inline constexpr std::string_view kEnvelope = "envelope";         // the signed manifest as last served
inline constexpr std::string_view kTimestamp = "timestamp";       // the store's timestamp object as last served
inline constexpr std::string_view kInstalled = "installed.json";  // the manifest of the installed build
inline constexpr std::string_view kHashes = "hashes.json";        // the hash cache
inline constexpr std::string_view kState = "state.json";          // the highest build, the latest signed time
inline constexpr std::string_view kSwaps = "swaps.json";          // the journal of an install under way
inline constexpr std::string_view kPending = "pending.json";      // stale files that could not be moved yet
inline constexpr std::string_view kKeys = "keys.json";            // the key statements accepted, as signed

// Directories of the state directory.
// Verified content waiting for the install, each object in a folder named by the first two digits of its digest:
// 256 small folders, where workers creating and renaming objects side by side wait less on each other than on
// one folder of every object (the store keeps them alike).
inline constexpr std::string_view kObjects = "objects";
inline constexpr std::string_view kTrash = "trash";  // what an install replaced or removed

// Beside a game file while the install swaps it: the new content, and the old one when the trash is on another
// volume.
inline constexpr std::string_view kStaged = ".tarvnew";
inline constexpr std::string_view kReplaced = ".tarvold";

// Beside an object while it is made: the stored bytes as they arrive, a gz object's decoded content, a
// rebuild's output, and an interrupted rebuild's output kept as the next one's seed.
inline constexpr std::string_view kPartial = ".part";
inline constexpr std::string_view kDecoding = ".tmp";
inline constexpr std::string_view kRebuild = ".rebuild";
inline constexpr std::string_view kRebuildSeed = ".rebuild.seed";

// target with one of the suffixes above.
inline Path withSuffix(const Path& target, std::string_view suffix) { return Path(target).concat(suffix); }

// The trash name of what an install replaces (the i-th changed entry) or removes (the i-th stale path, its
// index marked "s"): the stamp (the time now when it is 0), the index and the target's base name. An undo finds
// a file by the same name again.
std::string trashName(int64_t stamp, bool stale, size_t i, const Path& target);

}  // namespace tarv::stateDir

namespace tarv {

// Stored as state.json.
struct state {
  int64_t MaxBuild = 0;
  // The latest signed time seen in a verified manifest or timestamp object (UTC, as they write it): "now" is
  // never earlier, so a clock set back cannot make an expired build current again.
  std::string Seen = {};
};

template <class V, class R>
requires SameRecord<R, state>
void jsonFields(R& s, V&& f) {
  f("maxBuild", s.MaxBuild);
  f("seen", s.Seen, omitEmpty);
}

// The envelope of the last verified manifest fetch (and in the same form the timestamp object), kept as "envelope" in
// the state directory so that the next run can ask the store whether it changed: the address asked, the store's
// validators and the envelope's bytes exactly as they arrived.
struct storedEnvelope {
  std::string URL;
  std::string ETag;
  std::string LastModified;
  std::string Body;

  bool operator==(const storedEnvelope&) const = default;
};

// The file's text: one line of JSON (address, validators, size of the body), then the body.
std::string encodeStoredEnvelope(const storedEnvelope& s);
// Fails on anything but a whole file of that form, so that a torn or foreign file counts as no validators.
Result<storedEnvelope> decodeStoredEnvelope(std::string text);

// What stood at a path of the install when it began, as the swap journal records it. Its text lives in the
// journal's arena.
struct swapTarget {
  Text Path;
  Text SHA;           // a changed entry's: the content that the install puts there
  int64_t Size = -1;  // -1: nothing stood there
  int64_t MTime = 0;
  bool Dir = false;

  bool operator==(const swapTarget&) const = default;
};

template <class V, class R>
requires SameRecord<R, swapTarget>
void jsonFields(R& t, V&& f) {
  f("p", t.Path);
  f("sha", t.SHA, omitEmpty);
  f("z", t.Size);
  f("t", t.MTime);
  f("d", t.Dir);
}

// Stored as swaps.json from before the first file of an install moves until the install is recorded or undone:
// the stamp of its trash names, the manifest it installs and what stood at every path it replaces (changed,
// trash index i), adds (changed, nothing there) or removes (stale, trash index "s" i), and the directories it
// creates. It alone tells whether the game is one build.
struct swapJournal {
  int64_t Stamp = 0;
  // SHA-256 of installed.json's text once the install is recorded; the kept envelope holds that manifest.
  std::string Manifest;
  bool Mixed = false;
  std::vector<swapTarget> Changed;
  std::vector<swapTarget> Stale;
  std::vector<std::string> Dirs;
  // The targets' text: the installed manifest's arena while the install runs, the file's text when read back.
  std::shared_ptr<TextArena> text;

  TextArena& textArena() {
    if (!text) text = std::make_shared<TextArena>();
    return *text;
  }
};

template <class V, class R>
requires SameRecord<R, swapJournal>
void jsonFields(R& j, V&& f) {
  f("stamp", j.Stamp);
  f("manifest", j.Manifest);
  f("mixed", j.Mixed);
  f("changed", j.Changed);
  f("stale", j.Stale);
  f("dirs", j.Dirs);
}

}  // namespace tarv
