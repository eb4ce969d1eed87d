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
  for (int64_t i = 0; i < n; ++i) {
    const FileEntry& e = changed[size_t(i)];
    Path target = localPath(Root, e.Path);
    Path staged = stateDir::withSuffix(target, stateDir::kStaged);
    if (!staleIndex.empty()) clearWay(*this, target, plan, stale, staleIndex);
    if (auto st = makeDirs(target.parent_path()); !st) return st;

    // Checked again here, as the player may have put something there since the run began.
    if (auto r = checkTarget(e, plan); !r) return r;
    auto existing = lstatPath(target);

    // What goes into place: the object itself, renamed there, or a copy of it staged next to the target (for an
    // object that later entries take too, and across volumes: a directory of the game on another volume, a
    // junction or link to another drive).
    const Path object = objectPath(e.SHA256);
    Path from = object;
    auto stage = [&]() -> Result<> {
      if (auto st = copyFile(object, staged); !st) return st;
      (void)setExecutable(staged, e.Exec);
      from = staged;
      return {};
    };
    if (copies[size_t(i)]) {
      if (auto st = stage(); !st) return st;
    } else {
      // A staged file that an earlier run left is of no use, and would stay beside the game's file for ever.
      (void)removePath(staged);
      (void)setExecutable(object, e.Exec);
    }
    auto place = [&]() -> Result<> {
      auto st = renamePath(from, target);
      if (st || from != object || !st.error().is(errCrossDevice)) return st;
      if (st = stage(); !st) return st;
      if (st = renamePath(staged, target); st) (void)removePath(object);
      return st;
    };
    // A missing object is reported as it is, as when it is staged; a failure to put the new file in place says
    // where.
    auto placeFailed = [&](const char* what, Error err) -> Result<> {
      if (from == staged) (void)removePath(staged);
      if (from == object && !lstatPath(object)) return fail(std::move(err));
      return fail(errorf("%s %s: %w", what, e.Path, err));
    };

    if (!existing) {
      if (auto st = place(); !st) return placeFailed("не положить", st.error());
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
        if (from == staged) (void)removePath(staged);
        return fail(errorf("не заменить %s: %w", e.Path, st.error()));
      }
      if (auto placed = place(); !placed) {
        (void)renamePath(trashed, target);
        return placeFailed("не заменить", placed.error());
      }
      if (aside) (void)removeAll(trashed);
    }

    if (auto info = statPath(target))
      cache.record(e.Path, {info->size, info->mtimeNs, Digest::fromHex(e.SHA256).value_or(Digest{})});
    progress("apply", i + 1, n);
  }
  return {};
}

}  // namespace tarv
