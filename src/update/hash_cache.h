// The hash cache: for each path the size, modification time and SHA-256 its file had when it was last hashed, so
// that a file that kept its size and time is not read again. Stored as an object of path to record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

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

// The records as one sorted array of small fixed records and their paths in an arena: at 200,000 files a
// tree of strings would cost several times the records' own size.
class HashCache {
 public:
  // Reads the cache file, a batch of records at a time, never holding its text whole. With records false only the
  // file's digest is taken. A missing or malformed file, or one that is not an object, leaves the cache empty.
  // expected: about how many records there are (the manifest's entries), room made at once rather than by
  // doubling, which would hold the records one and a half times for a moment.
  void load(const Path& file, bool records = true, size_t expected = 0);
  // The record of path, or none.
  const hashEntry* find(std::string_view path) const;
  void erase(std::string_view path);
  void record(std::string_view path, const hashEntry& h);
  // Room for more records to come, made at once.
  void reserve(size_t more);
  // Drops every record whose path keep refuses.
  void retain(const std::function<bool(std::string_view)>& keep);
  // Writes the cache to file, unless its text would be the text that load read.
  Result<> save(const Path& file);
  // f(path, record) for each record, in byte order of the paths.
  void forEach(const std::function<void(std::string_view, const hashEntry&)>& f) const;
  size_t size() const;
  // The SHA-256 of the text load read; empty when there was none.
  const std::string& fileSHA() const { return loadedSHA_; }

  // As JSON: an object of path to record, members in byte order of the paths.
  std::unique_ptr<json::Sink> sink();
  void writeJSON(json::Writer& w) const;

 private:
  struct rec {
    Text path;
    hashEntry h;  // Size < 0: erased
  };
  class reader;
  // Puts the records recorded since the last sort into order; a later record of a path wins. It changes how the
  // records are held, not which there are, so readers may call it.
  void settle() const;
  rec* lookup(std::string_view path) const;
  rec* sorted(std::string_view path) const;

  mutable std::vector<rec> records_;  // sorted by path, each path once
  mutable std::vector<rec> added_;    // recorded since, in any order
  mutable bool unsorted_ = false;     // records_ as read: in any order, a path perhaps more than once
  std::shared_ptr<TextArena> text_ = std::make_shared<TextArena>();
  std::string loadedSHA_;  // of the text load read, or empty
};

}  // namespace tarv
