// The full JSON reader: nlohmann's SAX parser driving our record sinks, with the edges where the JSON rules read
// text differently from nlohmann mended first. It decides every text the quick reader gives up on, and words
// the errors.
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_driver.h"
#include "base/json_scan.h"
#include "base/unicode.h"

namespace tarv::json {

using namespace detail;

namespace {

// Whether a number token is one that nlohmann reads as a double that overflows (its parser refuses those).
// The decimal magnitude decides; only in the band from 1e308 to 1e309 does the value itself.
bool overflowsDouble(std::string_view tok) {
  const size_t start = tok.starts_with('-') ? 1 : 0;
  size_t intEnd = tok.find_first_of(".eE", start);
  if (intEnd == std::string_view::npos) intEnd = tok.size();
  const size_t mantissaEnd = std::min(tok.find_first_of("eE", start), tok.size());
  // The number of digits before the point, counted from the first significant one (negative for 0.00x).
  int64_t magnitude;
  if (size_t first = tok.find_first_not_of('0', start); first < intEnd) {
    magnitude = int64_t(intEnd - first);
  } else if (intEnd < mantissaEnd && tok[intEnd] == '.') {
    const size_t frac = tok.find_first_not_of('0', intEnd + 1);
    if (frac >= mantissaEnd) return false;  // zero
    magnitude = -int64_t(frac - intEnd - 1);
  } else {
    return false;  // zero
  }
  if (mantissaEnd < tok.size()) {
    const bool minus = mantissaEnd + 1 < tok.size() && tok[mantissaEnd + 1] == '-';
    int64_t exp = 0;
    for (char c : tok.substr(mantissaEnd + 1))
      if (c >= '0' && c <= '9') exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t(1) << 40);
    magnitude += minus ? -exp : exp;
  }
  if (magnitude != 309) return magnitude > 309;
  return std::isinf(std::strtod(std::string(tok).c_str(), nullptr));
}

// U+FFFD, and a number that overflows a double is still a number (refused only where a value is wanted). Both
// rewrites keep every offset. Malformed text is left for the parser to report.
void mendLexicalEdges(std::string_view& text, std::string& copy, std::vector<std::string>& overflowed) {
  auto edit = [&](size_t at, std::string_view with) {
    if (copy.data() != text.data()) {
      copy.assign(text);
      text = copy;
    }
    copy.replace(at, with.size(), with);
  };
  auto escapeAt = [&](size_t i) {
    return text.size() >= i + 6 && text[i] == '\\' && text[i + 1] == 'u' ? hexValue(text.substr(i + 2, 4)) : -1;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i;; i += 2) {
        while (i < text.size() && text[i] != '"' && text[i] != '\\') ++i;
        if (i >= text.size()) return;  // unterminated: the parser reports it
        if (text[i] == '"') break;
        const int u = escapeAt(i);
        if (u < 0) continue;  // a one-letter escape (or a malformed one, for the parser)
        const int low = escapeAt(i + 6);
        const bool pair = u >= 0xD800 && u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF;
        if (!pair && u >= 0xD800 && u <= 0xDFFF) edit(i, "\\ufffd");
        i += pair ? 10 : 4;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = text.find_first_not_of("0123456789+-.eE", i);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view tok = text.substr(i, end - i);
      if (tok == kOverflowStandIn) {
        overflowed.emplace_back();
      } else if (tok.size() >= kOverflowStandIn.size() && overflowsDouble(tok)) {
        overflowed.emplace_back(tok);
        edit(i, std::string(kOverflowStandIn) + std::string(tok.size() - kOverflowStandIn.size(), ' '));
      }
      i = end;
    } else {
      ++i;
    }
  }
}

}  // namespace

Result<> parse(std::string_view text, Sink& root) {
  std::string fixed;
  if (!isValidUTF8(text)) {
    fixed.assign(text);
    sanitizeUTF8(fixed);
    text = fixed;
  }
  std::vector<std::string> overflowed;
  mendLexicalEdges(text, fixed, overflowed);
  // nlohmann skips a byte order mark; JSON as we read it has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(Error("недопустимый символ U+FEFF в начале JSON"));
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it;
  // JSON allows the byte nowhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return fail(Error("недопустимый символ U+0000 в JSON"));
  Driver d(root, overflowed);
  bool ok = nlohmann::json::sax_parse(text, &d, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return fail(Error(d.error.empty() ? std::string("ошибка разбора JSON") : d.error));
  return {};
}

}  // namespace tarv::json
