// The lock's errors, the same on every system.
#include "platform/probes.h"

namespace tarv {

const Error errLockBusy = Error::sentinel("обновление уже идёт в другом окне");

Error lockFileError(const Path& lockFile, std::string_view systemText) {
  // Windows ends its texts with a full stop, which would end the sentence before the advice.
  while (systemText.ends_with('.') || systemText.ends_with(' ')) systemText.remove_suffix(1);
  return errorf("не открыть файл блокировки в каталоге %s: %s — каталог игры должен быть доступен для записи",
                pathUTF8(lockFile.parent_path()), systemText);
}

}  // namespace tarv
