// The message of a store whose lock another process holds.
#include "publish/store_lock.h"

namespace tarv::publish {

Error busyError(const Path& lockFile) {
  return errorf(
      "another tarv-publish works on this store: it holds the lock file %s; nothing was changed, try again "
      "when it has finished",
      pathUTF8(lockFile));
}

}  // namespace tarv::publish
