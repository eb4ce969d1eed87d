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

Text TextArena::view(std::string_view s) {
  std::less<const char*> before;
  for (const std::string& w : whole_)
    if (!before(s.data(), w.data()) && !before(w.data() + w.size(), s.data() + s.size())) return Text::borrowed(s);
  return keep(s);
}

}  // namespace tarv
