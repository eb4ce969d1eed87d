// The JSON writer's out-of-line parts: integers and strings, escaped as the rules ask.
#include <charconv>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/unicode.h"

namespace tarv::json {

using namespace detail;

namespace {

// For each ASCII byte, the escape it is written with; empty for a byte written as itself.
struct EscapeTable {
  char text[128][7] = {};
  constexpr EscapeTable() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 128; ++c) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') continue;
      const char* named = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                          : c == '\b' ? "\\b"
                          : c == '\f' ? "\\f"
                                      : nullptr;
      if (named) {
        for (int i = 0; named[i]; ++i) text[c][i] = named[i];
      } else {
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        for (int i = 0; i < 6; ++i) text[c][i] = u[i];
      }
    }
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

void Writer::integer(int64_t i) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

namespace {

// The bytes that are not written as themselves (those kEscapes has an escape for), or that start a character to
// look at.
uint64_t writerStops(uint64_t w) {
  return bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesEqual(w, '<') | bytesEqual(w, '>') | bytesEqual(w, '&') |
         bytesControlOrHigh(w);
}

}  // namespace

void Writer::string(std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  const char* const end = s.data() + s.size();
  for (size_t i = 0; i < s.size();) {
    i = size_t(plainEnd<writerStops>(s.data() + i, end) - s.data());
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* esc = kEscapes.text[c]; esc[0]) {
        flush(i);
        out += esc;
        start = i + 1;
      }
      ++i;
      continue;
    }
    auto [r, n] = decodeUTF8(s.substr(i));
    if (r == kInvalidRune || r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == kInvalidRune ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

}  // namespace tarv::json
