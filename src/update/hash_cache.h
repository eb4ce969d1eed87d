// The hash cache: for each path the size, modification time and SHA-256 its file had when it was last hashed, so
// that a file that kept its size and time is not read again. Stored as an object of path to record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "manifest/manifest.h"

namespace tarv {

// One record of the hash cache.
struct hashEntry {
  int64_t Size = 0;
  int64_t MTime = 0;  // nanoseconds since the Unix epoch
  Digest SHA;
};

template <class V, class R>
requires SameRecord<R, hashEntry>
void jsonFields(R& h, V&& f) {
  f("size", h.Size);
  f("mtime", h.MTime);
  f("sha", h.SHA);
}

// The records of the paths that a manifest lists are kept beside its entries: a size and a time per entry, the
// digest only where it is not the entry's own (a file the player changed). Those are nearly all records, so at
// 200,000 files the cache costs 16 bytes a file rather than a path and a digest. Records of other paths (files of
// an older build, which local reuse may still copy) are kept whole, sorted by path.
class HashCache {
 public:
  HashCache() = default;
  // Binds the cache to entries, which must then outlive it; an unbound cache keeps every record whole.
  explicit HashCache(std::span<const FileEntry> entries);

  // Reads the cache file, a batch of records at a time, never holding its text whole. With records false only the
  // file's digest is taken. A missing or malformed file, or one that is not an object, leaves the cache empty.
  void load(const Path& file, bool records = true);
  // The record of path, or none.
  std::optional<hashEntry> find(std::string_view path) const;
  void erase(std::string_view path);
  void record(std::string_view path, const hashEntry& h);

  // For entry i of the bound entries: none when it has no record of this size and time, otherwise whether the
  // record names the entry's own content.
  std::optional<bool> vouches(size_t i, int64_t size, int64_t mtime) const;
  void recordEntry(size_t i, int64_t size, int64_t mtime, const Digest& sha);
  void eraseEntry(size_t i);

  // Drops every record of a path that the bound entries do not list.
  void dropUnlisted();
  // Writes the cache to file, unless it holds what load read from the file, record for record, or its text would
  // be the text that a load without records read.
  Result<> save(const Path& file);
  // f(path, record) for each record, in byte order of the paths.
  void forEach(const std::function<void(std::string_view, const hashEntry&)>& f) const;
  size_t size() const;
  // The SHA-256 of the text a load without records read; empty when there was none.
  const std::string& fileSHA() const { return loadedSHA_; }

  // As JSON: an object of path to record, members in byte order of the paths.
  std::unique_ptr<json::Sink> sink();
  void writeJSON(json::Writer& w) const;

 private:
  struct rec {
    Text path;
    hashEntry h;  // Size < 0: erased
  };
  struct slot {
    int64_t size = -1;  // -1: no record
    int64_t mtime = 0;
  };
  class reader;

  // No records, the binding kept.
  void clear();
  // The index of the bound entry that lists path, or none.
  std::optional<size_t> entryOf(std::string_view path) const;
  // The bound entries' index in byte order of their paths.
  size_t sortedEntry(size_t k) const { return byPath_.empty() ? k : byPath_[k]; }
  void commit(std::optional<size_t> entry, std::string_view path, const hashEntry& h);
  // walk(path, record of an entry or nullptr, digest text of an entry's own content, whole record) over every
  // record in byte order of the paths.
  void walk(const std::function<void(std::string_view path, const hashEntry& h, std::string_view ownSHA)>& f) const;

  // The foreign records, in the order the file or record gave them until settle puts them in order.
  void settle() const;
  rec* lookup(std::string_view path) const;
  rec* sorted(std::string_view path) const;

  std::span<const FileEntry> entries_;
  std::vector<uint32_t> byPath_;   // empty when the entries are in byte order of their paths already
  mutable size_t nextSorted_ = 0;  // where the next path read is likely to be, as a file is in path order
  std::vector<slot> slots_;        // one per entry once any has a record
  std::unordered_map<uint32_t, Digest> otherContent_;  // entries whose record names content other than theirs
  size_t entryRecords_ = 0;

  mutable std::vector<rec> records_;  // foreign records, sorted by path, each path once
  mutable std::vector<rec> added_;    // recorded since, in any order
  mutable bool unsorted_ = false;     // records_ as read: in any order, a path perhaps more than once
  std::shared_ptr<TextArena> text_ = std::make_shared<TextArena>();
  std::string loadedSHA_;  // of the text a load without records read, or empty
  bool asLoaded_ = false;  // the records are those a load read from a whole, well-formed file
};

}  // namespace tarv
