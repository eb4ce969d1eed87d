// Decoding an object (gzip or raw) as it arrives into verified content filed under its SHA-256.
#include <algorithm>
#include <optional>

#include "update/state_dir.h"
#include "update/unpacker.h"

namespace tarv {

namespace {

Error corrupt(const Error& cause) { return cause.is(errCorrupt) ? cause : errorf("%w: %v", errCorrupt, cause); }

// A failure while decoding: the disk refusing the decoded bytes says nothing about them and stays the disk's
// error; anything else means the stored bytes cannot be the entry's.
Error decodeError(const Error& cause) { return cause.is(errWriteFailed) ? cause : corrupt(cause); }

}  // namespace

unpacker::unpacker(const Updater& u, const FileEntry& e, Source source)
    : e_(e),
      object_(u.objectPath(e.SHA256)),
      tmp_(stateDir::withSuffix(object_, stateDir::kDecoding)),
      decode_(source == Source::stored && e.Enc == "gz"),
      toTmp_(decode_ || source == Source::content) {}

void unpacker::reset() {
  if (out_) {
    (void)out_->close();
    out_.reset();
    (void)removePath(tmp_);
  }
  content_.reset();
  failed_ = false;
}

Result<> unpacker::take(std::span<const char> content) {
  // validate caps Size far below the 64-bit limit; the bound keeps the sum sound for an entry that never went
  // through it. Content past Size is wrong however it goes on.
  const int64_t size = content_->size();
  if (size > std::clamp<int64_t>(e_.Size, 0, kMaxEntrySize)) return fail(errCorrupt);
  // A write that the disk refuses is the disk's error: the content may well be right.
  if (!out_) return {};
  if (auto st = out_->write(content); !st) return st;
  // The disk takes a big object as it is decoded, and the flush that files it waits for the last part only.
  if ((size - int64_t(content.size())) / kFlushBehind != size / kFlushBehind) out_->startFlush();
  return {};
}

Result<> unpacker::feed(std::span<const char> stored) {
  if (!content_) {
    content_.emplace(decode_);
    if (toTmp_) {
      auto f = File::open(tmp_, File::Mode::fresh);
      if (!f) return check(fail(f.error()));
      out_.emplace(std::move(*f));
    }
  }
  auto st = content_->feed(stored, [&](std::span<const char> c) { return take(c); });
  if (!st) return check(decode_ ? fail(decodeError(st.error())) : std::move(st));
  return {};
}

Result<> unpacker::feedFrom(Reader& in, int64_t n) {
  // feed's own errors pass as they are; a failure to read the bytes makes them unusable.
  std::optional<Error> fed;
  auto pass = [&](std::span<const char> chunk) -> Result<> {
    auto st = feed(chunk);
    if (!st) fed = st.error();
    return st;
  };
  auto copied = copy(in, pass, scratchBuffer(), n);
  if (!copied) return check(fail(fed ? *fed : corrupt(copied.error())));
  return {};
}

Result<> unpacker::feedFile(const Path& p, int64_t n) {
  auto in = File::open(p, File::Mode::read);
  if (!in) return fail(in.error());
  return feedFrom(*in, n);
}

Result<> unpacker::finish(const Path& partial) {
  auto verify = [&]() -> Result<> {
    if (!content_)
      if (auto st = feed({}); !st) return st;
    if (auto st = content_->finish(); !st) return fail(corrupt(st.error()));
    if (out_) {
      Result<> closed = out_->close();
      out_.reset();
      if (!closed) return closed;
    }
    if (content_->size() != e_.Size || content_->hexDigest() != e_.SHA256) return fail(errCorrupt);
    return {};
  };
  Result<> st = verify();
  // Not flushed here: download flushes the objects it files many at once, and a run checks every object it
  // finds at its start again before using it.
  if (st) st = renamePath(toTmp_ ? tmp_ : partial, object_);
  // The stored bytes of a decoded object are of no further use.
  if (st && decode_) st = removePath(partial);
  if (!st) (void)removePath(tmp_);
  content_.reset();
  return check(std::move(st));
}

Result<> Updater::fileObject(Reader& content, const FileEntry& e) const {
  unpacker object(*this, e, unpacker::Source::content);
  if (auto st = object.feedFrom(content); !st) return st;
  return object.finish({});
}

Result<> Updater::unpack(const Path& partial, const FileEntry& e) const {
  unpacker content(*this, e);
  if (auto st = content.feedFile(partial); !st) return st;
  return content.finish(partial);
}

}  // namespace tarv
