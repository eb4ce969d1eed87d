// One complete update of the game directory: the order of the phases and the state directory.
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_file.h"
#include "manifest/path_set.h"
#include "platform/probes.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// Calls the release operation when the scope ends, whichever return is taken.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// Whether the file at path holds exactly the text that pieces hands out, a piece at a time.
bool holdsText(const Path& path, const std::function<void(const std::function<bool(std::string_view)>&)>& pieces) {
  auto file = File::open(path, File::Mode::read);
  if (!file) return false;
  std::span<char> buf = scratchBuffer();
  bool same = true;
  pieces([&](std::string_view piece) {
    while (same && !piece.empty()) {
      auto n = file->read(buf.first(std::min(buf.size(), piece.size())));
      same = n && *n > 0 && piece.starts_with(std::string_view(buf.data(), *n));
      if (same) piece.remove_prefix(*n);
    }
    return same;  // a difference ends the pieces there
  });
  if (!same) return false;
  auto rest = file->read(buf.first(1));
  return rest && *rest == 0;
}

// Whether the file at path holds exactly the JSON text of m. A manifest's own text, when it is the file's, is that
// text too: the file was written as the JSON text of a manifest, and decoding that text and writing it again
// gives it back. This spares encoding a whole manifest in the common case.
bool holdsManifest(const Path& path, const Manifest& m) {
  if (!m.source.empty() && holdsText(path, [&](const auto& take) { take(m.source); })) return true;
  return holdsText(path, [&](const auto& take) { encodeJSONInPieces(m, take); });
}

}  // namespace

Result<Manifest> Updater::Run(const Context& ctx) {
  // A fresh allowance of waiting for files that other programs hold for a moment.
  resetLockWaits();
  if (auto st = makeDirs(dir()); !st) return fail(st.error());
  auto release = lockDir(dir({"lock"}));
  if (!release) return fail(release.error());
  ReleaseOnExit unlock(std::move(*release));

  // The state directory is ours: a file or link standing where one of its directories belongs is removed, or
  // every later run would fail at creating it.
  for (std::string_view name : {stateDir::kObjects, stateDir::kTrash})
    if (auto info = lstatPath(dir({name})); info && !info->dir) (void)removePath(dir({name}));
  // A directory where a state file belongs would fail every write of it: an empty one goes, one that holds
  // anything is not ours to delete, so the run stops before it changes anything and names it.
  for (std::string_view name : {stateDir::kInstalled, stateDir::kHashes, stateDir::kState, stateDir::kSwaps,
                                stateDir::kPending, stateDir::kKeys}) {
    Path p = dir({name});
    if (auto info = lstatPath(p); !info || !info->dir) continue;
    if (!removePath(p))
      return fail(
          errorf("на месте файла %s лежит каталог с файлами — уберите его, и обновление продолжится", pathUTF8(p)));
  }
  // Before the trash is emptied: it may hold the only copy of a file that an interrupted install moved there.
  // The install is undone or completed; while it is neither, the trash keeps it (a successful run empties it at
  // its end) and the game is not one build, so no run may report it playable.
  const settled before = settleInstall(ctx);
  if (before != settled::unresolved) cleanTrash();

  status("Проверка обновлений");
  auto fetched = fetchCurrent(ctx);
  // A game left between two builds is never reported playable: the reason is carried as text only.
  auto unfinished = [&](const Error& e) {
    return before == settled::unresolved
               ? errorf("обновление было прервано, и для его завершения нужен склад обновлений: %v", e)
               : e;
  };
  if (!fetched) return fail(unfinished(fetched.error()));

  state st;
  (void)readJSON(dir({stateDir::kState}), st);
  const freshness fresh = judgeFreshness(clock(), parseUTC(st.Seen).value_or(0), fetched->signedAt, fetched->expires);
  if (fresh.expired) {
    recordSeen(fresh.seen);
    return fail(unfinished(errorf("%w: срок её подписи истёк %s — склад не обновляется или подменён", errStaleStore,
                                  formatUTC(*fetched->expires))));
  }
  if (auto r = installBuild(ctx, fetched->manifest, true); !r) return fail(r.error());
  recordSeen(fresh.seen);
  return std::move(fetched->manifest);
}

