// The swap journal: what an install is about to change, and undoing or completing an install that a kill or a
// failure left half done.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/encoding.h"
#include "base/json_file.h"
#include "manifest/path_policy.h"
#include "platform/crypto.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

Path journalPath(const Updater& u) { return u.dir({stateDir::kSwaps}); }

// SHA-256 of installed.json's text as it is once m is recorded.
std::string recordedSHA(const Manifest& m) {
  Sha256 h;
  encodeJSONInPieces(m, [&](std::string_view piece) { return h.update(piece), true; });
  return h.hexDigest();
}

// What stands at p now, in the journal's terms.
swapTarget standing(Text path, const Path& p) {
  swapTarget t;
  t.Path = path;
  if (auto info = lstatPath(p)) {
    t.Dir = info->dir;
    t.Size = info->dir ? 0 : info->size;
    t.MTime = info->dir ? 0 : info->mtimeNs;
  }
  return t;
}

// True when what stands at p is what the journal found there: nothing, a directory, or a file of that size and
// time (a rename keeps both, a new file has its own time).
bool asFound(const swapTarget& t, const Path& p) {
  auto info = lstatPath(p);
  if (t.Size < 0) return !info;
  if (!info) return false;
  if (t.Dir) return info->dir;
  return !info->dir && info->size == t.Size && info->mtimeNs == t.MTime;
}

bool present(const Path& p) { return bool(lstatPath(p)); }

// Moves a new file of the install (staged, or in place) into the objects directory as the object it came from,
// where the next install finds it and checks it again; across volumes it is copied. A file that cannot be kept,
// or whose object is there already, is removed.
void keepAsObject(const Updater& u, const Path& p, std::string_view sha) {
  auto info = lstatPath(p);
  if (!info || !info->regular) return;
  const Path object = u.objectPath(sha);
  if (isSHA256Hex(sha) && !present(object) && makeDirs(object.parent_path())) {
    auto moved = renamePath(p, object);
    if (moved) return;
    if (moved.error().is(errCrossDevice) && !copyFile(p, object)) (void)removePath(object);
  }
  (void)removePath(p);
}

}  // namespace

namespace {

// The journal as it is written: its changed targets are looked at one at a time as the text goes out, never all
// held at once (56 bytes each).
struct journalText {
  const swapJournal& j;
  struct targets {
    const Updater& u;
    const EntryList& changed;
    void writeJSON(json::Writer& w) const {
      w.out += '[';
      for (size_t i = 0; i < changed.size() && !w.stopped(); ++i) {
        const FileEntry& e = changed[i];
        swapTarget t = standing(e.Path, localPath(u.Root, e.Path));
        t.SHA = e.SHA256;
        if (i) w.out += ',';
        w.value(t);
        w.endElement();
      }
      w.out += ']';
    }
  } Changed;
};

template <class V, class R>
requires SameRecord<R, journalText>
void jsonFields(R& t, V&& f) {
  f("stamp", t.j.Stamp);
  f("manifest", t.j.Manifest);
  f("mixed", t.j.Mixed);
  f("changed", t.Changed);
  f("stale", t.j.Stale);
  f("dirs", t.j.Dirs);
}

}  // namespace

Result<> Updater::beginInstall(const Manifest& m, const EntryList& changed, installPlan& plan) const {
  plan.stamp = nowNs();
  swapJournal j;
  j.Stamp = plan.stamp;
  j.Manifest = recordedSHA(m);
  j.Mixed = plan.mixed;
  // The directories that the install makes for the changed entries: where nothing stands now, or a stale file
  // that goes.
  std::unordered_set<std::string_view> looked;
  for (const FileEntry& e : changed) {
    for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1)) {
      std::string_view parent(e.Path.data(), slash);
      if (!looked.insert(parent).second) continue;
      if (auto info = statPath(localPath(Root, parent)); info && info->dir) continue;
      j.Dirs.emplace_back(parent);
    }
  }
  for (const std::string& p : plan.stale) j.Stale.push_back(standing(j.textArena().keep(p), localPath(Root, p)));
  // Written and flushed before the first file moves, so that no kill or power cut can leave a move unrecorded.
  return writeJSON(journalPath(*this), journalText{j, {*this, changed}});
}

void Updater::endInstall() const { (void)removePath(journalPath(*this)); }

