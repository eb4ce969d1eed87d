// Files that the new build dropped, their removal into the trash, and emptying the trash.
#include <algorithm>
#include <functional>
#include <set>

#include "manifest/path_policy.h"
#include "manifest/path_set.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// The old paths (pathOf gives each one's path) that the new build dropped.
template <class Old, class PathOf>
std::vector<std::string> dropped(const Old& old, PathOf pathOf, const Manifest& newM) {
  // Case-insensitive as NTFS is, so a file that the new build merely renamed in case is kept.
  const EntryPaths current = EntryPaths::of(newM.files());
  std::vector<std::string> stale;
  for (const auto& o : old) {
    const std::string_view path = pathOf(o);
    // A path the policy rejects is never touched, whatever the old manifest said.
    if (!checkPath(path)) continue;
    if (!current.contains(path)) stale.emplace_back(path);
  }
  return stale;
}

}  // namespace

std::vector<std::string> staleFiles(const Manifest& oldM, const Manifest& newM) {
  return dropped(
      oldM.files(), [](const FileEntry& e) -> std::string_view { return e.Path; }, newM);
}

namespace {

// The members of an installed manifest that readInstalled takes: its build, and its entries one at a time.
struct installedText {
  int64_t Build = 0;
  struct entries {
    installedBuild* out;
    const std::function<void(const FileEntry&)>* take;
    TextArena* arena;
    // A repeated or null list starts afresh: the last one wins, as when a manifest is decoded.
    std::unique_ptr<json::Sink> sink() {
      struct list final : json::Sink {
        explicit list(const entries& e) : e_(e) {}
        const char* type() const override { return "array"; }
        bool null() override { return e_.out->startAgain(), true; }
        bool beginArray() override { return e_.out->startAgain(), true; }
        std::unique_ptr<json::Sink> element() override {
          return json::takeSink<FileEntry>([take = e_.take](const FileEntry& f) { (*take)(f); }, e_.arena);
        }
        entries e_;
      };
      return std::make_unique<list>(*this);
    }
  } Files;
};

template <class V, class R>
requires SameRecord<R, installedText>
void jsonFields(R& m, V&& f) {
  f("build", m.Build);
  f("files", m.Files);
}

}  // namespace

void installedBuild::startAgain() {
  stale.clear();
  listed = PathSet();
  files.clear();
}

Result<installedBuild> readInstalled(std::string&& installed, const Manifest& current, bool withFiles) {
  installedBuild out;
  const EntryPaths now = EntryPaths::of(current.files());
  // The entries' strings are views of the text, taken over for that; only escaped ones are copies.
  TextArena arena;
  const Text text = arena.adopt(std::move(installed));
  const std::function<void(const FileEntry&)> take = [&](const FileEntry& f) {
    out.listed.insert(std::string_view(f.Path));
    // A path the policy rejects is never touched, whatever the old manifest said.
    if (checkPath(f.Path) && !now.contains(f.Path)) out.stale.emplace_back(f.Path);
    if (withFiles) out.files.emplace_back(f.Path, f.Size);
  };
  installedText m{0, {&out, &take, &arena}};
  if (auto st = decodeJSON(text, m); !st) return fail(st.error());
  out.Build = m.Build;
  return out;
}

std::vector<std::string> staleFiles(const std::vector<std::string>& oldPaths, const Manifest& newM) {
  return dropped(
      oldPaths, [](const std::string& p) -> const std::string& { return p; }, newM);
}

std::vector<std::string> Updater::removeStale(const std::vector<std::string>& stale, int64_t stamp) const {
  (void)makeDirs(dir({stateDir::kTrash}));
  const std::string rootText = pathUTF8(Root);
  std::set<Path> candidates;
  std::vector<std::string> left;
  for (size_t i = 0; i < stale.size(); ++i) {
    Path local = localPath(Root, stale[i]);
    std::string name = stateDir::trashName(stamp, true, i, local);
    // Only what the old build installed goes: a directory standing there now is the player's own, and the
    // trash is emptied for good at the end of the run.
    auto info = lstatPath(local);
    if (info && info->dir) continue;
    // A file the player already deleted simply fails to move.
    if (!info) continue;
    if (auto moved = renamePath(local, dir({stateDir::kTrash, name})); !moved) {
      // On another volume than the trash it is deleted outright, as the trash would be emptied anyway.
      if (!moved.error().is(errCrossDevice) || !removePath(local)) {
        left.push_back(stale[i]);
        continue;
      }
    }
    for (Path d = local.parent_path(); d != Root && pathUTF8(d).starts_with(rootText); d = d.parent_path()) {
      candidates.insert(d);
      if (d.parent_path() == d) break;
    }
  }
  // Deepest first, so that a parent is tried only after its emptied children are gone.
  std::vector<Path> dirs(candidates.begin(), candidates.end());
  std::sort(dirs.begin(), dirs.end(),
            [](const Path& a, const Path& b) { return a.native().size() > b.native().size(); });
  for (const Path& d : dirs) {
    auto info = lstatPath(d);
    if (!info || !info->dir) continue;
    auto entries = listDir(d);
    if (entries && entries->empty()) (void)removePath(d);
  }
  return left;
}

void Updater::cleanTrash() const {
  auto entries = listDir(dir({stateDir::kTrash}));
  if (!entries) return;
  // Whatever another program holds now goes at the next emptying: not worth waiting for.
  for (const Path& p : *entries) (void)removeAllOnce(p);
}

}  // namespace tarv
