// Decoding a downloaded object (gzip or raw) into verified content filed under its SHA-256.
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/crypto.h"
#include "update/updater.h"

namespace tarv {

namespace {

constexpr size_t kBufSize = size_t(1) << 20;

// Each download worker reuses its own two buffers across objects: fresh memory is slow to touch.
std::span<char> inBuffer() {
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  return {buf.get(), kBufSize};
}

std::span<char> outBuffer() {
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  return {buf.get(), kBufSize};
}

// A gzip stream of one or more members read from a file. Every member must start with a
// valid header, so bytes after the last member that are not another member are an error.
class gzipReader {
 public:
  gzipReader(File& f, std::span<char> in) : f_(f), in_(in) {}
  ~gzipReader() {
    if (init_) inflateEnd(&z_);
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  // Reads the first member's header.
  Status start() {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail(Error("gzip: out of memory"));
    init_ = true;
    gz_header head{};
    if (inflateGetHeader(&z_, &head) != Z_OK) return fail(Error("gzip: cannot read the header"));
    unsigned char none = 0;
    while (head.done != 1) {
      if (z_.avail_in == 0) {
        if (auto st = fill(); !st) return st;
        if (eof_) return fail(Error(z_.total_in == 0 ? "gzip: EOF" : "gzip: unexpected EOF"));
      }
      // Z_BLOCK stops after the header, before any content is produced.
      z_.next_out = &none;
      z_.avail_out = 1;
      int rc = inflate(&z_, Z_BLOCK);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zError(rc));
    }
    return {};
  }

  // Reads decoded content; 0 at the end of the last member.
  Result<size_t> read(std::span<char> out) {
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = uInt(out.size());
    while (!done_ && z_.avail_out == out.size()) {
      if (z_.avail_in == 0) {
        if (auto st = fill(); !st) return fail(st.error());
      }
      if (memberEnded_) {
        if (z_.avail_in == 0) {  // only at the end of the file
          done_ = true;
          break;
        }
        inflateReset(&z_);
        memberEnded_ = false;
      }
      if (z_.avail_in == 0) return fail(Error("gzip: unexpected EOF"));
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        return fail(zError(rc));
      }
    }
    return out.size() - z_.avail_out;
  }

 private:
  Status fill() {
    if (eof_) return {};
    auto n = f_.read(in_);
    if (!n) return fail(n.error());
    if (*n == 0) eof_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = uInt(*n);
    return {};
  }

  Error zError(int rc) const {
    const char* text = z_.msg ? z_.msg : ::zError(rc);
    return Error(std::string("gzip: ") + text);
  }

  File& f_;
  std::span<char> in_;
  z_stream z_{};
  bool init_ = false;
  bool eof_ = false;
  bool memberEnded_ = false;
  bool done_ = false;
};

}  // namespace

Status Updater::unpack(const Path& partial, const FileEntry& e) const {
  auto in = File::open(partial, File::Mode::read);
  if (!in) return fail(in.error());

  std::optional<gzipReader> gz;
  if (e.Enc == "gz") {
    gz.emplace(*in, inBuffer());
    if (auto st = gz->start(); !st) return fail(errorf("%w: %v", errCorrupt, st.error()));
  }

  const Path object = objectPath(e.SHA256);
  Path tmp = object;
  tmp += ".tmp";
  auto out = File::open(tmp, File::Mode::fresh);
  if (!out) return fail(out.error());

  // One byte beyond Size is enough to tell that the content is too long. validate caps Size far below the
  // 64-bit limit; the bound keeps the sum sound for an entry that never went through it.
  const int64_t limit = std::clamp<int64_t>(e.Size, -1, kMaxEntrySize) + 1;
  const std::span<char> buf = outBuffer();
  Sha256 digest;
  int64_t copied = 0;
  tarv::Status st;
  while (copied < limit) {
    std::span<char> chunk = buf.first(size_t(std::min<int64_t>(int64_t(buf.size()), limit - copied)));
    auto n = gz ? gz->read(chunk) : in->read(chunk);
    if (!n) {
      st = fail(n.error());
      break;
    }
    if (*n == 0) break;
    digest.update(chunk.first(*n));
    if (auto w = out->write(chunk.first(*n)); !w) {
      st = w;
      break;
    }
    copied += int64_t(*n);
  }
  // The object is on disk before the rename that files it vouches for it.
  if (st && copied == e.Size) st = out->sync();
  tarv::Status closed = out->close();
  if (st && !closed) st = closed;
  if (st && (copied != e.Size || digest.hexDigest() != e.SHA256)) st = fail(errCorrupt);

  if (!st) {
    (void)removePath(tmp);
    if (st.error().is(errCorrupt)) return st;
    return fail(errorf("%w: %v", errCorrupt, st.error()));
  }
  return renamePath(tmp, object);
}

}  // namespace tarv
