// Text held in storage that outlives its views: the strings of a large document kept in one arena.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarv {

// A view whose storage is known to last: a literal's, or an arena's. It reads as a std::string_view, but cannot
// be made from a std::string by accident, so no record of views ever points into a string about to go away.
class Text : public std::string_view {
 public:
  constexpr Text() = default;
  template <size_t N>
  constexpr Text(const char (&literal)[N]) : std::string_view(literal, N - 1) {}
  // The caller vouches that s outlives every copy of the result.
  static constexpr Text borrowed(std::string_view s) { return Text(s, 0); }

 private:
  constexpr Text(std::string_view s, int) : std::string_view(s) {}
};

// Storage for text: whole documents taken over (their strings are then viewed where they stand) and copies of
// smaller strings packed into large blocks. Nothing in it moves or goes away before the arena does.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  // Moved, the arena keeps its storage where it is: views of it stay valid.
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;

  // Copies s into the arena.
  Text keep(std::string_view s);
  // Takes the whole text over and returns a view of it.
  Text adopt(std::string&& text);
  // s itself when it lies inside a text taken over, else a copy.
  Text view(std::string_view s);

  // Cuts the one text taken over right after v, which lies in it, and returns the room behind v, which nothing
  // views any more (a span without data when v is not in such a text).
  std::span<char> cutAfter(Text v);
  // Packs the views of the one text taken over that still matter to its front and returns the room behind them,
  // which nothing views any more (a span without data when nothing was packed). eachView(visit) calls visit(Text&) for
  // every such view, in the order the views lie in the text; it is called twice. A view of anything else is left as it
  // is. Nothing changes unless the arena has taken over exactly one text and the views neither overlap nor come
  // out of order.
  std::span<char> pack(const std::function<void(const std::function<void(Text&)>&)>& eachView);

 private:
  std::vector<std::string> whole_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
};

}  // namespace tarv
