// The swap journal: what an install is about to move into the trash, and putting back what a kill left missing.
#include "update/updater.h"

namespace tarv {

namespace {

Path journalPath(const Updater& u) { return u.dir({"swaps.json"}); }

}  // namespace

Result<> Updater::beginInstall(const std::vector<FileEntry>& changed, installPlan& plan) const {
  plan.stamp = nowNs();
  swapJournal j;
  j.Stamp = plan.stamp;
  for (const FileEntry& e : changed) j.Changed.push_back(e.Path);
  j.Stale = plan.stale;
  // Written and flushed before the first file moves, so that no kill or power cut can leave a move unrecorded.
  return writeJSON(journalPath(*this), j);
}

void Updater::endInstall() const { (void)removePath(journalPath(*this)); }

bool Updater::recoverSwaps() const {
  swapJournal j;
  if (!readJSON(journalPath(*this), j)) {
    // Unreadable, there is nothing to go by; a file still missing keeps the run from reporting success offline.
    (void)removePath(journalPath(*this));
    return true;
  }
  Manifest last;
  (void)readJSON(dir({"installed.json"}), last);
  const auto listed = listedPaths(last);

  bool whole = true;
  auto putBack = [&](const std::string& path, std::string_view index) {
    // The journal is ours, but a path that could lead outside the game is never acted on.
    if (!checkPath(path) || j.Stamp == 0) return;
    Path target = localPath(Root, path);
    Path trashed = dir({"trash", trashName(j.Stamp, index, target)});
    // Only the state between the two renames of a swap, or a removal not yet recorded, needs undoing.
    if (lstatPath(target) || !lstatPath(trashed)) return;
    (void)makeDirs(target.parent_path());
    if (!renamePath(trashed, target)) whole = false;
  };
  for (size_t i = 0; i < j.Changed.size(); ++i) {
    putBack(j.Changed[i], format("%d", int64_t(i)));
    // A replaced file kept next to its target (the trash being on another volume) goes back if the target is
    // missing, and is removed once the new file is in place.
    if (!checkPath(j.Changed[i])) continue;
    Path target = localPath(Root, j.Changed[i]), old = oldPath(target);
    if (!lstatPath(old)) continue;
    if (lstatPath(target))
      (void)removeAll(old);
    else if (!renamePath(old, target))
      whole = false;
  }
  // A stale file comes back only while installed.json still lists it; once the new build is recorded it is gone.
  for (size_t i = 0; i < j.Stale.size(); ++i)
    if (listed.contains(j.Stale[i])) putBack(j.Stale[i], format("s%d", int64_t(i)));
  // A file that could not go back keeps its journal and its copy in the trash for the next run.
  if (whole) endInstall();
  return whole;
}

std::string Updater::missingInstalled() const {
  Manifest last;
  if (!readJSON(dir({"installed.json"}), last)) return {};
  for (const FileEntry& e : last.files()) {
    auto info = statPath(localPath(Root, e.Path));
    if (!info || !info->regular) return e.Path;
  }
  return {};
}

}  // namespace tarv
