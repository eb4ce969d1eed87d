// Paths of the state directory and addresses in the update store.
#include "update/updater.h"

#include <set>

#include "manifest/store_layout.h"
#include "update/state_dir.h"

namespace tarv {

namespace {

// The base address without any trailing "/", so that joining adds exactly one.
std::string_view trimServer(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return server;
}

}  // namespace

Path Updater::dir(std::initializer_list<std::string_view> names) const {
  Path p = Root / stateDir::kDir;
  for (std::string_view n : names) p /= pathFromUTF8(n);
  return p;
}

Path Updater::objectPath(std::string_view sha) const { return dir({stateDir::kObjects, sha.substr(0, 2), sha}); }

Result<> Updater::makeObjectDirs(std::span<const FileEntry* const> entries) const {
  if (auto st = makeDirs(dir({stateDir::kObjects})); !st) return st;
  // A folder is made once; digests are lowercase hex, so 256 folders at most.
  std::set<std::string_view> made;
  for (const FileEntry* e : entries) {
    const std::string_view folder = std::string_view(e->SHA256).substr(0, 2);
    if (!made.insert(folder).second) continue;
    if (auto st = makeDirs(objectPath(e->SHA256).parent_path()); !st) return st;
  }
  return {};
}

std::string manifestURL(std::string_view server, std::string_view channel, std::string_view platform) {
  return format("%s/%s", trimServer(server), manifestStorePath(channel, platform));
}

std::string timestampURL(std::string_view server, std::string_view channel, std::string_view platform) {
  return format("%s/%s", trimServer(server), timestampStorePath(channel, platform));
}

std::string objectURL(std::string_view server, std::string_view sha) {
  return format("%s/%s", trimServer(server), objectStorePath(sha));
}

std::map<std::string, FileEntry> indexOf(const Manifest& m) {
  std::map<std::string, FileEntry> index;
  for (const FileEntry& e : m.files()) index[std::string(e.Path)] = e;
  return index;
}

}  // namespace tarv
