// The JSON readers driving our record sinks: a quick tokenizer of our own for the usual text, and nlohmann's SAX
// parser, with the rules' edges mended, for everything else and for the error messages.
#include "base/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/unicode.h"

namespace tarv::json {

bool sameKeyFolded(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

namespace {

// Freed sinks of up to kPooled bytes, in classes of 16 bytes, each list linked through its blocks' first word.
constexpr size_t kPoolClass = 16, kPooled = 64;

struct SinkPool {
  std::array<void*, kPooled / kPoolClass> free{};
  ~SinkPool() {
    for (void* head : free)
      while (head) ::operator delete(std::exchange(head, *static_cast<void**>(head)));
  }
};

thread_local SinkPool sinkPool;

}  // namespace

void* Sink::operator new(size_t size) {
  if (size > kPooled) return ::operator new(size);
  void*& head = sinkPool.free[(size - 1) / kPoolClass];
  if (!head) return ::operator new((size + kPoolClass - 1) / kPoolClass * kPoolClass);
  return std::exchange(head, *static_cast<void**>(head));
}

void Sink::operator delete(void* p, size_t size) {
  if (size > kPooled) return ::operator delete(p);
  void*& head = sinkPool.free[(size - 1) / kPoolClass];
  *static_cast<void**>(p) = std::exchange(head, p);
}

namespace {

// Accepts and drops any value: members that match no field.
class SkipSink final : public Sink {
 public:
  const char* type() const override { return "any"; }
  bool boolean(bool) override { return true; }
  bool integer(int64_t) override { return true; }
  bool string(std::string&) override { return true; }
  bool beginObject() override { return true; }
  bool beginArray() override { return true; }
};

SkipSink skip;

bool skipping(Sink* s) { return s == &skip; }

// Deeper nesting is refused before anything is trusted; no record of ours comes near it.
constexpr size_t kMaxDepth = 512;

// nlohmann refuses a number that overflows a double even where the value would be ignored; such a token is
// rewritten to this one (padded with blanks) before parsing, and its text is kept for error messages.
constexpr std::string_view kOverflowStandIn = "-0E-0";

class Driver {
 public:
  using json = nlohmann::json;
  // overflowed: for each token of the stand-in's text, in order, the number it replaced (empty: a real one).
  Driver(Sink& root, const std::vector<std::string>& overflowed) : root_(root), overflowed_(overflowed) {}

  std::string error;

  bool null() {
    Hold h = target();
    return h.sink->null() || mismatch("null", *h.sink);
  }
  bool boolean(bool b) {
    Hold h = target();
    return h.sink->boolean(b) || mismatch("bool", *h.sink);
  }
  bool number_integer(int64_t i) {
    Hold h = target();
    return h.sink->integer(i) || mismatch("number", *h.sink);
  }
  bool number_unsigned(uint64_t u) {
    Hold h = target();
    if (u > uint64_t(INT64_MAX)) {
      if (skipping(h.sink)) return true;
      return fail(format("число %d вне 64-битного диапазона", std::to_string(u)));
    }
    return h.sink->integer(int64_t(u)) || mismatch("number", *h.sink);
  }
  bool number_float(double, const std::string& text) {
    Hold h = target();
    std::string_view shown = text;
    if (text == kOverflowStandIn && standIns_ < overflowed_.size() && !overflowed_[standIns_++].empty())
      shown = overflowed_[standIns_ - 1];
    if (skipping(h.sink)) return true;
    return fail(format("число %s не целое или вне 64-битного диапазона", shown));
  }
  bool string(std::string& s) {
    Hold h = target();
    return h.sink->string(s) || mismatch("string", *h.sink);
  }
  bool binary(json::binary_t&) { return fail("двоичные данные в JSON"); }
  bool start_object(std::size_t) { return begin(false); }
  bool key(std::string& k) {
    if (skipDepth_ == 0) stack_.back().pending = stack_.back().sink->member(k);
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return begin(true); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    std::string_view what = ex.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    // The text quotes the token read so far, which in a cut-off string can be megabytes long.
    constexpr size_t kMaxQuoted = 200;
    if (auto p = what.find("last read: '"); p != std::string_view::npos) {
      size_t start = p + 12, end = what.rfind('\'');
      if (end != std::string_view::npos && end > start + kMaxQuoted) {
        size_t cut = start + kMaxQuoted;
        while (cut > start && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
        return fail(std::string(what.substr(0, cut)) + "…" + std::string(what.substr(end)));
      }
    }
    return fail(std::string(what));
  }

 private:
  struct Frame {
    Sink* sink;
    std::unique_ptr<Sink> owned;
    bool array;
    std::unique_ptr<Sink> pending;  // the sink of the member whose key came last
  };
  struct Hold {
    Sink* sink;
    std::unique_ptr<Sink> owned;
  };

  // A value being skipped is only counted, so that its nesting costs no memory.
  bool begin(bool array) {
    if (stack_.size() + skipDepth_ >= kMaxDepth) return fail(format("JSON вложен глубже %d уровней", kMaxDepth));
    Hold h = target();
    if (skipping(h.sink)) return ++skipDepth_, true;
    if (!(array ? h.sink->beginArray() : h.sink->beginObject())) return mismatch(array ? "array" : "object", *h.sink);
    stack_.push_back({h.sink, std::move(h.owned), array, nullptr});
    return true;
  }
  bool end() {
    if (skipDepth_ > 0)
      --skipDepth_;
    else
      stack_.pop_back();
    return true;
  }

  // The sink for the value that starts now.
  Hold target() {
    if (stack_.empty()) return {&root_, nullptr};
    if (skipDepth_ > 0) return {&skip, nullptr};
    Frame& f = stack_.back();
    std::unique_ptr<Sink> s = f.array ? f.sink->element() : std::move(f.pending);
    if (!s) return {&skip, nullptr};
    Sink* raw = s.get();
    return {raw, std::move(s)};
  }

  bool mismatch(const char* got, const Sink& want) {
    return fail(format("значение типа %s там, где ждали %s", got, want.type()));
  }
  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }

  Sink& root_;
  const std::vector<std::string>& overflowed_;
  size_t standIns_ = 0;
  std::vector<Frame> stack_;  // the values being filled; skipped values below them are only counted
  size_t skipDepth_ = 0;
};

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

int hexValue(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Mends, in a copy, what the JSON rules read differently from nlohmann: a surrogate escape without its pair is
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

// Eight bytes at a time: the top bit of each byte of w that equals c, below 0x20, or at least 0x80. Each mask is
// exact for its lowest set byte (a borrow only runs upward from a byte that is itself set), which is all that
// plainEnd uses.
constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80;
uint64_t bytesEqual(uint64_t w, char c) {
  const uint64_t v = w ^ (kOnes * static_cast<unsigned char>(c));
  return (v - kOnes) & ~v & kHigh;
}
uint64_t bytesControlOrHigh(uint64_t w) { return ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh); }

// The first byte from p on that Stops finds, looked for eight bytes at a time; the last few bytes are tested
// one by one, each repeated over a word.
template <uint64_t (*Stops)(uint64_t)>
const char* plainEnd(const char* p, const char* end) {
  for (uint64_t w; end - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    if (const uint64_t found = Stops(w)) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(found) / 8;
      break;
    }
  }
  while (p < end && !Stops(kOnes * static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Bytes that end a plain run inside a string: the closing quote, an escape, a control character (refused) and
// the start of a multibyte character (checked).
uint64_t readerStops(uint64_t w) { return bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesControlOrHigh(w); }

// The quick reader: a tokenizer of its own driving the same Driver. It takes text of the shapes our records
// have (integers without fraction or exponent, valid UTF-8, escapes other than lone surrogates) and gives the
// Driver exactly the calls nlohmann's parser gives for such text; on anything else (an error, a float, an
// overflowing integer, invalid UTF-8, a lone surrogate) it gives up, and the full reader decides.
class QuickReader {
 public:
  QuickReader(std::string_view text, Driver& d) : p_(text.data()), end_(text.data() + text.size()), d_(d) {}

  bool run() {
    std::vector<char> open;  // '{' or '[' of each value being read
    for (;;) {
      // A value starts here.
      blanks();
      if (p_ == end_) return false;
      bool filled = true;  // the value ended here (false: an array or object was opened)
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_++ == '{';
          if (!(object ? d_.start_object(size_t(-1)) : d_.start_array(size_t(-1)))) return false;
          blanks();
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            object ? d_.end_object() : d_.end_array();
          } else {
            open.push_back(object ? '{' : '[');
            if (object && !key()) return false;
            filled = false;
          }
          break;
        }
        case '"':
          if (!string() || !d_.string(buf_)) return false;
          break;
        case 't':
          if (!literal("true") || !d_.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !d_.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !d_.null()) return false;
          break;
        default:
          if (!number()) return false;
      }
      if (!filled) continue;
      // What follows a complete value: more members or elements, or the end of one or more containers.
      for (;;) {
        blanks();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const bool object = open.back() == '{';
        if (*p_ == ',') {
          ++p_;
          if (object && !key()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        object ? d_.end_object() : d_.end_array();
        open.pop_back();
      }
    }
  }

 private:
  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A member's name and its colon; the value follows.
  bool key() {
    blanks();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    d_.key(buf_);
    blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    const int v = hexValue(std::string_view(p_, 4));
    p_ += 4;
    return v;
  }

  // The string that starts at p_, decoded into buf_.
  bool string() {
    ++p_;
    buf_.clear();
    bool sized = false;
    for (;;) {
      const char* run = p_;
      p_ = plainEnd<readerStops>(p_, end_);
      buf_.append(run, p_);
      if (p_ == end_) return false;
      // A long string (an envelope's payload) gets its room at once, not by doubling: its text bounds it.
      if (!sized && buf_.size() >= kLongString) {
        sized = true;
        buf_.reserve(buf_.size() + rawLength());
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        auto [r, n] = decodeUTF8(std::string_view(p_, size_t(end_ - p_)));
        if (r == kInvalidRune) return false;
        buf_.append(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\' || end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          buf_ += e;
          break;
        case 'b':
          buf_ += '\b';
          break;
        case 'f':
          buf_ += '\f';
          break;
        case 'n':
          buf_ += '\n';
          break;
        case 'r':
          buf_ += '\r';
          break;
        case 't':
          buf_ += '\t';
          break;
        case 'u': {
          int u = hex4();
          if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
          char32_t r = char32_t(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            r = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
          }
          appendUTF8(buf_, r);
          break;
        }
        default:
          return false;
      }
    }
  }

  static constexpr size_t kLongString = 64 << 10;

  // The length of the rest of the string's text up to its closing quote (or to the end of the text).
  size_t rawLength() const {
    for (const char* q = p_;; ++q) {
      q = static_cast<const char*>(std::memchr(q, '"', size_t(end_ - q)));
      if (!q) return size_t(end_ - p_);
      size_t slashes = 0;
      while (q - slashes > p_ && q[-1 - std::ptrdiff_t(slashes)] == '\\') ++slashes;
      if (slashes % 2 == 0) return size_t(q - p_);
    }
  }

  // An integer in the 64-bit range; a fraction, an exponent or a larger number is left to the full reader.
  bool number() {
    const bool minus = *p_ == '-';
    if (minus) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        const auto d = uint64_t(*p_ - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
      }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    if (!minus) return d_.number_unsigned(v);
    if (v > uint64_t(INT64_MAX) + 1) return false;
    return d_.number_integer(v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v));
  }

  const char* p_;
  const char* end_;
  Driver& d_;
  std::string buf_;
};

}  // namespace

bool parseQuick(std::string_view text, Sink& root) {
  static const std::vector<std::string> noOverflows;
  Driver d(root, noOverflows);
  return QuickReader(text, d).run();
}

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
