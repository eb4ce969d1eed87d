// Directories in the way of the new build: whether only a build's files are in them, checked before anything changes.
#include <algorithm>

#include "base/unicode.h"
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

std::unordered_set<std::string> listedPaths(const Manifest& m) {
  std::unordered_set<std::string> out;
  for (const FileEntry& e : m.files()) out.insert(toLower(e.Path));
  return out;
}

bool onlyListed(const Path& root, const Path& dir, const std::unordered_set<std::string>& listed) {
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
    if (!listed.contains(toLower(manifestPathOf(root, p))) && !engineLeftover(p)) return false;
  }
  return true;
}

Status Updater::checkLayout(const std::vector<FileEntry>& changed,
                            const std::unordered_set<std::string>& listed) const {
  for (const FileEntry& e : changed) {
    Path target = localPath(Root, e.Path);
    auto info = lstatPath(target);
    if (info && info->dir && !onlyListed(Root, target, listed))
      return fail(errorf("не заменить %s: %w", e.Path, errPlayerDir));
  }
  return {};
}

}  // namespace tarv
