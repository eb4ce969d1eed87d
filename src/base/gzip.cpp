// Streaming gzip through zlib.
#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace tarv {

namespace {

// The push-style calls hand their output on in chunks of this size.
constexpr size_t kOutSize = 256 << 10;
// zlib counts in uInt.
constexpr size_t kMaxRun = size_t(1) << 30;

// Prefers zlib's own detail in msg, which is null for some failures; zError then gives the general
// text for rc.
Error zlibError(const z_stream& z, int rc) { return Error(std::string("gzip: ") + (z.msg ? z.msg : ::zError(rc))); }

// Allocated at the first push-style call and kept, so a decoder driven only through decode, as in
// GzipReader, never pays for it. The bytes start uninitialized: callers pass on only the front
// that zlib has written.
std::span<char> outChunk(std::unique_ptr<char[]>& buf) {
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kOutSize);
  return {buf.get(), kOutSize};
}

}  // namespace

struct GzipEncoder::Impl {
  z_stream z{};
  // Whether zlib's state was set up: feed refuses to run without it, and the destructor has
  // nothing to end.
  bool ok = false;
  std::unique_ptr<char[]> out;
};

GzipEncoder::GzipEncoder() : impl_(std::make_unique<Impl>()) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  impl_->ok = deflateInit2(&impl_->z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipEncoder::~GzipEncoder() {
  if (impl_->ok) deflateEnd(&impl_->z);
}

void GzipEncoder::reset() {
  if (impl_->ok) impl_->ok = deflateReset(&impl_->z) == Z_OK;
}

Result<> GzipEncoder::feed(std::span<const char> in, bool finish, const ByteSink& out) {
  z_stream& z = impl_->z;
  if (!impl_->ok) return fail(Error("gzip: out of memory"));
  const std::span<char> buf = outChunk(impl_->out);
  // zlib declares its input pointer non-const but only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = uInt(buf.size());
    int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through: it only means there was nothing left to do, as when the previous
    // round filled the buffer exactly.
    if (rc == Z_STREAM_ERROR) return fail(zlibError(z, rc));
    if (size_t got = buf.size() - z.avail_out; got > 0)
      if (auto st = out(buf.first(got)); !st) return st;
    // Without finish, a full buffer may hide more output, so another round runs even with the
    // input used up. With finish, only Z_STREAM_END shows that the trailer has been written.
    if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

struct GzipDecoder::Impl {
  z_stream z{};
  bool ok = false;
  bool started = false;
  // True between the end of one member and the first byte of the next; finish accepts the stream
  // only in this state.
  bool memberEnded = false;
  std::unique_ptr<char[]> out;
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {
  impl_->ok = inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (impl_->ok) inflateEnd(&impl_->z);
}

Result<GzipDecoder::Step> GzipDecoder::decode(std::span<const char> in, std::span<char> out) {
  z_stream& z = impl_->z;
  if (!impl_->ok) return fail(Error("gzip: out of memory"));
  if (!in.empty()) impl_->started = true;
  in = in.first(std::min(in.size(), kMaxRun));
  out = out.first(std::min(out.size(), kMaxRun));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  for (;;) {
    if (impl_->memberEnded) {
      // The reset waits for a further byte, so memberEnded stays true when the input stops exactly
      // at a member's end.
      if (z.avail_in == 0) break;
      // More bytes after a member: they must be another whole member.
      inflateReset(&z);
      impl_->memberEnded = false;
    }
    if (z.avail_out == 0) break;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      impl_->memberEnded = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress without more input
    if (rc != Z_OK) return fail(zlibError(z, rc));
  }
  // Counted against the clipped spans: given 3 GiB, one call uses at most 1 GiB and the caller
  // offers the rest again.
  Step step{in.size() - z.avail_in, out.size() - z.avail_out};
  // With input and room zlib always moves; a call that did not would have its caller loop forever.
  if (!in.empty() && !out.empty() && step.used == 0 && step.produced == 0) return fail(Error("gzip: stalled"));
  return step;
}

// If out fails, the decoder is already past the bytes behind that chunk, so the same input cannot
// be fed again.
Result<> GzipDecoder::feed(std::span<const char> in, const ByteSink& out) {
  const std::span<char> buf = outChunk(impl_->out);
  for (;;) {
    auto step = decode(in, buf);
    if (!step) return fail(step.error());
    in = in.subspan(step->used);
    if (step->produced > 0)
      if (auto st = out(buf.first(step->produced)); !st) return st;
    // A full buffer may leave output inside zlib even when the input is used up.
    if (in.empty() && step->produced < buf.size()) return {};
  }
}

Result<> GzipDecoder::finish() const {
  if (!impl_->started) return fail(Error("gzip: EOF"));
  if (!impl_->memberEnded) return fail(Error("gzip: unexpected EOF"));
  return {};
}

bool GzipDecoder::started() const { return impl_->started; }

Result<std::vector<GzipMember>> gzipMembers(Reader& src, std::span<char> in, std::span<char> out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail(Error("gzip: out of memory"));
  // Ends zlib's state on every return below; it is declared only after inflateInit2 has succeeded.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  in = in.first(std::min(in.size(), kMaxRun));
  out = out.first(std::min(out.size(), kMaxRun));
  std::vector<GzipMember> members;
  GzipMember at;          // the member being read, so far; zlib's own counters are 32 bits on Windows
  bool inMember = false;  // bytes of a member not yet ended were given
  for (;;) {
    auto n = src.read(in);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(*n);
    while (z.avail_in > 0) {
      inMember = true;
      const uInt given = z.avail_in;
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      // Only what inflate took counts: with 1000 bytes given and 400 left over, stored grows by
      // 600 and the 400 begin the next member.
      at.stored += given - z.avail_in;
      at.length += out.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        members.push_back(at);
        at = {};
        inflateReset(&z);
        inMember = false;
      } else if (rc == Z_BUF_ERROR && given == z.avail_in && z.avail_out == out.size()) {
        return fail(Error("gzip: stalled"));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(zlibError(z, rc));
      }
    }
  }
  // No input at all and a stream cut inside a member get different errors, as in
  // GzipDecoder::finish.
  if (members.empty() && !inMember) return fail(Error("gzip: EOF"));
  if (inMember) return fail(Error("gzip: unexpected EOF"));
  return members;
}

// Both src and the memory behind in are borrowed and must outlive the reader.
GzipReader::GzipReader(Reader& src, std::span<char> in) : src_(src), in_(in) {}

Result<size_t> GzipReader::read(std::span<char> out) {
  // An empty out has to return here: decode would use no input, and the loop below would never
  // end.
  if (done_ || out.empty()) return size_t(0);
  for (;;) {
    if (pending_.empty() && !eof_) {
      auto n = src_.read(in_);
      if (!n) return fail(n.error());
      if (*n == 0)
        eof_ = true;
      else
        pending_ = in_.first(*n);
    }
    if (pending_.empty()) {
      // The end is reported only once the last member has proved whole; a cut stream gives the
      // error, and gives it again on later calls.
      if (auto st = dec_.finish(); !st) return fail(st.error());
      done_ = true;
      return size_t(0);
    }
    auto step = dec_.decode(pending_, out);
    if (!step) return fail(step.error());
    pending_ = pending_.subspan(step->used);
    // Header or trailer bytes can be used up without producing anything. Returning 0 then would
    // look like the end, so the loop goes on.
    if (step->produced > 0) return step->produced;
  }
}

uint32_t crc32Of(std::span<const char> data) {
  // crc32_z takes a size_t length, so large data needs no splitting into uInt runs.
  return uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace tarv
