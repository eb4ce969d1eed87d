// The lock's errors, the same on every system.
#include "platform/probes.h"

namespace tarv {

const Error errLockBusy = Error::sentinel("обновление уже идёт в другом окне");

Error lockFileError(const Path& lockFile, std::string_view systemText) {
  return errorf("не открыть файл блокировки в каталоге %s: %s — каталог игры должен быть доступен для записи",
                pathUTF8(lockFile.parent_path()), systemText);
}

}  // namespace tarv
