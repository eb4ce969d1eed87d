// JSON reading and writing of our records under the system's rules.
//
// Reading: a member name that matches no field exactly is matched regardless of
// letter case; the last of repeated members wins; unknown members are ignored;
// missing members and null leave the value as it was (null empties a list or map);
// invalid UTF-8 reads as U+FFFD; integers must be JSON integers in the 64-bit range;
// only white space may follow the top-level value. Any error leaves the target untouched.
// Writing: compact, record members in field order, map members sorted, and
// "<", ">", "&", U+2028, U+2029 escaped.
//
// A record describes itself with a function found by argument-dependent lookup:
//   template <class V, class R> requires SameRecord<R, FileEntry>
//   void jsonFields(R& r, V&& f) { f("p", r.Path); f("x", r.Exec, omitEmpty); ... }
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace tarv {

template <class R, class T>
concept SameRecord = std::same_as<std::remove_const_t<R>, T>;

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

namespace json {

// Receives one JSON value while reading; a false return is a type mismatch.
class Sink {
 public:
  virtual ~Sink() = default;
  // A sink lives for one value, so a large document makes and drops them by the hundred thousand: small ones
  // come from a per-thread list of freed blocks instead of the heap.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  virtual const char* type() const = 0;
  virtual bool null() { return true; }
  virtual bool boolean(bool) { return false; }
  virtual bool integer(int64_t) { return false; }
  virtual bool string(std::string&) { return false; }
  // A string that stands unescaped in the text being parsed, handed over as a view of it.
  virtual bool slice(std::string_view s) {
    std::string copy(s);
    return string(copy);
  }
  virtual bool beginObject() { return false; }
  // The sink for a member's value; nullptr skips the member.
  virtual std::unique_ptr<Sink> member(std::string_view) { return nullptr; }
  virtual bool beginArray() { return false; }
  virtual std::unique_ptr<Sink> element() { return nullptr; }
};

// Parses text into the sink. Errors carry the decoder's own text.
Result<> parse(std::string_view text, Sink& root);
// Parses the text that our records are usually written as (integers only, valid UTF-8, no lone surrogate escape)
// into the sink exactly as parse does, several times faster. On any other text it stops and returns false with
// the sink partly filled: parse then decides, on a fresh sink.
bool parseQuick(std::string_view text, Sink& root);
// The same, decoding each string with escapes over its own text and handing it on as a slice of it, so that a
// long string (an envelope's payload) is never copied. On false the text is left partly overwritten: parse must
// then be given the text as it was.
bool parseQuickInPlace(std::span<char> text, Sink& root);

// The sink that reads a value into v. Text values go to arena (a record with an arena of its own, such as a
// manifest, gives its members that one instead); without one they are a type mismatch.
template <class T>
std::unique_ptr<Sink> sinkFor(T& v, TextArena* arena = nullptr);

// A record that keeps its text values in an arena of its own.
template <class T>
concept HasTextArena = requires(T& v) {
  { v.textArena() } -> std::same_as<TextArena&>;
};

template <class T>
struct Kind {
  static constexpr bool vector = false, nullableVector = false, map = false;
};
template <class T>
struct Kind<std::vector<T>> {
  static constexpr bool vector = true, nullableVector = false, map = false;
  using Elem = T;
};
template <class T>
struct Kind<std::optional<std::vector<T>>> {
  static constexpr bool vector = false, nullableVector = true, map = false;
  using Elem = T;
};
template <class T>
struct Kind<std::map<std::string, T>> {
  static constexpr bool vector = false, nullableVector = false, map = true;
  using Elem = T;
};

class IntSink final : public Sink {
 public:
  explicit IntSink(int64_t& v) : v_(v) {}
  const char* type() const override { return "int64"; }
  bool integer(int64_t i) override { return v_ = i, true; }

 private:
  int64_t& v_;
};

class BoolSink final : public Sink {
 public:
  explicit BoolSink(bool& v) : v_(v) {}
  const char* type() const override { return "bool"; }
  bool boolean(bool b) override { return v_ = b, true; }

 private:
  bool& v_;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& v) : v_(v) {}
  const char* type() const override { return "string"; }
  bool string(std::string& s) override {
    // A long text (an envelope's payload) is taken over; a short one is copied, which leaves the tokenizer
    // its buffer instead of making it grow a new one for the next string.
    constexpr size_t kTakeOver = 4096;
    if (s.size() >= kTakeOver)
      v_ = std::move(s);
    else
      v_.assign(s);
    return true;
  }
  bool slice(std::string_view s) override { return v_.assign(s), true; }

 private:
  std::string& v_;
};

// A SHA-256 digest written as hex; a string that is not 64 lowercase hex digits reads as the zero digest, which
// no content has, so that one bad record does not spoil a whole list.
class DigestSink final : public Sink {
 public:
  explicit DigestSink(Digest& v) : v_(v) {}
  const char* type() const override { return "string"; }
  bool string(std::string& s) override { return slice(s); }
  bool slice(std::string_view s) override { return v_ = Digest::fromHex(s).value_or(Digest{}), true; }

 private:
  Digest& v_;
};

// A string kept in an arena: a slice of a text the arena took over is viewed where it stands.
class TextSink final : public Sink {
 public:
  TextSink(Text& v, TextArena* arena) : v_(v), arena_(arena) {}
  const char* type() const override { return "string"; }
  bool string(std::string& s) override { return arena_ && (v_ = arena_->keep(s), true); }
  bool slice(std::string_view s) override { return arena_ && (v_ = arena_->view(s), true); }

 private:
  Text& v_;
  TextArena* arena_;
};

template <class T>
class VectorSink final : public Sink {
 public:
  VectorSink(std::vector<T>& v, TextArena* arena) : v_(v), arena_(arena) {}
  const char* type() const override { return "array"; }
  bool null() override { return v_.clear(), true; }
  bool beginArray() override { return v_.clear(), true; }
  std::unique_ptr<Sink> element() override { return sinkFor(v_.emplace_back(), arena_); }

 private:
  std::vector<T>& v_;
  TextArena* arena_;
};

// A list that remembers whether it was null, written back as null.
template <class T>
class NullableVectorSink final : public Sink {
 public:
  NullableVectorSink(std::optional<std::vector<T>>& v, TextArena* arena) : v_(v), arena_(arena) {}
  const char* type() const override { return "array"; }
  bool null() override { return v_.reset(), true; }
  // A list made ready beforehand keeps the room reserved in it.
  bool beginArray() override { return v_ ? v_->clear() : void(v_.emplace()), true; }
  std::unique_ptr<Sink> element() override { return sinkFor(v_->emplace_back(), arena_); }

 private:
  std::optional<std::vector<T>>& v_;
  TextArena* arena_;
};

template <class T>
class MapSink final : public Sink {
 public:
  MapSink(std::map<std::string, T>& v, TextArena* arena) : v_(v), arena_(arena) {}
  const char* type() const override { return "object"; }
  bool null() override { return v_.clear(), true; }
  bool beginObject() override { return true; }
  std::unique_ptr<Sink> member(std::string_view key) override {
    // Maps we wrote come sorted, so the place to try first is the end. A repeated key starts its element
    // afresh: the last value wins whole, it does not merge into the earlier one.
    auto it = v_.try_emplace(v_.end(), std::string(key));
    it->second = T{};
    return sinkFor(it->second, arena_);
  }

 private:
  std::map<std::string, T>& v_;
  TextArena* arena_;
};

bool sameKeyFolded(std::string_view a, std::string_view b);

template <class T>
class RecordSink final : public Sink {
 public:
  RecordSink(T& v, TextArena* arena) : v_(v), arena_(arena) {
    if constexpr (HasTextArena<T>) arena_ = &v.textArena();
  }
  const char* type() const override { return "object"; }
  bool beginObject() override { return true; }
  std::unique_ptr<Sink> member(std::string_view key) override {
    std::unique_ptr<Sink> found;
    jsonFields(v_, [&](std::string_view k, auto& m, auto...) {
      if (!found && k == key) found = sinkFor(m, arena_);
    });
    if (!found)
      jsonFields(v_, [&](std::string_view k, auto& m, auto...) {
        if (!found && sameKeyFolded(k, key)) found = sinkFor(m, arena_);
      });
    return found;
  }

 private:
  T& v_;
  TextArena* arena_;
};

// Reads one value into a T of its own and hands it to done once the value is read (also after an error, which
// the reader then reports): a long list is read an element at a time, none of them kept.
template <class T, class Done>
class TakeSink final : public Sink {
 public:
  TakeSink(Done done, TextArena* arena) : done_(std::move(done)), inner_(sinkFor(v_, arena)) {}
  ~TakeSink() override { done_(v_); }
  const char* type() const override { return inner_->type(); }
  bool null() override { return inner_->null(); }
  bool boolean(bool v) override { return inner_->boolean(v); }
  bool integer(int64_t v) override { return inner_->integer(v); }
  bool string(std::string& v) override { return inner_->string(v); }
  bool slice(std::string_view v) override { return inner_->slice(v); }
  bool beginObject() override { return inner_->beginObject(); }
  std::unique_ptr<Sink> member(std::string_view key) override { return inner_->member(key); }
  bool beginArray() override { return inner_->beginArray(); }
  std::unique_ptr<Sink> element() override { return inner_->element(); }

 private:
  Done done_;
  T v_{};
  std::unique_ptr<Sink> inner_;
};

template <class T, class Done>
std::unique_ptr<Sink> takeSink(Done done, TextArena* arena = nullptr) {
  return std::make_unique<TakeSink<T, Done>>(std::move(done), arena);
}

template <class T>
std::unique_ptr<Sink> sinkFor(T& v, TextArena* arena) {
  if constexpr (std::same_as<T, int64_t>)
    return std::make_unique<IntSink>(v);
  else if constexpr (std::same_as<T, bool>)
    return std::make_unique<BoolSink>(v);
  else if constexpr (std::same_as<T, std::string>)
    return std::make_unique<StringSink>(v);
  else if constexpr (std::same_as<T, Text>)
    return std::make_unique<TextSink>(v, arena);
  else if constexpr (std::same_as<T, Digest>)
    return std::make_unique<DigestSink>(v);
  else if constexpr (requires { v.sink(); })  // a type that reads itself
    return v.sink();
  else if constexpr (Kind<T>::vector)
    return std::make_unique<VectorSink<typename Kind<T>::Elem>>(v, arena);
  else if constexpr (Kind<T>::nullableVector)
    return std::make_unique<NullableVectorSink<typename Kind<T>::Elem>>(v, arena);
  else if constexpr (Kind<T>::map)
    return std::make_unique<MapSink<typename Kind<T>::Elem>>(v, arena);
  else
    return std::make_unique<RecordSink<T>>(v, arena);
}

// Compact writer.
class Writer {
 public:
  std::string out;
  // When set, takes out (which is then emptied) whenever it has grown past kSpillAt between two elements of a
  // list or map, so that a large value is written without being held whole. Once it returns false, no further
  // element of any list or map is written.
  std::function<bool(std::string_view)> spill;
  static constexpr size_t kSpillAt = 64 << 10;
  bool stopped() const { return stopped_; }
  void string(std::string_view s);
  void integer(int64_t i);
  void boolean(bool b) { out += b ? "true" : "false"; }
  void null() { out += "null"; }

  template <class T>
  void value(const T& v) {
    if constexpr (std::same_as<T, int64_t>)
      integer(v);
    else if constexpr (std::same_as<T, bool>)
      boolean(v);
    else if constexpr (std::same_as<T, std::string> || std::same_as<T, Text>)
      string(v);
    else if constexpr (std::same_as<T, Digest>)
      string(v.hex());
    else if constexpr (requires { v.writeJSON(*this); })  // a type that writes itself
      v.writeJSON(*this);
    else if constexpr (Kind<T>::vector) {
      out += '[';
      for (size_t i = 0; i < v.size() && !stopped_; ++i) {
        if (i) out += ',';
        value(v[i]);
        spilled();
      }
      out += ']';
    } else if constexpr (Kind<T>::nullableVector) {
      if (v)
        value(*v);
      else
        null();
    } else if constexpr (Kind<T>::map) {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v) {  // std::map iterates in byte order of the keys
        if (stopped_) break;
        if (!first) out += ',';
        first = false;
        string(k);
        out += ':';
        value(m);
        spilled();
      }
      out += '}';
    } else {
      out += '{';
      bool first = true;
      jsonFields(v, [&](std::string_view k, const auto& m, auto... omit) {
        if constexpr (sizeof...(omit) > 0)
          if (m == std::remove_cvref_t<decltype(m)>{}) return;
        if (!first) out += ',';
        first = false;
        string(k);
        out += ':';
        value(m);
      });
      out += '}';
    }
  }

  // Between two elements of a list or map: hands out what has grown past kSpillAt.
  void endElement() { spilled(); }

 private:
  void spilled() {
    if (spill && out.size() >= kSpillAt) {
      stopped_ = !spill(out);
      out.clear();
    }
  }
  bool stopped_ = false;
};

}  // namespace json

