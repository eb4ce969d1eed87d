// Decoding a downloaded object (gzip or raw) into verified content filed under its SHA-256.
#include <algorithm>
#include <optional>

#include "base/gzip.h"
#include "platform/crypto.h"
#include "update/updater.h"

namespace tarv {

Result<> Updater::unpack(const Path& partial, const FileEntry& e) const {
  auto in = File::open(partial, File::Mode::read);
  if (!in) return fail(in.error());
  // Each download worker reuses its own buffers across objects: the compressed input and the content.
  std::optional<GzipReader> gz;
  if (e.Enc == "gz") gz.emplace(*in, scratchBuffer(Scratch::input));
  return fileObject(gz ? static_cast<Reader&>(*gz) : *in, e);
}

Result<> Updater::fileObject(Reader& content, const FileEntry& e) const {
  const Path object = objectPath(e.SHA256);
  Path tmp = object;
  tmp += ".tmp";
  auto out = File::open(tmp, File::Mode::fresh);
  if (!out) return fail(out.error());

  // One byte beyond Size is enough to tell that the content is too long. validate caps Size far below the
  // 64-bit limit; the bound keeps the sum sound for an entry that never went through it.
  const int64_t limit = std::clamp<int64_t>(e.Size, -1, kMaxEntrySize) + 1;
  auto hashed = copyAndHash(
      content, [&](std::span<const char> chunk) { return out->write(chunk); }, scratchBuffer(), limit);
  Result<> st;
  if (!hashed) st = fail(hashed.error());
  // The object is on disk before the rename that files it vouches for it.
  if (st && hashed->size == e.Size) st = out->sync();
  Result<> closed = out->close();
  if (st && !closed) st = closed;
  if (st && (hashed->size != e.Size || hashed->sha256 != e.SHA256)) st = fail(errCorrupt);

  if (!st) {
    (void)removePath(tmp);
    if (st.error().is(errCorrupt)) return st;
    return fail(errorf("%w: %v", errCorrupt, st.error()));
  }
  return renamePath(tmp, object);
}

}  // namespace tarv
