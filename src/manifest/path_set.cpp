// Case-insensitive sets of paths: open-addressed tables of the hashes of their case forms.
#include "manifest/path_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "manifest/ascii_case.h"

namespace tarv::detail {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Eight ASCII bytes at once in simple lowercase or uppercase: a byte below 0x80 plus these constants carries into
// its own top bit exactly when it is at least the letter, and never into the next byte.
uint64_t lowerWord(uint64_t w) {
  const uint64_t letters = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & (kOnes * 0x80);
  return w | (letters >> 2);
}
uint64_t upperWord(uint64_t w) {
  const uint64_t letters = (w + kOnes * (0x80 - 'a')) & ~(w + kOnes * (0x80 - 'z' - 1)) & (kOnes * 0x80);
  return w & ~(letters >> 2);
}

uint64_t mixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

uint64_t finishHash(uint64_t h, size_t size) {
  h ^= size * 0x9E3779B97F4A7C15ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

// A hash of the text taken eight bytes at a time, each word put through Fold: hashing an ASCII path through
// lowerWord gives what hashing its lowercase form gives, without building that form.
template <uint64_t (*Fold)(uint64_t)>
uint64_t hashWords(std::string_view s) {
  uint64_t h = 0;
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    h = mixWord(h, Fold(w));
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = mixWord(h, Fold(w));
  }
  return finishHash(h, s.size());
}

// The same hash of the text that mapping every character of s gives (toLower or toUpper), taken character by
// character without building that text.
template <char32_t (*Map)(char32_t)>
uint64_t hashMapped(std::string_view s) {
  uint64_t h = 0, word = 0;
  size_t size = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeUTF8(s.substr(i));
    i += n;
    char bytes[4];
    const size_t len = encodeUTF8(r == kInvalidRune ? char32_t(0xFFFD) : Map(r), bytes);
    for (size_t k = 0; k < len; ++k, ++size) {
      word |= uint64_t(static_cast<unsigned char>(bytes[k])) << (8 * (size % 8));
      if (size % 8 == 7) h = mixWord(h, std::exchange(word, 0));
    }
  }
  if (size % 8 != 0) h = mixWord(h, word);
  return finishHash(h, size);
}

}  // namespace

// A path and the hashes of its two case forms, which are never built: an ASCII path, the usual case, is folded a
// word at a time, any other one a character at a time through the Unicode tables.
struct CaseTables::Key {
  std::string_view path;
  bool ascii;
  uint64_t lower, upper;

  explicit Key(std::string_view p)
      : path(p),
        ascii(isASCII(p)),
        lower(ascii ? hashWords<lowerWord>(p) : hashMapped<simpleLower>(p)),
        upper(ascii ? hashWords<upperWord>(p) : hashMapped<simpleUpper>(p)) {}

  // Whether the held path has the same lowercase (or uppercase) form as this one.
  template <char (*Fold)(char)>
  bool sameForm(std::string_view held, std::string (*map)(std::string_view)) const {
    if (!ascii || !isASCII(held)) return map(held) == map(path);
    return held.size() == path.size() &&
           std::equal(held.begin(), held.end(), path.begin(), [](char a, char b) { return Fold(a) == Fold(b); });
  }
};

std::optional<uint32_t> CaseTables::lookup(const Key& k) const {
  auto probe = [&](const std::vector<uint32_t>& slots, uint64_t hash, auto same) -> std::optional<uint32_t> {
    if (slots.empty()) return std::nullopt;
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask; slots[i] != 0; i = (i + 1) & mask)
      if (same(at_(list_, slots[i] - 1))) return slots[i] - 1;
    return std::nullopt;
  };
  if (auto at = probe(lower_, k.lower, [&](std::string_view held) { return k.sameForm<asciiLower>(held, toLower); }))
    return at;
  return probe(upper_, k.upper, [&](std::string_view held) { return k.sameForm<asciiUpper>(held, toUpper); });
}

