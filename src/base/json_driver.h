// The Driver, shared by the quick and the full JSON reader: it takes a tokenizer's events (nlohmann's SAX
// calls) and fills the record sinks with them, skipping what no sink wants.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarv::json::detail {

// Accepts and drops any value: members that match no field.
class SkipSink final : public Sink {
 public:
  const char* type() const override { return "any"; }
  bool boolean(bool) override { return true; }
  bool integer(int64_t) override { return true; }
  bool string(std::string&) override { return true; }
  bool slice(std::string_view) override { return true; }
  bool beginObject() override { return true; }
  bool beginArray() override { return true; }
};

inline SkipSink skip;

inline bool skipping(Sink* s) { return s == &skip; }

// Deeper nesting is refused before anything is trusted; no record of ours comes near it.
inline constexpr size_t kMaxDepth = 512;

// nlohmann refuses a number that overflows a double even where the value would be ignored; such a token is
// rewritten to this one (padded with blanks) before parsing, and its text is kept for error messages.
inline constexpr std::string_view kOverflowStandIn = "-0E-0";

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
  // A string that stands unescaped in the parsed text.
  bool slice(std::string_view s) {
    Hold h = target();
    return h.sink->slice(s) || mismatch("string", *h.sink);
  }
  bool binary(json::binary_t&) { return fail("двоичные данные в JSON"); }
  bool start_object(std::size_t) { return begin(false); }
  bool key(std::string& k) { return key(std::string_view(k)); }
  bool key(std::string_view k) {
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

}  // namespace tarv::json::detail
