// PathSet: manifest paths as a case-insensitive file system sees them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace tarv {

// Paths as a case-insensitive file system sees them: two paths are one file when their simple lowercase or
// their simple uppercase forms are equal (NTFS compares uppercase: "ſ" and "s" are one name there). The paths are
// kept in one arena and found through two open-addressed tables of their case forms' hashes, so that a set of a
// manifest's paths costs little more than their text.
class PathSet {
 public:
  PathSet() = default;
  PathSet(PathSet&&) noexcept = default;
  PathSet& operator=(PathSet&&) noexcept = default;

  // Adds path unless it names a file already held; then returns that earlier path as written. A copy of the path
  // is kept, unless it is a Text, whose view lasts anyway (a manifest's paths while the manifest lives).
  std::optional<std::string_view> insert(std::string_view path);
  template <class T>
  requires std::same_as<T, Text> std::optional<std::string_view> insert(T path) { return add(path, false); }
  // Room for n paths in all, made at once.
  void reserve(size_t n);
  bool contains(std::string_view path) const { return find(path).has_value(); }
  // The path held that names the same file as path, as it was written; none when there is none. A view stays
  // valid as long as the set.
  std::optional<std::string_view> find(std::string_view path) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string_view path;  // in the arena
    uint64_t lower, upper;  // hashes of the case forms
  };
  struct Key;
  std::optional<uint32_t> lookup(const Key& k) const;
  void place(std::vector<uint32_t>& slots, uint64_t hash, uint32_t index);
  void grow(size_t slots);
  std::optional<std::string_view> add(std::string_view path, bool copy);

  std::vector<Entry> entries_;
  std::vector<uint32_t> lowerSlots_, upperSlots_;  // entry index + 1; 0 is free
  TextArena text_;                                 // the paths
};

}  // namespace tarv