bool Updater::undoInstall(const swapJournal& j) const {
  if (j.Mixed || j.Stamp == 0) return false;
  auto trashed = [&](const swapTarget& t, bool stale, size_t i) {
    return dir({stateDir::kTrash, stateDir::trashName(j.Stamp, stale, i, localPath(Root, t.Path))});
  };
  // Where the old content of a replaced path is, when not in its place: the trash, or next to it (the trash on
  // another volume).
  auto movedAway = [&](size_t i) -> std::optional<Path> {
    const swapTarget& t = j.Changed[i];
    if (Path p = trashed(t, false, i); present(p)) return p;
    if (Path p = oldPath(localPath(Root, t.Path)); present(p)) return p;
    return std::nullopt;
  };

  // First whether everything can go back; until then nothing moves.
  std::map<std::string_view, size_t> replacedDirs;
  for (size_t i = 0; i < j.Changed.size(); ++i) {
    const swapTarget& t = j.Changed[i];
    // The journal is ours, but a path that could lead outside the game is never acted on.
    if (!checkPath(t.Path)) return false;
    if (t.Size < 0) continue;
    if (!movedAway(i) && !asFound(t, localPath(Root, t.Path))) return false;
    if (t.Dir) replacedDirs.emplace(t.Path, i);
  }
  // A stale file may also have gone with a replaced directory of the installed build's files.
  auto insideReplaced = [&](std::string_view path) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto it = replacedDirs.find(path.substr(0, slash));
      if (it == replacedDirs.end()) continue;
      Path base = movedAway(it->second).value_or(localPath(Root, it->first));
      return present(localPath(base, path.substr(slash + 1)));
    }
    return false;
  };
  for (size_t i = 0; i < j.Stale.size(); ++i) {
    const swapTarget& t = j.Stale[i];
    if (!checkPath(t.Path)) return false;
    if (t.Size < 0 || t.Dir) continue;  // the install leaves a directory at a stale path alone
    if (!present(trashed(t, true, i)) && !asFound(t, localPath(Root, t.Path)) && !insideReplaced(t.Path)) return false;
  }

  bool whole = true;
  for (size_t i = j.Changed.size(); i-- > 0;) {
    const swapTarget& t = j.Changed[i];
    const Path target = localPath(Root, t.Path);
    keepAsObject(*this, stateDir::withSuffix(target, stateDir::kStaged), t.SHA);
    const std::optional<Path> from = t.Size < 0 ? std::nullopt : movedAway(i);
    if (t.Size < 0 || from) keepAsObject(*this, target, t.SHA);
    if (!from) continue;
    (void)makeDirs(target.parent_path());
    if (!renamePath(*from, target)) whole = false;
  }
  // The directories it made, deepest first, where they are empty again.
  std::vector<std::string_view> made(j.Dirs.begin(), j.Dirs.end());
  std::ranges::sort(made, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view d : made) {
    if (!checkPath(d)) continue;
    const Path p = localPath(Root, d);
    if (auto info = lstatPath(p); info && info->dir)
      if (auto entries = listDir(p); entries && entries->empty()) (void)removePath(p);
  }
  for (size_t i = 0; i < j.Stale.size(); ++i) {
    const swapTarget& t = j.Stale[i];
    const Path target = localPath(Root, t.Path), from = trashed(t, true, i);
    if (t.Size < 0 || t.Dir || present(target) || !present(from)) continue;
    (void)makeDirs(target.parent_path());
    if (!renamePath(from, target)) whole = false;
  }

  // Whole only when every path holds again what it held.
  for (const swapTarget& t : j.Changed) whole = whole && asFound(t, localPath(Root, t.Path));
  for (const swapTarget& t : j.Stale) whole = whole && (t.Dir || asFound(t, localPath(Root, t.Path)));
  return whole;
}

settled Updater::settleInstall(const Context& ctx) const {
  const Path path = journalPath(*this);
  if (!present(path)) return settled::none;
  swapJournal j;
  // Without a readable journal nothing tells what moved: only a whole install of the store's build helps.
  if (!readJSON(path, j)) return settled::unresolved;

  // Already recorded: the install had ended and only its journal was left. A replaced file kept next to its
  // target (the trash on another volume) is of no further use.
  if (auto text = readFileText(dir({stateDir::kInstalled})); text && sha256Hex(*text) == j.Manifest) {
    for (const swapTarget& t : j.Changed)
      if (checkPath(t.Path)) (void)removeAll(oldPath(localPath(Root, t.Path)));
    endInstall();
    return settled::completed;
  }
  if (undoInstall(j)) {
    endInstall();
    return settled::undone;
  }

  // Completed from what is at hand: the kept envelope names the build, the game and the objects directory hold
  // its content, and nothing is fetched.
  auto m = keptManifest();
  if (!m || recordedSHA(*m) != j.Manifest) return settled::unresolved;
  for (const swapTarget& t : j.Changed) {
    if (!checkPath(t.Path)) continue;
    const Path target = localPath(Root, t.Path), staged = stateDir::withSuffix(target, stateDir::kStaged),
               old = oldPath(target);
    // A staged file is an object taken out of the objects directory; it goes back there to be checked again.
    keepAsObject(*this, staged, t.SHA);
    // A file set aside between the two renames of its swap is still the one in place.
    if (present(old)) (void)(present(target) ? removeAll(old) : renamePath(old, target));
  }
  status("Завершение прерванного обновления");
  return installBuild(ctx, *m, false) ? settled::completed : settled::unresolved;
}

}  // namespace tarv
