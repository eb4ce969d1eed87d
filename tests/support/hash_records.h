// hashes.json as tests read and write it: an object of path to record, digests as their text.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "update/hash_cache.h"

namespace tarv::test {

struct storedHash {
  int64_t Size = 0;
  int64_t MTime = 0;
  std::string SHA;
};

template <class V, class R>
requires SameRecord<R, storedHash>
void jsonFields(R& h, V&& f) {
  f("size", h.Size);
  f("mtime", h.MTime);
  f("sha", h.SHA);
}

using StoredHashes = std::map<std::string, storedHash>;

// The records of a cache as they would be stored.
inline StoredHashes hashesOf(const HashCache& cache) {
  StoredHashes out;
  cache.forEach([&](std::string_view path, const hashEntry& h) {
    out[std::string(path)] = {h.Size, h.MTime, h.SHA.hex()};
  });
  return out;
}

}  // namespace tarv::test
