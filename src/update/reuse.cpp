// Objects copied from files the game already holds under other paths, so that content the new build only moves,
// renames or duplicates is not downloaded again.
#include <algorithm>
#include <optional>
#include <ranges>
#include <set>
#include <vector>

#include "base/encoding.h"
#include "base/flusher.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// Ends a long copy as soon as the run is cancelled, rather than after the whole file.
class cancellableReader final : public Reader {
 public:
  cancellableReader(Reader& r, const Context& ctx) : r_(r), ctx_(ctx) {}
  Result<size_t> read(std::span<char> buf) override {
    if (auto st = ctx_.err(); !st) return fail(st.error());
    return r_.read(buf);
  }

 private:
  Reader& r_;
  const Context& ctx_;
};

// A wanted object and the local files whose cache records name its content.
struct reuseJob {
  const FileEntry* entry = nullptr;
  std::vector<Path> from;
};

}  // namespace

Result<std::optional<EntryList>> Updater::reuseLocal(const Context& ctx, const EntryList& changed,
                                                     const HashCache& cache) const {
  // One pass over the records, looking up only the wanted content: with nothing to reuse this costs no file access.
  // The wanted content is the changed entries by object, the records found each with the place of its object's
  // first entry there.
  if (cache.size() == 0) return std::nullopt;
  auto shaOf = [](const FileEntry* e) { return std::string_view(e->SHA256); };
  const std::vector<const FileEntry*> byObject = entriesByObject(changed);
  auto firstOf = [&](std::string_view sha) -> std::optional<size_t> {
    auto it = std::ranges::lower_bound(byObject, sha, {}, shaOf);
    if (it == byObject.end() || (*it)->SHA256 != sha) return std::nullopt;
    return size_t(it - byObject.begin());
  };
  using record = std::pair<std::string_view, hashEntry>;
  std::vector<std::pair<size_t, record>> found;
  cache.forEach([&](std::string_view path, const hashEntry& h) {
    char hex[64];
    hexLowerInto(h.SHA.bytes, hex);
    if (auto at = firstOf(std::string_view(hex, sizeof hex))) found.push_back({*at, {path, h}});
  });
  if (found.empty()) return std::nullopt;
  std::ranges::stable_sort(found, {}, &std::pair<size_t, record>::first);

  std::vector<reuseJob> jobs;
  int64_t total = 0;
  for (const FileEntry& e : changed) {
    // Each object once, for its first entry.
    const std::optional<size_t> at = firstOf(e.SHA256);
    if (!at || byObject[*at] != &e) continue;
    auto [from, to] = std::ranges::equal_range(found, *at, {}, &std::pair<size_t, record>::first);
    // An object left by an earlier run is download's to check.
    if (from == to || lstatPath(objectPath(e.SHA256))) continue;
    reuseJob job{&e, {}};
    for (const auto& [path, h] : std::ranges::subrange(from, to) | std::views::values) {
      Path local = localPath(Root, path);
      // A record vouches for a file only while the file keeps the size and time it was hashed at.
      auto info = statPath(local);
      if (h.Size == e.Size && info && info->regular && info->size == h.Size && info->mtimeNs == h.MTime)
        job.from.push_back(std::move(local));
    }
    if (job.from.empty()) continue;
    total += e.Size;
    jobs.push_back(std::move(job));
  }
  // Without an objects directory download reports the failure. The folders are those of every changed object:
  // the download that follows needs the others.
  if (jobs.empty() || !makeObjectDirs(byObject)) return std::nullopt;

  status("Копирование с диска: %d файлов, %.1f МБ", jobs.size(), double(total) / 1048576.0);
  std::set<std::string_view> filed;
  Flusher flusher;
  for (const reuseJob& job : jobs) {
    for (const Path& from : job.from) {
      if (auto st = ctx.err(); !st) return fail(st.error());
      auto in = File::open(from, File::Mode::read);
      if (!in) continue;
      cancellableReader content(*in, ctx);
      // Copied, never moved: the install may still need the source where it is. The copy is checked like a
      // download, so a file changed since its record is not used, and its object is then downloaded. It goes on
      // disk with the others once all are copied.
      if (fileObject(content, *job.entry)) {
        filed.insert(job.entry->SHA256);
        flusher.add(objectPath(job.entry->SHA256));
        break;
      }
    }
  }
  if (auto st = ctx.err(); !st) return fail(st.error());
  if (auto st = flusher.finish(); !st) return fail(st.error());
  if (filed.empty()) return std::nullopt;

  EntryList missing;
  for (const FileEntry& e : changed)
    if (!filed.contains(e.SHA256)) missing.push_back(e);
  return missing;
}

}  // namespace tarv
