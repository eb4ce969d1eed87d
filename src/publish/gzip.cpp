// Streaming gzip through zlib for building and checking stores.
#include "publish/gzip.h"

#include <zlib.h>

#include <string>
#include <vector>

namespace tarv::publish {

namespace {

// Wraps zlib's deflate and inflate so that each feed call pushes in one chunk and hands the result
// to a sink in pieces of at most 262144 bytes, whatever the stream's length. The zlib state lives
// on between calls, so chunks must arrive in stream order. An encoder closes its member when feed
// gets finish; the decoder's finish only checks that the last member was complete.
constexpr size_t kOutSize = 256 << 10;

Error zlibError(const z_stream& z, int rc) { return Error(std::string("gzip: ") + (z.msg ? z.msg : ::zError(rc))); }

}  // namespace

struct GzipEncoder::Impl {
  z_stream z{};
  bool ok = false;
  std::vector<char> out = std::vector<char>(kOutSize);
};

GzipEncoder::GzipEncoder() : impl_(std::make_unique<Impl>()) {
  // Adding 16 to MAX_WBITS (15) gives 31, which makes zlib write a gzip header and trailer instead
  // of its own format.
  impl_->ok = deflateInit2(&impl_->z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipEncoder::~GzipEncoder() {
  if (impl_->ok) deflateEnd(&impl_->z);
}

void GzipEncoder::reset() {
  if (impl_->ok) impl_->ok = deflateReset(&impl_->z) == Z_OK;
}

Status GzipEncoder::feed(std::span<const char> in, bool finish, const Sink& out) {
  z_stream& z = impl_->z;
  if (!impl_->ok) return fail(Error("gzip: out of memory"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(impl_->out.data());
    z.avail_out = uInt(impl_->out.size());
    int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return fail(zlibError(z, rc));
    if (size_t got = impl_->out.size() - z.avail_out; got > 0)
      if (auto st = out({impl_->out.data(), got}); !st) return st;
    // With finish set, only Z_STREAM_END shows that the trailer is out. Otherwise the input must
    // be used up with room left in the buffer, since a full buffer may mean that zlib holds more
    // output.
    if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

struct GzipDecoder::Impl {
  z_stream z{};
  bool ok = false;
  bool started = false;
  bool memberEnded = false;
  std::vector<char> out = std::vector<char>(kOutSize);
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {
  impl_->ok = inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (impl_->ok) inflateEnd(&impl_->z);
}

Status GzipDecoder::feed(std::span<const char> in, const Sink& out) {
  z_stream& z = impl_->z;
  if (!impl_->ok) return fail(Error("gzip: out of memory"));
  if (in.empty()) return {};
  impl_->started = true;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  for (;;) {
    if (impl_->memberEnded) {
      if (z.avail_in == 0) return {};
      // More bytes after a member: they must be another whole member.
      inflateReset(&z);
      impl_->memberEnded = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(impl_->out.data());
    z.avail_out = uInt(impl_->out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    if (size_t got = impl_->out.size() - z.avail_out; got > 0)
      if (auto st = out({impl_->out.data(), got}); !st) return st;
    if (rc == Z_STREAM_END) {
      impl_->memberEnded = true;
      continue;
    }
    // The round before filled the buffer exactly as the input ran out, so this one had nothing to
    // do: a pause between chunks, not an error.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return {};
    if (rc != Z_OK) return fail(zlibError(z, rc));
    if (z.avail_in == 0 && z.avail_out != 0) return {};
  }
}

Status GzipDecoder::finish() {
  // Input of no bytes holds no member, so it gets an error of its own.
  if (!impl_->started) return fail(Error("gzip: EOF"));
  if (!impl_->memberEnded) return fail(Error("gzip: unexpected EOF"));
  return {};
}

}  // namespace tarv::publish
