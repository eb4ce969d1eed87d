// The out-of-line part of the record sinks: a member name matched regardless of letter case.
#include "base/json.h"

#include "base/unicode.h"

namespace tarv::json {

bool sameKeyFolded(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

}  // namespace tarv::json
