// Streaming gzip (RFC 1952) encoding and decoding through zlib, fed a chunk at a time.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "base/error.h"

namespace tarv::publish {

using Sink = std::function<Status(std::span<const char>)>;

// One gzip member, compressed at zlib's level 6 (gzip's default).
class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;
  // Compresses in; the last call has finish set. Compressed bytes go to out.
  Status feed(std::span<const char> in, bool finish, const Sink& out);
  // Starts a new member with the same settings, keeping the buffers (cheaper than a new encoder per file).
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One or more gzip members, as the updater accepts them: every member complete and checked,
// nothing after the last one.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  Status feed(std::span<const char> in, const Sink& out);
  // At the end of the stored bytes: an error unless the last member ended.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::publish
