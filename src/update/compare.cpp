// Finding the manifest entries whose local file is missing or differs, with the hash cache.
#include "platform/crypto.h"
#include "update/updater.h"

namespace tarv {

Result<CompareResult> Updater::compare(const Manifest& m) const {
  CompareResult out;
  HashCache& cache = out.cache;
  // A missing or malformed cache, or one that is not an object, leaves it empty.
  if (!Verify) (void)readJSON(dir({"hashes.json"}), cache);

  // validate caps the sum of Size at 2^62: neither total nor done can overflow.
  int64_t total = 0;
  for (const FileEntry& e : m.files()) total += e.Size;
  int64_t done = 0;
  status("Проверка файлов");

  for (const FileEntry& e : m.files()) {
    auto info = statPath(localPath(Root, e.Path));
    if (!info || !info->regular || info->size != e.Size) {
      cache.erase(e.Path);
      out.changed.push_back(e);
      done += e.Size;
      progress("check", done, total);
      continue;
    }
    auto rec = cache.find(e.Path);
    if (rec == cache.end() || rec->second.Size != info->size || rec->second.MTime != info->mtimeNs) {
      auto h = hashFile(localPath(Root, e.Path), [&](int64_t n) { progress("check", done + n, total); });
      if (!h) return fail(h.error());
      hashEntry fresh{info->size, info->mtimeNs, std::move(*h)};
      if (rec == cache.end())
        rec = cache.emplace(e.Path, std::move(fresh)).first;
      else
        rec->second = std::move(fresh);
    }
    if (rec->second.SHA != e.SHA256) out.changed.push_back(e);
    done += e.Size;
    progress("check", done, total);
  }
  return out;
}

}  // namespace tarv
