// Directories in the way of the new build: whether only a build's files are in them, checked before anything changes.
#include <algorithm>
#include <unordered_set>

#include "manifest/path_set.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// The manifest path of a local path under root ("/"-separated).
std::string manifestPathOf(const Path& root, const Path& p) {
  std::string rel = pathUTF8(p.lexically_relative(root));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// The engine's own names next to an installed file while it is swapped: a listed target's staged or set-aside
// copy. Any other name is the player's, whatever it ends in.
bool engineLeftover(std::string_view path, const ListedPaths& listed) {
  for (std::string_view suffix : {stateDir::kStaged, stateDir::kReplaced})
    if (path.ends_with(suffix) && listed.contains(path.substr(0, path.size() - suffix.size()))) return true;
  return false;
}

}  // namespace

const Error errPlayerDir = Error::sentinel("в каталоге есть файлы, которых не ставила ни одна сборка");

const Error errPlayerFile = Error::sentinel("на месте каталога лежит файл, которого не ставила ни одна сборка");

const Error errPlayerNewFile = Error::sentinel("на этом месте лежит файл, которого не ставила ни одна сборка");

bool onlyListed(const Path& root, const Path& dir, const ListedPaths& listed) {
  auto entries = listDir(dir);
  if (!entries) return false;
  for (const Path& p : *entries) {
    auto info = lstatPath(p);
    if (!info) return false;
    if (info->dir) {
      if (!onlyListed(root, p, listed)) return false;
      continue;
    }
    // A link, or any file the installed build did not list, is the player's.
    if (!info->regular) return false;
    const std::string path = manifestPathOf(root, p);
    if (!listed.contains(path) && !engineLeftover(path, listed)) return false;
  }
  return true;
}

Result<> Updater::checkLayout(const EntryList& changed, const installPlan& plan) const {
  const ListedPaths& listed = plan.listed;
  // Directories already found to be directories (or still to be made), so that each is looked at once.
  std::unordered_set<std::string> seen;
  for (const FileEntry& e : changed) {
    // Each directory the entry needs: a file of the installed build there is moved out of the way during the
    // install, a file of the player's stays and stops the run. A link to a directory serves as one.
    for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1)) {
      std::string_view parent(e.Path.data(), slash);
      if (!seen.emplace(parent).second) continue;
      Path at = localPath(Root, parent);
      if (auto info = statPath(at); info && info->dir) continue;
      if (!lstatPath(at)) break;
      if (!listed.contains(parent)) return fail(errorf("не заменить %s: %w", parent, errPlayerFile));
      break;
    }
    if (auto r = checkTarget(e, plan); !r) return r;
  }
  return {};
}

Result<> Updater::checkTarget(const FileEntry& e, const installPlan& plan) const {
  auto info = lstatPath(localPath(Root, e.Path));
  if (!info) return {};
  if (info->dir) {
    if (!onlyListed(Root, localPath(Root, e.Path), plan.listed))
      return fail(errorf("не заменить %s: %w", e.Path, errPlayerDir));
    return {};
  }
  // A file, link or device at a path that the installed build does not list was put there by the player (the
  // comparison kept it when it already holds the new content). Over a copy of the game that no build installed
  // there is nothing to tell them apart by, and the build's files replace what stands there.
  if (plan.installed && !plan.listed.contains(e)) return fail(errorf("не заменить %s: %w", e.Path, errPlayerNewFile));
  return {};
}

}  // namespace tarv
