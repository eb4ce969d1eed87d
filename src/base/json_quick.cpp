// The quick JSON reader: a tokenizer of our own for the text our records are usually written as, driving the
// same Driver as the full reader.
#include <cstring>

#include "base/json.h"
#include "base/json_driver.h"
#include "base/json_scan.h"
#include "base/unicode.h"

namespace tarv::json {

using namespace detail;

namespace {

// Bytes that end a plain run inside a string: the closing quote, an escape, a control character (refused) and
// the start of a multibyte character (checked).
uint64_t readerStops(uint64_t w) { return bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesControlOrHigh(w); }

// The quick reader: a tokenizer of its own driving the same Driver. It takes text of the shapes our records
// have (integers without fraction or exponent, valid UTF-8, escapes other than lone surrogates) and gives the
// Driver exactly the calls nlohmann's parser gives for such text; on anything else (an error, a float, an
// overflowing integer, invalid UTF-8, a lone surrogate) it gives up, and the full reader decides.
//
// In place (given the text writable), a string with escapes is decoded over its own text, which decoding never
// lengthens, and handed to the Driver as a slice like a plain one: no copy of a long string is made.
class QuickReader {
 public:
  QuickReader(std::string_view text, Driver& d) : p_(text.data()), end_(text.data() + text.size()), d_(d) {}
  QuickReader(std::span<char> text, Driver& d) : QuickReader(std::string_view(text.data(), text.size()), d) {
    writable_ = text.data();
  }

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
          if (!string() || !(plain_ ? d_.slice(text_) : d_.string(buf_))) return false;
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
    d_.key(plain_ ? text_ : std::string_view(buf_));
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

  // Decoded characters of the string being read: into buf_, or in place at out_.
  void put(const char* s, size_t n) {
    if (out_) {
      std::memmove(out_, s, n);
      out_ += n;
    } else {
      buf_.append(s, n);
    }
  }
  void put(char c) { put(&c, 1); }

  // The string that starts at p_: text_, the slice of the text between its quotes, when it holds no escape
  // or was decoded in place (plain_), else decoded into buf_.
  bool string() {
    const char* start = ++p_;
    plain_ = true;
    out_ = nullptr;
    bool sized = false;
    for (;;) {
      const char* run = p_;
      p_ = plainEnd<readerStops>(p_, end_);
      if (!plain_) put(run, size_t(p_ - run));
      if (p_ == end_) return false;
      // A long string (an envelope's payload) gets its room at once, not by doubling: its text bounds it.
      if (!plain_ && !out_ && !sized && buf_.size() >= kLongString) {
        sized = true;
        buf_.reserve(buf_.size() + rawLength());
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out_) {
          text_ = std::string_view(start, size_t(out_ - writable(start)));
          plain_ = true;
        } else if (plain_) {
          text_ = std::string_view(start, size_t(p_ - start));
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        auto [r, n] = decodeUTF8(std::string_view(p_, size_t(end_ - p_)));
        if (r == kInvalidRune) return false;
        if (!plain_) put(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\' || end_ - p_ < 2) return false;
      if (plain_) {
        plain_ = false;
        if (writable_)
          out_ = writable(p_);
        else
          buf_.assign(start, p_);
      }
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          put(e);
          break;
        case 'b':
          put('\b');
          break;
        case 'f':
          put('\f');
          break;
        case 'n':
          put('\n');
          break;
        case 'r':
          put('\r');
          break;
        case 't':
          put('\t');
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
          char utf8[4];
          put(utf8, encodeUTF8(r, utf8));
          break;
        }
        default:
          return false;
      }
    }
  }

  static constexpr size_t kLongString = 64 << 10;

  // The writable byte of the text at p.
  char* writable(const char* p) const { return writable_ + (p - text0_); }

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
  const char* text0_ = p_;
  char* writable_ = nullptr;
  char* out_ = nullptr;
  Driver& d_;
  std::string buf_;
  std::string_view text_;
  bool plain_ = true;
};

}  // namespace

bool parseQuick(std::string_view text, Sink& root) {
  static const std::vector<std::string> noOverflows;
  Driver d(root, noOverflows);
  return QuickReader(text, d).run();
}

bool parseQuickInPlace(std::span<char> text, Sink& root) {
  static const std::vector<std::string> noOverflows;
  Driver d(root, noOverflows);
  return QuickReader(text, d).run();
}

}  // namespace tarv::json
