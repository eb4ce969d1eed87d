// A big object rebuilt from the chunks that the game's own files already hold and byte ranges of the stored
// object for the rest, guided by the entry's chunk index: a small change inside a big file costs about what
// changed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "manifest/chunk_index.h"
#include "update/updater.h"

namespace tarv {

class rebuildJob {
 public:
  // Where the content of e may already be, most promising first: what an interrupted rebuild wrote (renamed
  // out of the way of the next output), the installed file at e's path, then more (files the new build drops).
  static std::vector<Path> seedsOf(const Updater& u, const FileEntry& e, const std::vector<Path>& more);
  // Removes what rebuilds of e's object left, once the whole object is to be fetched instead.
  static void discard(const Updater& u, const FileEntry& e);
  // The bytes that planning reads of those seeds.
  static int64_t seedBytes(const FileEntry& e, const std::vector<Path>& seeds);

  // Fetches the index's top and the leaf pages that the seeds do not settle (their bytes go to fetched), cuts
  // the seeds (every byte read goes to read) and plans which chunks come from where. None when the entry has
  // no index this updater reads, the index or the store does not check out, or the plan would fetch most of
  // the object anyway: the whole object is then to be fetched.
  static Result<std::unique_ptr<rebuildJob>> plan(const Context& ctx, const Updater& u, const FileEntry& e,
                                                  const std::vector<Path>& seeds, const ProgressAdder& fetched,
                                                  const ProgressAdder& read);

  const FileEntry& entry() const { return e_; }
  // The byte ranges of the stored object to fetch, and their sum.
  size_t ranges() const { return ranges_.size(); }
  int64_t rangeBytes() const { return rangeBytes_; }

  // Fetches range i, unless another thread has it or the rebuild has failed, and writes its chunks in place,
  // each checked against the index. Any failure fails the rebuild (a cancelled run's as well).
  void fetchRange(const Context& ctx, const ProgressAdder& add, size_t i);
  // Writes the local chunks in order, with the fetched ranges between them (fetching those no other thread
  // has taken), checks the whole against the entry and files the object. False when the rebuild failed: its
  // files are then gone, and the whole object is to be fetched. An error only for what a whole download would
  // not mend (the disk refusing a write); the output stays then for the next run to take chunks from.
  Result<bool> assemble(const Context& ctx, const ProgressAdder& add);

  // One chunk of the new content and where it comes from.
  struct piece {
    ChunkRecord chunk;
    uint64_t offset = 0;             // in the new content
    std::optional<uint64_t> stored;  // where it starts in the stored object, when known
    std::optional<size_t> seed;      // the seed that holds it, at seedOffset
    uint64_t seedOffset = 0;
    uint32_t seedCrc = 0;  // of the seed's bytes there when they were cut and found to be this chunk
  };

 private:
  struct range {
    size_t first = 0, end = 0;  // pieces [first, end)
    enum class state { open, taken, done, failed } st = state::open;
  };

  rebuildJob(const Updater& u, const FileEntry& e) : u_(u), e_(e) {}
  // Fetches the stored bytes of pieces [a, b) in one request, decodes them and writes every chunk that checks
  // out at its place; false when the store's answer or a chunk does not.
  Result<bool> fetchPieces(const Context& ctx, const ProgressAdder& add, size_t a, size_t b);
  // Takes range i for the calling thread; false when it is not open.
  bool take(size_t i);
  void settle(size_t i, bool good);
  // Waits for range i to be fetched; false when it or the rebuild failed.
  bool await(size_t i);
  // Stops the fetching of its ranges; abandon also removes its files.
  void halt();
  void abandon();

  const Updater& u_;
  const FileEntry& e_;
  Path output_, leftover_;
  std::vector<File> seeds_;
  std::vector<piece> pieces_;
  std::vector<range> ranges_;
  std::vector<size_t> rangeOf_;  // per piece: the range that fetches it, or npos
  int64_t rangeBytes_ = 0;
  File out_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool failed_ = false;
};

}  // namespace tarv
