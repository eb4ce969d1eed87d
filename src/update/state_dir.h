// The state directory of a game and every name the updater gives to what it keeps there and beside the game's
// files: the one place these names are spelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace tarv::stateDir {

// Under the game root.
inline constexpr std::string_view kDir = ".tarv-update";

// Files of the state directory.
inline constexpr std::string_view kConfig = "config.json";        // the player's settings
inline constexpr std::string_view kEnvelope = "envelope";         // the signed manifest as last served
inline constexpr std::string_view kInstalled = "installed.json";  // the manifest of the installed build
inline constexpr std::string_view kHashes = "hashes.json";        // the hash cache
inline constexpr std::string_view kState = "state.json";          // the highest build ever installed
inline constexpr std::string_view kSwaps = "swaps.json";          // the journal of an install under way
inline constexpr std::string_view kPending = "pending.json";      // stale files that could not be moved yet

// Directories of the state directory.
inline constexpr std::string_view kObjects = "objects";  // verified content waiting for the install
inline constexpr std::string_view kTrash = "trash";      // what an install replaced or removed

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
