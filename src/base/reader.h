// Byte streams read a chunk at a time, copying them through a buffer, and the per-thread buffers for that.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include "base/error.h"

namespace tarv {

// A source of bytes: files, response bodies and the decoders stacked on them.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 at the end of the stream.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Takes the bytes of a stream one chunk after another; an error stops the stream.
using ByteSink = std::function<Result<>(std::span<const char>)>;

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// Reads from into buf and hands each chunk to to, until the end of from or until limit bytes have passed (no
// read asks for more than what is left of limit). Returns how many bytes passed.
Result<int64_t> copy(Reader& from, const ByteSink& to, std::span<char> buf, int64_t limit = kNoLimit);

// A thread's two reusable 256 KiB buffers: fresh memory is slow to touch, so each is allocated once per thread
// and never cleared. A step that holds one while it calls another step takes the one that step does not use.
enum class Scratch {
  copy,   // the buffer a stream is copied through
  input,  // a decoder's compressed input while its output goes through the copy buffer
};
std::span<char> scratchBuffer(Scratch which = Scratch::copy);

}  // namespace tarv
