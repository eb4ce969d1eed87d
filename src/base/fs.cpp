// File helpers shared by both platforms: copying, whole-file reads, atomic replacement, private files.
#include "base/fs.h"

#include <vector>

namespace tarv {

namespace {

// One reused 1 MiB buffer per thread: fresh memory is slow to touch.
std::span<char> ioBuffer() {
  thread_local std::vector<char> buf(1 << 20);
  return buf;
}

}  // namespace

Status copyFile(const Path& from, const Path& to) {
  auto src = File::open(from, File::Mode::read);
  if (!src) return fail(src.error());
  auto dst = File::open(to, File::Mode::fresh);
  if (!dst) return fail(dst.error());
  std::span<char> buf = ioBuffer();
  Status copied;
  for (;;) {
    auto n = src->read(buf);
    if (!n) {
      copied = fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (copied = dst->write(buf.first(*n)); !copied) break;
  }
  if (copied) copied = dst->sync();
  auto closed = dst->close();
  return copied ? closed : copied;
}

Status createPrivateFile(const Path& p, std::string_view data) {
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
  std::span<char> buf = ioBuffer();
  for (;;) {
    auto n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

Status writeFileAtomic(const Path& p, std::string_view data) {
  Path tmp = p;
  tmp += ".tmp";
  auto f = File::open(tmp, File::Mode::fresh, 0644);
  if (!f) return fail(f.error());
  auto written = f->write(data);
  // On disk before the rename publishes it, so a power cut leaves the old file or the whole new one.
  if (written) written = f->sync();
  auto closed = f->close();
  if (!written) return written;
  if (!closed) return closed;
  return renamePath(tmp, p);
}

}  // namespace tarv
