// One complete update of the game directory: the order of the phases and the state directory.
#include "base/unicode.h"
#include "platform/probes.h"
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

}  // namespace

Result<Manifest> Updater::Run(const Context& ctx) {
  if (auto st = makeDirs(dir()); !st) return fail(st.error());
  auto release = lockDir(dir({"lock"}));
  if (!release) return fail(release.error());
  ReleaseOnExit unlock(std::move(*release));

  // The state directory is ours: a file or link standing where one of its directories belongs is removed, or
  // every later run would fail at creating it.
  for (std::string_view name : {"objects", "trash"})
    if (auto info = lstatPath(dir({name})); info && !info->dir) (void)removePath(dir({name}));
  // Before the trash is emptied: it may hold the only copy of a file that an interrupted install moved there.
  recoverSwaps();
  cleanTrash();
  state st;
  const bool stateRead = bool(readJSON(pathUTF8(dir({"state.json"})), st));
  if (!stateRead) {
    // A lost or damaged state.json must not lower the floor: the build installed last is its least value.
    Manifest last;
    if (readJSON(pathUTF8(dir({"installed.json"})), last)) st.MaxBuild = last.Build;
  }

  status("Проверка обновлений");
  auto fetched = fetchManifest(ctx);
  if (!fetched) {
    // Offline, the launcher would start the game as installed: not with a file of it missing.
    if (fetched.error().is(errOffline))
      if (std::string missing = missingInstalled(); !missing.empty())
        return fail(errorf("%v; установка неполна: нет %s", fetched.error(), missing));
    return fail(fetched.error());
  }
  const Manifest& m = *fetched;
  if (m.Build < st.MaxBuild)
    return fail(errorf("сервер обновлений отдал сборку %d, а уже стоит %d — старое не ставлю", m.Build, st.MaxBuild));

  auto compared = compare(m);
  if (!compared) return fail(compared.error());
  auto& [changed, cache] = *compared;

  // Usually the installed manifest is the one just fetched, written by us: the same text lists no stale path,
  // and a run on an up-to-date game is spared parsing it. The text is written back as installed.json below.
  const std::string current = encodeJSON(m);
  installPlan plan;
  if (auto text = readFileText(pathUTF8(dir({"installed.json"}))); !text || *text != current) {
    Manifest old;
    if (text) (void)decodeJSON(*text, old);
    plan.stale = staleFiles(old, m);
    plan.listed = listedPaths(old);
  } else if (!changed.empty()) {
    plan.listed = listedPaths(m);
  }
  // Stale files that an earlier run could not move (held open by another program) are tried again.
  std::vector<std::string> pending;
  if (readJSON(pathUTF8(dir({"pending.json"})), pending)) {
    Manifest left;
    left.Files = std::vector<FileEntry>{};
    for (const std::string& p : pending) {
      FileEntry e;
      e.Path = p;
      left.Files->push_back(std::move(e));
    }
    std::unordered_set<std::string> known;
    for (const std::string& p : plan.stale) known.insert(toLower(p));
    for (std::string& p : staleFiles(left, m))
      if (known.insert(toLower(p)).second) plan.stale.push_back(std::move(p));
  }
  // A directory of the player's standing where a file must go stops the run before anything is fetched.
  if (auto r = checkLayout(changed, plan.listed); !r) return fail(r.error());

  auto probe = [&]() -> tarv::Status {
    if (std::string busy = gameRunning(Root); !busy.empty())
      return fail(errorf("игра ещё запущена (%s) — закройте её, и обновление продолжится", busy));
    return {};
  };
  if (!changed.empty() || !plan.stale.empty()) {
    if (auto r = probe(); !r) return fail(r.error());
  }
  if (!changed.empty()) {
    if (auto r = download(ctx, changed); !r) return fail(r.error());
    // The download may have taken long enough for the player to start the game meanwhile.
    if (auto r = probe(); !r) return fail(r.error());
  }
  if (!changed.empty() || !plan.stale.empty()) {
    if (auto r = beginInstall(changed, plan); !r) return fail(r.error());
  }
  if (!changed.empty()) {
    if (auto r = apply(changed, cache, plan); !r) return fail(r.error());
  }
  const std::vector<std::string> stillThere = removeStale(plan.stale, plan.stamp);

  // Before installed.json, which no longer lists them: the pending list is then their only record.
  if (!stillThere.empty()) {
    if (auto r = writeJSON(pathUTF8(dir({"pending.json"})), stillThere); !r) return fail(r.error());
  } else if (!pending.empty()) {
    (void)removePath(dir({"pending.json"}));
  }

  // Keep only records of paths the installed build lists.
  auto index = indexOf(m);
  std::erase_if(cache, [&](const auto& rec) { return !index.contains(rec.first); });
  if (auto r = writeJSON(pathUTF8(dir({"hashes.json"})), cache); !r) return fail(r.error());
  if (auto r = writeFileAtomic(pathUTF8(dir({"installed.json"})), current); !r) return fail(r.error());
  if (st.MaxBuild < m.Build || !stateRead) {
    st.MaxBuild = std::max(st.MaxBuild, m.Build);
    if (auto r = writeJSON(pathUTF8(dir({"state.json"})), st); !r) return fail(r.error());
  }

  endInstall();
  (void)removeAll(dir({"objects"}));
  cleanTrash();
  return std::move(*fetched);
}

}  // namespace tarv
