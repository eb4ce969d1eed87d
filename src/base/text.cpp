// The text arena.
#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tarv {

Text TextArena::keep(std::string_view s) {
  // Big enough that a manifest's paths take a few hundred blocks, small enough that a short list wastes little.
  constexpr size_t kBlock = 64 << 10;
  if (s.empty()) return {};
  if (s.size() > room_) {
    room_ = std::max(s.size(), kBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(room_));
    next_ = blocks_.back().get();
  }
  std::memcpy(next_, s.data(), s.size());
  Text kept = Text::borrowed({next_, s.size()});
  next_ += s.size();
  room_ -= s.size();
  return kept;
}

Text TextArena::adopt(std::string&& text) {
  // A std::string's characters stay where they are when the string itself is moved, unless they are held inside
  // it (a short string): those are copied to a block instead.
  if (text.size() < 64) return keep(text);
  whole_.push_back(std::move(text));
  return Text::borrowed(whole_.back());
}

namespace {

// Whether s lies inside text. Pointers into different blocks are compared through std::less, which orders them.
bool liesIn(const std::string& text, std::string_view s) {
  std::less<const char*> before;
  return !before(s.data(), text.data()) && !before(text.data() + text.size(), s.data() + s.size());
}

// The characters of text's storage after its terminator, once it is cut to its first n.
std::span<char> cutTo(std::string& text, size_t n) {
  text.resize(n);
  return std::span<char>(text.data() + n + 1, text.capacity() - n);
}

}  // namespace

Text TextArena::view(std::string_view s) {
  for (const std::string& w : whole_)
    if (liesIn(w, s)) return Text::borrowed(s);
  return keep(s);
}

std::span<char> TextArena::cutAfter(Text v) {
  if (whole_.size() != 1 || !liesIn(whole_.front(), v)) return {};
  std::string& text = whole_.front();
  return cutTo(text, size_t(v.data() + v.size() - text.data()));
}

std::span<char> TextArena::pack(const std::function<void(const std::function<void(Text&)>&)>& eachView) {
  if (whole_.size() != 1) return {};
  std::string& text = whole_.front();
  std::less<const char*> before;
  auto inside = [&](const Text& v) { return !v.empty() && liesIn(text, v); };
  const char* end = text.data();
  bool ordered = true;
  eachView([&](Text& v) {
    if (!inside(v)) return;
    ordered = ordered && !before(v.data(), end);
    end = v.data() + v.size();
  });
  if (!ordered) return {};
  // Each view moves towards the front, over text that no view still to come lies in.
  char* next = text.data();
  eachView([&](Text& v) {
    if (!inside(v)) return;
    std::memmove(next, v.data(), v.size());
    v = Text::borrowed({next, v.size()});
    next += v.size();
  });
  return cutTo(text, size_t(next - text.data()));
}

}  // namespace tarv
