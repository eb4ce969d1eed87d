// Directories in the way of the new build: whether only a build's files are in them, checked before anything changes.
#include <algorithm>
#include <unordered_set>

#include "update/updater.h"

namespace tarv {

namespace {

// The manifest path of a local path under root ("/"-separated).
std::string manifestPathOf(const Path& root, const Path& p) {
  std::string rel = pathUTF8(p.lexically_relative(root));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Names the engine itself leaves next to installed files while swapping them.
bool engineLeftover(const Path& p) {
  std::string name = pathUTF8(p.filename());
  return name.ends_with(".tarvnew") || name.ends_with(".tarvold");
}

}  // namespace

const Error errPlayerDir = Error::sentinel("в каталоге есть файлы, которых не ставила ни одна сборка");

const Error errPlayerFile = Error::sentinel("на месте каталога лежит файл, которого не ставила ни одна сборка");

PathSet listedPaths(const Manifest& m) {
  PathSet out;
  for (const FileEntry& e : m.files()) out.insert(e.Path);
  return out;
}

bool onlyListed(const Path& root, const Path& dir, const PathSet& listed) {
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
    if (!listed.contains(manifestPathOf(root, p)) && !engineLeftover(p)) return false;
  }
  return true;
}

Result<> Updater::checkLayout(const std::vector<FileEntry>& changed, const PathSet& listed) const {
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
    Path target = localPath(Root, e.Path);
    auto info = lstatPath(target);
    if (info && info->dir && !onlyListed(Root, target, listed))
      return fail(errorf("не заменить %s: %w", e.Path, errPlayerDir));
  }
  return {};
}

}  // namespace tarv
