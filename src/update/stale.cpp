// Files that the new build dropped, their removal into the trash, and emptying the trash.
#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "base/json_pieces.h"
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
    const Manifest* current;
    const std::function<void(const FileEntry&)>* take;
    TextArena* arena;
    // The batch goes on with the list that the one before left open: its first files member adds to it.
    bool goOn = false;
    // A repeated or null list starts afresh: the last one wins, as when a manifest is decoded.
    void startAgain() {
      out->stale.clear();
      out->listed = ListedPaths(*current);
      out->files.clear();
    }
    std::unique_ptr<json::Sink> sink() {
      struct list final : json::Sink {
        explicit list(entries& e) : e_(e) {}
        const char* type() const override { return "array"; }
        bool null() override { return e_.startAgain(), true; }
        bool beginArray() override {
          if (!std::exchange(e_.goOn, false)) e_.startAgain();
          return true;
        }
        std::unique_ptr<json::Sink> element() override {
          return json::takeSink<FileEntry>([take = e_.take](const FileEntry& f) { (*take)(f); }, e_.arena);
        }
        entries& e_;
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

Result<installedBuild> readInstalled(const Path& file, const Manifest& current, bool withFiles) {
  installedBuild out;
  const std::function<void(const FileEntry&)> take = [&](const FileEntry& f) {
    // A path the policy rejects is never touched, whatever the old manifest said.
    if (!out.listed.insert(f.Path) && checkPath(f.Path)) out.stale.emplace_back(f.Path);
    if (withFiles) out.files.emplace_back(f.Path, f.Size);
  };
  installedText m{0, {&out, &current, &take, nullptr}};
  m.Files.startAgain();
  // A batch's strings are views of its text, taken over for that; only escaped ones are copies.
  auto read = readObjectInBatches(
      file, [](std::string_view) {},
      [&](std::string_view batch, bool continued) {
        TextArena arena;
        const Text text = arena.adopt(std::string(batch));
        m.Files.arena = &arena;
        m.Files.goOn = continued;
        return json::parseQuick(text, *json::sinkFor(m));
      });
  if (!read) return fail(read.error());
  if (!*read) {
    // Any other text is decoded whole, as the full reader's rules need it.
    auto whole = readFileText(file);
    if (!whole) return fail(whole.error());
    TextArena arena;
    const Text text = arena.adopt(std::move(*whole));
    m = installedText{0, {&out, &current, &take, &arena}};
    m.Files.startAgain();
    if (auto st = decodeJSON(text, m); !st) return fail(st.error());
  }
  out.Build = m.Build;
  out.listed.dropIndex();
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
  const Path trash = dir({stateDir::kTrash});
  auto names = listNames(trash);
  if (!names) return;
  // Whatever another program holds now goes at the next emptying: not worth waiting for.
  for (const Path& n : *names) (void)removeAllOnce(trash / n);
}

}  // namespace tarv