Result<> Updater::installBuild(const Context& ctx, Manifest& m, bool fetch) const {
  // Usually the installed manifest is the one just fetched, written by us: the same text lists no stale path,
  // and a run on an up-to-date game is spared parsing it, and writing it again. The two texts are compared a
  // piece at a time, neither held whole. Of another installed manifest only what the run needs is taken, once,
  // here, and its text is let go before the comparison loads the hash cache.
  installPlan plan;
  const bool installedSame = holdsManifest(dir({stateDir::kInstalled}), m);
  // Past that comparison only the entries' paths and digests of the payload's text are read.
  m.pack();
  std::optional<installedBuild> old;
  if (!installedSame) {
    // Only a changed entry with chunk indexes looks among the installed files for content it may reuse.
    const bool chunked = std::ranges::any_of(m.files(), [](const FileEntry& e) { return !e.Chunks.empty(); });
    if (auto read = readInstalled(dir({stateDir::kInstalled}), m, chunked)) old = std::move(*read);
    plan.installed = old.has_value();
  }

  state st;
  const bool stateRead = bool(readJSON(dir({stateDir::kState}), st));
  // A lost or damaged state.json must not lower the floor: the build installed last is its least value.
  if (!stateRead && (installedSame || plan.installed)) st.MaxBuild = installedSame ? m.Build : old->Build;
  if (m.Build < st.MaxBuild)
    return fail(errorf("сервер обновлений отдал сборку %d, а уже стоит %d — старое не ставлю", m.Build, st.MaxBuild));

  if (old) {
    plan.stale = std::move(old->stale);
    plan.listed = std::move(old->listed);
    plan.installedFiles = std::move(old->files);
    old.reset();
  }

  auto compared = compare(m);
  if (!compared) return fail(compared.error());
  auto& [changed, cache] = *compared;
  if (installedSame && !changed.empty()) {
    plan.installed = true;
    plan.listed = ListedPaths::all(m);
  }
  // An install left unresolved put files of its build in place: they are the engine's, not the player's.
  swapJournal unresolved;
  if (readJSON(dir({stateDir::kSwaps}), unresolved) || lstatPath(dir({stateDir::kSwaps}))) {
    plan.mixed = true;
    for (const swapTarget& t : unresolved.Changed) plan.listed.insert(t.Path);
  }
  // Stale files that an earlier run could not move (held open by another program) are tried again.
  std::vector<std::string> pending;
  if (readJSON(dir({stateDir::kPending}), pending)) {
    PathSet known;
    for (const std::string& p : plan.stale) known.insert(p);
    for (std::string& p : staleFiles(pending, m))
      if (!known.insert(p)) plan.stale.push_back(std::move(p));
  }
  // The player's files in the way of the new build (a directory where a file must go, a file at a path that no
  // build installed) stop the run before anything is fetched.
  if (auto r = checkLayout(changed, plan); !r) return fail(r.error());

  auto probe = [&]() -> Result<> {
    if (std::string busy = gameRunning(Root); !busy.empty())
      return fail(errorf("игра ещё запущена (%s) — закройте её, и обновление продолжится", busy));
    return {};
  };
  if (!changed.empty() || !plan.stale.empty()) {
    if (auto r = probe(); !r) return fail(r.error());
  }
  if (!changed.empty()) {
    if (auto r = checkSpace(changed); !r) return fail(r.error());
    // Content the game already holds elsewhere is copied rather than downloaded.
    auto missing = reuseLocal(ctx, changed, cache);
    if (!missing) return fail(missing.error());
    if (auto r = download(ctx, *missing ? **missing : changed, fetch, plan.stale, plan.installedFiles); !r)
      return fail(r.error());
    // The download may have taken long enough for the player to start the game meanwhile.
    if (auto r = probe(); !r) return fail(r.error());
  }
  // The journal is on disk once the install begins, and read back from there should the install fail: held
  // through the install, it would cost 11 MB at 200,000 files.
  bool begun = false;
  if (!changed.empty() || !plan.stale.empty()) {
    if (auto j = beginInstall(m, changed, plan); !j) return fail(j.error());
    begun = true;
  }
  // An install that fails puts the game back as it was before it reports why. A journal that cannot be read
  // back stays for the next run to settle, as after a kill.
  auto undone = [&](Error e) -> Result<> {
    swapJournal journal;
    if (begun && !plan.mixed && readJSON(dir({stateDir::kSwaps}), journal) && undoInstall(journal)) endInstall();
    return fail(std::move(e));
  };
  if (!changed.empty()) {
    if (auto r = apply(changed, cache, plan); !r) return undone(r.error());
  }
  const std::vector<std::string> stillThere = removeStale(plan.stale, plan.stamp);

  // Before installed.json, which no longer lists them: the pending list is then their only record.
  if (!stillThere.empty()) {
    if (auto r = writeJSON(dir({stateDir::kPending}), stillThere); !r) return undone(r.error());
  } else if (!pending.empty()) {
    (void)removePath(dir({stateDir::kPending}));
  }

  // Only records of paths the installed build lists are kept.
  cache.dropUnlisted();
  // The floor first: a kill between the two writes then leaves it at the build whose files are in place, never
  // at an older one that installed.json no longer backs.
  if (st.MaxBuild < m.Build || !stateRead) {
    st.MaxBuild = std::max(st.MaxBuild, m.Build);
    if (auto r = writeJSON(dir({stateDir::kState}), st); !r) return undone(r.error());
  }
  if (auto r = cache.save(dir({stateDir::kHashes})); !r) return undone(r.error());
  if (!installedSame) {
    if (auto r = writeJSON(dir({stateDir::kInstalled}), m); !r) return undone(r.error());
  }

  // The game is one build, and its records say which: the journal of this install, or of an interrupted one
  // that this run has made good, has done its work.
  endInstall();
  (void)removeAll(dir({stateDir::kObjects}));
  cleanTrash();
  return {};
}

}  // namespace tarv