// Decodes text into v; on any error v is left untouched.
template <class T>
Result<> decodeJSON(std::string_view text, T& v) {
  T tmp = v;
  if (!json::parseQuick(text, *json::sinkFor(tmp))) {
    tmp = v;
    if (auto st = json::parse(text, *json::sinkFor(tmp)); !st) return st;
  }
  v = std::move(tmp);
  return {};
}

// The same; a record with an arena of its own takes the text over, and its text values stay views of it.
template <class S, class T>
requires std::same_as<S, std::string> Result<> decodeJSON(S&& text, T& v) {
  if constexpr (json::HasTextArena<T>) {
    return decodeJSON(std::string_view(v.textArena().adopt(std::move(text))), v);
  } else {
    return decodeJSON(std::string_view(text), v);
  }
}

template <class T>
std::string encodeJSON(const T& v) {
  json::Writer w;
  w.value(v);
  return std::move(w.out);
}

// Hands the text encodeJSON(v) gives to take in pieces, in order, without holding all of it; take returns false
// to have the rest left unwritten.
template <class T>
void encodeJSONInPieces(const T& v, const std::function<bool(std::string_view)>& take) {
  json::Writer w;
  w.spill = take;
  w.value(v);
  if (!w.out.empty() && !w.stopped()) (void)take(w.out);
}

}  // namespace tarv
