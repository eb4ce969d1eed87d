// Putting many files on disk at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace tarv {

// Collects files as they are written and flushes them all together, on many threads. A flush waits on the disk,
// not on the processor, and a disk serves the flushes that wait together with one cache flush: one flush after
// another costs a round trip to the disk per file, many at once little more than one sync of them all. Flushing
// while other files are still being written costs more than flushing them after (the flushes and the writes
// contend for the disk), so nothing is flushed before finish.
//
// A caller that can name its files again from what it keeps anyway (an object by its digest) keeps them so and
// flushes them with syncFiles: the Flusher's own record costs some 80 bytes a file.
class Flusher {
 public:
  explicit Flusher(int threads = 64) : threads_(threads < 1 ? 1 : threads) {}

  // Notes a file that has been written and closed. Safe to call from several threads at once.
  void add(const Path& p);
  // Puts every file noted so far on disk; the first error met, if any. Called once nothing is being added.
  Result<> finish();

 private:
  // A noted file: its directory's index in dirs_, and its name's place in names_.
  struct noted {
    uint32_t dir;
    uint32_t length;
    size_t at;
  };
  const int threads_;
  std::mutex m_;
  // The files are kept as their directory, held once, and their name in one store of characters: a whole path
  // per file (a Path also holds each component) came to 150 bytes a file, 30 MB for a game of 200,000 files.
  std::vector<Path::string_type> dirs_;
  std::map<Path::string_type, uint32_t> dirIndex_;
  std::deque<Path::value_type> names_;
  std::vector<noted> files_;
};

// Flushes the files pathAt names for 0 to n - 1, on as many as threads threads; the first error met, if any, the
// others flushed all the same.
Result<> syncFiles(size_t n, const std::function<Path(size_t)>& pathAt, int threads = 64);

}  // namespace tarv