void CaseTables::place(const Key& k, uint32_t index) {
  auto put = [&](std::vector<uint32_t>& slots, uint64_t hash) {
    const size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = index + 1;
  };
  put(lower_, k.lower);
  put(upper_, k.upper);
}

void CaseTables::reserve(size_t n, size_t held) {
  if (n * 2 <= lower_.size()) return;
  const size_t size = std::bit_ceil(std::max<size_t>(64, n * 2));
  lower_.assign(size, 0);
  upper_.assign(size, 0);
  for (uint32_t i = 0; i < held; ++i) place(Key(at_(list_, i)), i);
}

std::optional<uint32_t> CaseTables::find(std::string_view path) const { return lookup(Key(path)); }

std::optional<uint32_t> CaseTables::insert(uint32_t i) {
  const Key k(at_(list_, i));
  if (auto at = lookup(k)) return at;
  place(k, i);
  return std::nullopt;
}

}  // namespace tarv::detail

namespace tarv {

PathSet::PathSet(PathSet&& o) noexcept
    : paths_(std::move(o.paths_)), tables_(std::move(o.tables_)), text_(std::move(o.text_)) {
  tables_.rebind(this);
  o = PathSet();
}

PathSet& PathSet::operator=(PathSet&& o) noexcept {
  if (this != &o) {
    paths_ = std::move(o.paths_);
    tables_ = std::move(o.tables_);
    text_ = std::move(o.text_);
    tables_.rebind(this);
    o.paths_.clear();
    o.tables_ = detail::CaseTables(&o, pathAt);
  }
  return *this;
}

void PathSet::reserve(size_t n) {
  paths_.reserve(n);
  tables_.reserve(n, paths_.size());
}

std::optional<std::string_view> PathSet::add(std::string_view path, bool copy) {
  if (auto at = tables_.find(path)) return paths_[*at];
  tables_.reserve(paths_.size() + 1, paths_.size());  // doubles the tables when they would be over half full
  paths_.push_back(copy ? text_.keep(path) : path);
  tables_.insert(uint32_t(paths_.size() - 1));
  return std::nullopt;
}

std::optional<std::string_view> PathSet::find(std::string_view path) const {
  if (auto at = tables_.find(path)) return paths_[*at];
  return std::nullopt;
}

EntryPaths::EntryPaths(std::span<const FileEntry> entries) : tables_(entries.data(), pathAt) {
  tables_.reserve(entries.size(), 0);
}

EntryPaths EntryPaths::of(std::span<const FileEntry> entries) {
  EntryPaths out(entries);
  for (size_t i = 0; i < entries.size(); ++i) out.insert(i);
  return out;
}

std::optional<size_t> EntryPaths::find(std::string_view path) const {
  if (auto at = tables_.find(path)) return *at;
  return std::nullopt;
}

ListedPaths ListedPaths::all(const Manifest& m) {
  ListedPaths out(m);
  out.bits_.assign(out.entries_.size(), true);
  out.listedEntries_ = out.entries_.size();
  return out;
}

bool ListedPaths::insert(std::string_view path) {
  const std::optional<size_t> at = index().find(path);
  if (at && entries_[*at].Path == path) {
    if (!bits_[*at]) ++listedEntries_;
    bits_[*at] = true;
  } else {
    // Another spelling of an entry's path is kept as written: "one file" is not always transitive.
    others_.insert(path);
  }
  return at.has_value();
}

bool ListedPaths::contains(std::string_view path) const {
  if (!entries_.empty())
    if (auto at = index().find(path); at && bits_[*at]) return true;
  return others_.contains(path);
}

bool ListedPaths::contains(const FileEntry& e) const {
  const std::less<const FileEntry*> before;
  const FileEntry* const first = entries_.data();
  if (before(&e, first) || !before(&e, first + entries_.size())) return contains(std::string_view(e.Path));
  // Another spelling of the entry's path is among the others, if the installed build had one.
  return bits_[size_t(&e - first)] || others_.contains(e.Path);
}

}  // namespace tarv
