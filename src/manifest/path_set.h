// Manifest paths as a case-insensitive file system sees them: PathSet of any paths, EntryPaths of a manifest's.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "manifest/manifest.h"

namespace tarv {

namespace detail {

// Two open-addressed tables of a list's paths, by the hashes of their simple lowercase and simple uppercase
// forms, holding indices into the list (which gives path i on each probe): two paths are one file when either
// form is equal (NTFS compares uppercase: "ſ" and "s" are one name there). At most half full, so that a probe
// for a missing path ends soon.
class CaseTables {
 public:
  struct Key;
  using PathAt = std::string_view (*)(const void* list, size_t i);

  CaseTables(const void* list, PathAt at) : list_(list), at_(at) {}
  std::optional<uint32_t> find(std::string_view path) const;
  // Adds path i unless a path in the tables names the same file; then returns that one's index.
  std::optional<uint32_t> insert(uint32_t i);
  // Room for n paths, made at once; held paths are placed again.
  void reserve(size_t n, size_t held);
  // After the list moved.
  void rebind(const void* list) { list_ = list; }

 private:
  std::optional<uint32_t> lookup(const Key& k) const;
  void place(const Key& k, uint32_t i);

  const void* list_;
  PathAt at_;
  std::vector<uint32_t> lower_, upper_;  // index + 1; 0 is free
};

}  // namespace detail

// A set of paths, copied into an arena of its own (a Text, whose view lasts anyway, is held as it is).
class PathSet {
 public:
  PathSet() : tables_(this, pathAt) {}
  PathSet(PathSet&& o) noexcept;
  PathSet& operator=(PathSet&& o) noexcept;

  // Adds path unless it names a file already held; then returns that earlier path as written.
  std::optional<std::string_view> insert(std::string_view path) { return add(path, true); }
  template <class T>
  requires std::same_as<T, Text> std::optional<std::string_view> insert(T path) { return add(path, false); }
  // Room for n paths in all, made at once.
  void reserve(size_t n);
  bool contains(std::string_view path) const { return tables_.find(path).has_value(); }
  // The path held that names the same file as path, as it was written; none when there is none. A view stays
  // valid as long as the set.
  std::optional<std::string_view> find(std::string_view path) const;
  size_t size() const { return paths_.size(); }

 private:
  static std::string_view pathAt(const void* self, size_t i) { return static_cast<const PathSet*>(self)->paths_[i]; }
  std::optional<std::string_view> add(std::string_view path, bool copy);

  std::vector<std::string_view> paths_;
  detail::CaseTables tables_;
  TextArena text_;
};

// The paths of a manifest's entries, held by their index: no path is copied, and the set costs 16 bytes an entry.
// The entries must outlive it.
class EntryPaths {
 public:
  // Room for every entry; none is in the set yet.
  explicit EntryPaths(std::span<const FileEntry> entries);
  // A set of all the entries (of a valid manifest, where no two name one file).
  static EntryPaths of(std::span<const FileEntry> entries);

  // Adds entry i unless an entry in the set names the same file; then returns that one's index.
  std::optional<size_t> insert(size_t i) { return tables_.insert(uint32_t(i)); }
  // The index of the entry that names the same file as path, or none.
  std::optional<size_t> find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path).has_value(); }

 private:
  static std::string_view pathAt(const void* entries, size_t i) {
    return static_cast<const FileEntry*>(entries)[i].Path;
  }
  detail::CaseTables tables_;
};

// The paths that an installed build lists, as a case-insensitive set, kept against a manifest (the current one): a
// path that names one of its entries exactly is a bit for that entry; any other (what the current build dropped or
// renamed in case, which is little) is copied. Looking a path up takes an index of the manifest's paths, made when
// first needed; an entry of the manifest is looked up by its bit alone. The manifest must outlive the set.
class ListedPaths {
 public:
  ListedPaths() = default;
  explicit ListedPaths(const Manifest& base) : entries_(base.files()), bits_(entries_.size()) {}
  // Every entry of m.
  static ListedPaths all(const Manifest& m);

  // Adds path; returns whether it names a file that an entry of the manifest names.
  bool insert(std::string_view path);
  bool contains(std::string_view path) const;
  // The same for an entry, which may be the manifest's own.
  bool contains(const FileEntry& e) const;
  size_t size() const { return listedEntries_ + others_.size(); }
  // Lets the index of the manifest's paths go (16 bytes an entry) until a path is looked up again.
  void dropIndex() { index_.reset(); }

 private:
  const EntryPaths& index() const {
    if (!index_) index_ = std::make_unique<EntryPaths>(EntryPaths::of(entries_));
    return *index_;
  }

  std::span<const FileEntry> entries_;
  mutable std::unique_ptr<EntryPaths> index_;
  std::vector<bool> bits_;
  size_t listedEntries_ = 0;
  PathSet others_;
};

}  // namespace tarv
