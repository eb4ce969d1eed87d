// File helpers shared by both platforms: copying, whole-file reads, atomic replacement.
#include "base/fs.h"

#include <vector>

#include "base/json.h"

namespace tarv {

namespace {

// One reused 1 MiB buffer per thread: fresh memory is slow to touch.
std::span<char> ioBuffer() {
  thread_local std::vector<char> buf(1 << 20);
  return buf;
}

}  // namespace

Path parentDir(const Path& p) {
  // A network path \\server\share\... has the share as the top of its tree, as C:\ is of a drive, but
  // std::filesystem (libstdc++ on Windows) reads it as the directories "server" and "share" under a root.
  const Path::string_type& s = p.native();
  auto isSep = [](auto c) { return c == '\\' || c == '/'; };
  bool unc = Path::preferred_separator == '\\' && s.size() > 2 && isSep(s[0]) && isSep(s[1]) && !isSep(s[2]) &&
             s[2] != '?' && s[2] != '.';
  if (!unc) return p.parent_path();
  size_t server = 2;
  while (server < s.size() && !isSep(s[server])) server++;
  if (server == s.size()) return p;
  size_t share = server + 1;
  while (share < s.size() && !isSep(s[share])) share++;
  Path top(s.substr(0, share) + Path::string_type(1, Path::preferred_separator));
  Path parent = p.parent_path();
  return parent.native().size() <= share ? top : parent;
}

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

Result<std::string> readFileText(const std::string& path) {
  Path p = pathFromUTF8(path);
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

Status writeFileAtomic(const std::string& path, std::string_view data) {
  Path p = pathFromUTF8(path);
  Path tmp = pathFromUTF8(path + ".tmp");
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
