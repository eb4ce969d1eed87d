// Installing verified objects in place of the changed files by staged renames.
#include <algorithm>
#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "manifest/path_set.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

Path oldPath(const Path& target) { return stateDir::withSuffix(target, stateDir::kReplaced); }

namespace {

// Moves stale files of the installed build out of the way of the directories that target needs, so that a file
// can become a directory in one run. A file there that no build listed stops the run before the download; one
// that appeared since is left for makeDirs to report.
void clearWay(const Updater& u, const Path& target, const installPlan& plan, const PathSet& stale,
              const std::map<std::string, size_t>& staleIndex) {
  Path rel = target.lexically_relative(u.Root).parent_path();
  Path at = u.Root;
  std::string path;
  for (const Path& part : rel) {
    at /= part;
    if (!path.empty()) path.push_back('/');
    path.append(pathUTF8(part));
    // A link to a directory (one moved to another drive) serves as the directory.
    if (auto info = statPath(at); info && info->dir) continue;
    if (!lstatPath(at)) return;
    const auto listedAs = stale.find(path);
    if (!listedAs) return;
    const size_t index = staleIndex.at(std::string(*listedAs));
    Path trashed = u.dir({stateDir::kTrash, stateDir::trashName(plan.stamp, true, index, at)});
    // On another volume than the trash it is deleted outright, as removing stale files does.
    if (auto moved = renamePath(at, trashed); !moved && moved.error().is(errCrossDevice)) (void)removePath(at);
    return;
  }
}

}  // namespace

Result<> Updater::apply(const EntryList& changed, HashCache& cache, const installPlan& plan) const {
  status("Установка");
  // The last entry that needs an object takes it by rename; the earlier ones get copies. Which those are comes
  // from the entries' places sorted by object, let go once marked: 4 bytes an entry for a moment, then a bit.
  std::vector<bool> copies(changed.size());
  {
    std::vector<uint32_t> byObject(changed.size());
    std::iota(byObject.begin(), byObject.end(), 0u);
    std::ranges::stable_sort(byObject, {}, [&](uint32_t i) { return std::string_view(changed[i].SHA256); });
    for (size_t k = 0; k + 1 < byObject.size(); ++k)
      if (changed[byObject[k]].SHA256 == changed[byObject[k + 1]].SHA256) copies[byObject[k]] = true;
  }
  // Stale paths as the file system compares them, and each one's place in the stale list (its trash name).
  PathSet stale;
  std::map<std::string, size_t> staleIndex;
  for (size_t i = 0; i < plan.stale.size(); ++i)
    if (!stale.insert(plan.stale[i])) staleIndex.emplace(plan.stale[i], i);

  if (auto st = makeDirs(dir({stateDir::kTrash})); !st) return st;

  const int64_t n = int64_t(changed.size());
  // A file in place is recorded in the cache as it now stands.
  auto record = [&](const FileEntry& e, const Path& target, int64_t i) {
    if (auto info = statPath(target))
      cache.record(e.Path, {info->size, info->mtimeNs, Digest::fromHex(e.SHA256).value_or(Digest{})});
    progress("apply", i + 1, n);
  };
  for (int64_t i = 0; i < n; ++i) {
    const FileEntry& e = changed[size_t(i)];
    Path target = localPath(Root, e.Path);
    Path staged = stateDir::withSuffix(target, stateDir::kStaged);
    if (!staleIndex.empty()) clearWay(*this, target, plan, stale, staleIndex);
    if (auto st = makeDirs(target.parent_path()); !st) return st;

    // Checked again here, as the player may have put something there since the run began.
    if (auto r = checkTarget(e, plan); !r) return r;
    auto existing = lstatPath(target);

    Path object = objectPath(e.SHA256);
    // A new file that no later entry needs: the object goes straight into place, and a staged file that an earlier
    // run left beside it (of no use, and it would stay there for ever) goes. A file that replaces another is
    // staged beside it first, so that its swap is two renames with the new content at hand: a program that holds
    // the old file open (a scanner, on Windows) is waited out at the swap. Copies, and files across volumes, are
    // staged too.
    if (!existing && !copies[size_t(i)]) {
      (void)removePath(staged);
      (void)setExecutable(object, e.Exec);
      auto st = renamePath(object, target);
      if (st) {
        record(e, target, i);
        continue;
      }
      if (!st.error().is(errCrossDevice)) {
        // A missing object is reported as when it is staged.
        if (!lstatPath(object)) return st;
        return fail(errorf("не положить %s: %w", e.Path, st.error()));
      }
    }
    Result<> staging = copies[size_t(i)] ? copyFile(object, staged) : renamePath(object, staged);
    // A directory of the game on another volume (a junction or link to another drive) takes a copy instead.
    if (!staging && staging.error().is(errCrossDevice)) {
      staging = copyFile(object, staged);
      if (staging) (void)removePath(object);
    }
    if (!staging) return staging;
    (void)setExecutable(staged, e.Exec);

    if (!existing) {
      if (auto st = renamePath(staged, target); !st) return fail(errorf("не положить %s: %w", e.Path, st.error()));
    } else {
      // The old file (or a directory of the installed build's files) goes to the trash, so a failed swap can put
      // it back.
      Path trashed = dir({stateDir::kTrash, stateDir::trashName(plan.stamp, false, size_t(i), target)});
      auto st = renamePath(target, trashed);
      // On another volume than the trash, the old file waits next to the target until the new one is in place.
      const bool aside = !st && st.error().is(errCrossDevice);
      if (aside) {
        trashed = oldPath(target);
        st = renamePath(target, trashed);
      }
      if (!st) {
        (void)removePath(staged);
        return fail(errorf("не заменить %s: %w", e.Path, st.error()));
      }
      if (auto placed = renamePath(staged, target); !placed) {
        (void)renamePath(trashed, target);
        return fail(errorf("не заменить %s: %w", e.Path, placed.error()));
      }
      if (aside) (void)removeAll(trashed);
    }

    record(e, target, i);
  }
  return {};
}

}  // namespace tarv
