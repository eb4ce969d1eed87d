// File helpers shared by both platforms: copying, whole-file reads, atomic replacement, private files.
#include "base/fs.h"

#include <algorithm>
#include <vector>

#include "base/fs_fault.h"

namespace tarv {

FsFaultHook fsFaultHook = nullptr;

void setFsFaultHook(FsFaultHook hook) { fsFaultHook = hook; }

const Error errWriteFailed = Error::sentinel("write failed");

Result<> copyFile(const Path& from, const Path& to) {
  auto src = File::open(from, File::Mode::read);
  if (!src) return fail(src.error());
  auto dst = File::open(to, File::Mode::fresh);
  if (!dst) return fail(dst.error());
  Result<> copied;
  if (auto n = copy(
          *src, [&](std::span<const char> chunk) { return dst->write(chunk); }, scratchBuffer());
      !n)
    copied = fail(n.error());
  if (copied) copied = dst->sync();
  auto closed = dst->close();
  return copied ? closed : copied;
}

Result<> createPrivateFile(const Path& p, std::string_view data) {
  auto f = File::open(p, File::Mode::exclusive, 0600);
  if (!f) return fail(f.error());
  auto written = f->write(data);
  auto closed = f->close();
  if (written && closed) return {};
  // Half a key is no key: nothing is left at the name.
  (void)removePath(p);
  return written ? closed : written;
}

Result<std::string> readFileText(const Path& p) {
  auto f = File::open(p, File::Mode::read);
  if (!f) return fail(f.error());
  std::string out;
  if (auto info = statPath(p); info && info->size > 0) out.reserve(size_t(info->size));
  std::span<char> buf = scratchBuffer();
  for (;;) {
    auto n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

namespace {

// Moves tmp's modification time to a whole second after that of the file at p, unless it is later already.
Result<> timeAfter(const Path& tmp, const Path& p) {
  constexpr int64_t second = 1'000'000'000;
  auto was = statPath(p);
  if (!was) return {};  // nothing replaced
  auto now = statPath(tmp);
  if (!now) return fail(now.error());
  const int64_t wasSec = was->mtimeNs / second;
  if (now->mtimeNs / second > wasSec) return {};
  return setModTime(tmp, (wasSec + 1) * second);
}

// Puts the written tmp on disk and renames it over p, so a power cut leaves the old file or the whole new one.
Result<> publishFile(File& f, Result<> written, const Path& tmp, const Path& p, bool later) {
  if (written) written = f.sync();
  auto closed = f.close();
  if (!written) return written;
  if (!closed) return closed;
  if (later)
    if (auto st = timeAfter(tmp, p); !st) return st;
  return renamePath(tmp, p);
}

Result<> replaceFile(const Path& p, std::string_view data, bool later) {
  Path tmp = p;
  tmp += ".tmp";
  auto f = File::open(tmp, File::Mode::fresh, 0644);
  if (!f) return fail(f.error());
  auto written = f->write(data);
  return publishFile(*f, std::move(written), tmp, p, later);
}

// Writes the pieces to tmp through the scratch buffer: a piece as big as the buffer goes out as it is, after what
// the buffer holds.
Result<> writePieces(File& f, const PieceWriter& pieces) {
  Result<> written;
  std::span<char> buf = scratchBuffer();
  size_t held = 0;
  auto flush = [&] {
    if (written && held > 0) written = f.write(buf.first(held));
    held = 0;
    return bool(written);
  };
  pieces([&](std::string_view piece) {
    if (held + piece.size() > buf.size()) {
      if (!flush()) return false;
      if (piece.size() >= buf.size()) return bool(written = f.write(piece));
    }
    std::copy(piece.begin(), piece.end(), buf.data() + held);
    held += piece.size();
    return true;
  });
  flush();
  return written;
}

Path tmpOf(const Path& p) {
  Path tmp = p;
  return tmp += ".tmp";
}

}  // namespace

Result<> stageFile(const Path& p, const PieceWriter& pieces) {
  const Path tmp = tmpOf(p);
  auto f = File::open(tmp, File::Mode::fresh, 0644);
  if (!f) return fail(f.error());
  auto written = writePieces(*f, pieces);
  if (written) written = f->sync();
  auto closed = f->close();
  if (!written) return written;
  return closed;
}

Result<> publishStaged(const Path& p) { return renamePath(tmpOf(p), p); }

Result<> writeFileAtomicPieces(const Path& p, const PieceWriter& pieces) {
  if (auto st = stageFile(p, pieces); !st) return st;
  return publishStaged(p);
}

Result<> writeFileAtomic(const Path& p, std::string_view data) { return replaceFile(p, data, false); }

Result<> writeFileAtomicLater(const Path& p, std::string_view data) { return replaceFile(p, data, true); }

}  // namespace tarv
