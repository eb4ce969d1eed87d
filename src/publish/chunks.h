// Chunk indexes of big objects: cutting a content as it streams by (writing it one gzip member per chunk), the
// index as an object of the store, and what makes an index right for the entry that names it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chunker.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "manifest/chunk_index.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"

namespace tarv::publish {

// The chunk sizes of every index this publisher writes.
inline constexpr ChunkerParams kChunkParams{};
// Files this long or longer get an index unless told otherwise.
inline constexpr int64_t kDefaultChunkThreshold = int64_t(4) << 20;

// Cuts a stream fed in pieces into chunks and records each; with an encoder it also compresses each chunk into a
// gzip member of its own, so that every chunk's stored bytes decode alone. The stored bytes go to out (raw: the
// content itself), which may be empty. The stream's SHA-256 and the chunks' digests are computed on a thread of
// the cutter's own while the caller's thread compresses: the whole takes little longer than compressing alone.
class ChunkCutter {
 public:
  ChunkCutter(GzipEncoder* gzip, ByteSink out);
  ~ChunkCutter();
  ChunkCutter(const ChunkCutter&) = delete;
  ChunkCutter& operator=(const ChunkCutter&) = delete;
  // The piece is read until feed returns.
  Result<> feed(std::span<const char> piece);
  // Ends the stream and gives the chunks in order.
  Result<std::vector<ChunkRecord>> finish();
  // The SHA-256 of the whole stream, once it has finished.
  std::string sha256() const { return sha256_; }

 private:
  class Hasher;
  Result<> store(std::span<const char> bytes);
  Result<> endChunk();

  Chunker chunker_{kChunkParams};
  GzipEncoder* gzip_;
  ByteSink out_;
  std::unique_ptr<Hasher> hasher_;
  std::vector<size_t> ends_;  // of chunks within the piece being fed
  uint32_t length_ = 0, stored_ = 0;
  std::vector<ChunkRecord> chunks_;
  std::string sha256_;
};

// The chunks of a file's content as a raw object holds them, read through buf.
Result<std::vector<ChunkRecord>> cutFile(const Path& file, std::span<char> buf);

// The reference an entry gives to an index object of these bytes.
ChunkIndexRef chunkIndexRefOf(std::span<const char> index);

// What is wrong with an index object's bytes, named by ref, as the index of an entry's content of `size` bytes
// stored in `stored` bytes; empty when nothing is. The decoded index goes to out when given.
std::string chunkIndexProblem(std::span<const char> bytes, const ChunkIndexRef& ref, int64_t size, int64_t stored,
                              ChunkIndex* out = nullptr);

// Writes an object of the store unless one of that name is there, which must hold the same bytes: it is never
// rewritten, only given the current time. True when it was written now.
Result<bool> putSmallObject(const Path& store, const std::string& sha, std::string_view bytes);

// A temporary's name next to an object of the store; prune knows it by its prefix.
Path objectTempPath(const Path& final, const std::string& sha);

}  // namespace tarv::publish
