// Streaming gzip (RFC 1952) through zlib: an encoder, a decoder fed a chunk at a time, and a reader on top.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/reader.h"

namespace tarv {

// The CRC-32 of data, as gzip sums a member: a quick check that bytes read again are those read before.
uint32_t crc32Of(std::span<const char> data);

// One gzip member, compressed at zlib's level 6 (gzip's default).
class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;
  // Compresses in; the last call has finish set. Compressed bytes go to out.
  Result<> feed(std::span<const char> in, bool finish, const ByteSink& out);
  // Starts a new member with the same settings, keeping the buffers (cheaper than a new encoder per file).
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One or more gzip members back to back. Every member is whole and checked (header, data, CRC-32 and length);
// whatever follows a member must be another member, so trailing bytes and a cut stream are errors.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Step {
    size_t used = 0;      // bytes of in consumed
    size_t produced = 0;  // bytes written to the front of out
  };
  // Decodes from in into out until in is used up or out is full. Bytes of in left unused are to be given
  // again (first) in the next call.
  Result<Step> decode(std::span<const char> in, std::span<char> out);
  // Decodes all of in, handing the output to out a chunk at a time.
  Result<> feed(std::span<const char> in, const ByteSink& out);
  // At the end of the input: an error unless the last member ended.
  Result<> finish() const;
  // True once any input has been given.
  bool started() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One member of a gzip stream: its length in the stream and the length of what it decodes to.
struct GzipMember {
  uint64_t stored = 0;
  uint64_t length = 0;
  bool operator==(const GzipMember&) const = default;
};
// The members of the gzip stream read from src through the caller's buffers, each decoded and checked as
// GzipDecoder does; its content is not kept.
Result<std::vector<GzipMember>> gzipMembers(Reader& src, std::span<char> in, std::span<char> out);

// The decoded content of a gzip stream read from src, through the caller's input buffer.
class GzipReader final : public Reader {
 public:
  GzipReader(Reader& src, std::span<char> in);
  Result<size_t> read(std::span<char> out) override;
  // True when src ended before giving a single byte.
  bool emptyInput() const { return eof_ && !dec_.started(); }

 private:
  Reader& src_;
  std::span<char> in_;
  std::span<const char> pending_;  // read from src, not yet decoded
  GzipDecoder dec_;
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace tarv
