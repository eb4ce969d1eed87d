// The instance lock of a game directory and the test whether the game's engine is running.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace tarv {

// Holds the lock file open exclusively; the returned operation releases it. errLockBusy when another updater holds
// it; lockFileError when the file cannot be opened at all.
Result<std::function<void()>> lockDir(const Path& lockFile);
extern const Error errLockBusy;
// The lock file cannot be created or opened (no right to write, a read-only medium, a directory in its place):
// names its directory and the system's text.
Error lockFileError(const Path& lockFile, std::string_view systemText);
// Empty when the engine executable is not in use, else its name ("engine\openmw.exe").
std::string gameRunning(const Path& root);

}  // namespace tarv
