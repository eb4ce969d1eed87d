/*
 * Builds flat names for files moved to trash.
 */
#include "update/state_dir.h"

#include "base/error.h"

namespace tarv::stateDir {

std::string trashName(int64_t stamp, bool stale, size_t i, const Path& target) {
  // The index keeps equal base names apart: 7-s2-a.pak, 7-s3-a.pak.
  return format("%d-%s%d-%s", stamp ? stamp : nowNs(), stale ? "s" : "", int64_t(i), pathUTF8(target.filename()));
}

}  // namespace tarv::stateDir
