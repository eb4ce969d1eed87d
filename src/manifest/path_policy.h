// The path policy: which manifest paths are refused, on every platform alike, and which are the player's own.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tarv {

// The player's own paths that no manifest may touch, lowercase; a trailing "/" covers a whole directory.
inline constexpr std::string_view protectedPaths[] = {"userdata/", ".tarv-update/", "mod/mp_session.yaml"};

// Checks one manifest path against the path policy: one rule for every platform, so a path that any of
// them would read as another name, a device or an invalid name is refused on all.
Result<> checkPath(std::string_view path);
// Whether the path reaches one of protectedPaths in any letter case (the form is not checked).
bool isPlayerPath(std::string_view path);

}  // namespace tarv
