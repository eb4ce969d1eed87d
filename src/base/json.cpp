// The JSON tokenizer (nlohmann's SAX parser) driving our record sinks.
#include "base/json.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarv::json {

bool sameKeyFolded(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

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

class Driver {
 public:
  using json = nlohmann::json;
  explicit Driver(Sink& root) : root_(root) {}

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
    if (skipping(h.sink)) return true;
    return fail(format("число %s не целое или вне 64-битного диапазона", text));
  }
  bool string(std::string& s) {
    Hold h = target();
    return h.sink->string(s) || mismatch("string", *h.sink);
  }
  bool binary(json::binary_t&) { return fail("двоичные данные в JSON"); }
  bool start_object(std::size_t) {
    Hold h = target();
    if (!h.sink->beginObject()) return mismatch("object", *h.sink);
    stack_.push_back({h.sink, std::move(h.owned), false, nullptr});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    f.pending = skipping(f.sink) ? nullptr : f.sink->member(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Hold h = target();
    if (!h.sink->beginArray()) return mismatch("array", *h.sink);
    stack_.push_back({h.sink, std::move(h.owned), true, nullptr});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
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

  // The sink for the value that starts now.
  Hold target() {
    if (stack_.empty()) return {&root_, nullptr};
    Frame& f = stack_.back();
    if (skipping(f.sink)) return {&skip, nullptr};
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
  std::vector<Frame> stack_;
};

}  // namespace

Status parse(std::string_view text, Sink& root) {
  std::string fixed;
  if (!isValidUTF8(text)) {
    fixed.assign(text);
    sanitizeUTF8(fixed);
    text = fixed;
  }
  // nlohmann skips a byte order mark; JSON as we read it has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(Error("недопустимый символ U+FEFF в начале JSON"));
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it;
  // JSON allows the byte nowhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return fail(Error("недопустимый символ U+0000 в JSON"));
  Driver d(root);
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

void Writer::string(std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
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
