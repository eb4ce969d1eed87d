// tarv-publish prune: lists, and on request removes, the objects of a store that no kept manifest names.
#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_set>

#include "base/encoding.h"
#include "manifest/manifest.h"
#include "manifest/store_layout.h"
#include "platform/console.h"
#include "publish/publish.h"
#include "publish/store_lock.h"

namespace tarv::publish {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// The objects that stay whatever their age (chunk indexes too), and the manifests that name them.
struct Kept {
  std::unordered_set<std::string> shas;
  int current = 0, history = 0;
  bool anyHistory = false;
};

// Whether a directory that prune walks is there to walk. A link (a symbolic link, or a junction on Windows) to a
// directory stops the prune: it may lead into another store, whose live objects this store's manifests do not name.
Result<bool> ownDir(const Path& p) {
  auto info = lstatPath(p);
  if (!info) return false;
  if (info->dir) return true;
  if (auto target = statPath(p); target && target->dir)
    return fail(
        errorf("%s is a link to a directory: prune does not walk through links, which may lead into another "
               "store",
               pathUTF8(p)));
  return false;
}

// Reads and verifies one manifest of the store; it must name the channel, platform and build that its place in the
// store says (build 0: any). Whatever is wrong stops the prune, since the objects it names are unknown.
Result<> keepManifest(const Path& store, const std::string& rel, const Keyring& ring, const std::string& channel,
                      const std::string& platform, int64_t build, Kept& kept) {
  const Path file = store / pathFromUTF8(rel);
  auto info = statPath(file);
  if (info && info->size > kManifestLimit) return fail(errorf("%s is larger than %d bytes", rel, kManifestLimit));
  auto body = readFileText(file);
  if (!body) return fail(errorf("%s: %w", rel, body.error()));
  auto verified = verifyWithKeys(*body, ring, build == 0 ? "the current manifest" : "it");
  if (!verified) return fail(errorf("%s: %w", rel, verified.error()));
  if (!verified->valid) return fail(errorf("%s: %w", rel, verified->valid.error()));
  const Manifest& m = verified->manifest;
  if (m.Channel != channel || m.Platform != platform || (build != 0 && m.Build != build))
    return fail(errorf("%s: it says build %d of channel %q and platform %q", rel, m.Build, m.Channel, m.Platform));
  for (const FileEntry& e : m.files()) {
    kept.shas.emplace(e.SHA256);
    for (const ChunkIndexRef& ref : e.Chunks) kept.shas.insert(ref.SHA256);
  }
  return {};
}

// The build numbers in a platform's history, highest first; a name that is no build number stops the prune.
Result<std::vector<int64_t>> historyBuilds(const Path& dir, const std::string& rel) {
  auto files = listDir(dir);
  if (!files) return fail(files.error());
  std::vector<int64_t> builds;
  for (const Path& f : *files) {
    const std::string name = pathUTF8(f.filename());
    if (!name.ends_with(".json")) continue;  // a temporary of an interrupted write
    const std::string_view digits = std::string_view(name).substr(0, name.size() - 5);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || digits.starts_with('0'))
      return fail(errorf("%s/%s: not a build of the history (BUILD.json)", rel, name));
    builds.push_back(n);
  }
  std::sort(builds.rbegin(), builds.rend());
  return builds;
}

// Every current manifest of every channel and platform, and the last `keep` builds of each history.
Result<Kept> keptObjects(const Path& store, const Keyring& key, int64_t keep) {
  Kept kept;
  if (auto own = ownDir(store / kChannelsDir); !own) return fail(own.error());
  auto channels = listDir(store / kChannelsDir);
  if (!channels) return fail(channels.error());
  for (const Path& dir : *channels) {
    auto own = ownDir(dir);
    if (!own) return fail(own.error());
    if (!*own) continue;
    const std::string channel = pathUTF8(dir.filename());
    auto files = listDir(dir);
    if (!files) return fail(files.error());
    for (const Path& f : *files) {
      const std::string name = pathUTF8(f.filename());
      if (name == kBuildsDir) continue;
      if (!name.ends_with(".json")) continue;
      const std::string platform = name.substr(0, name.size() - 5);
      if (auto st = keepManifest(store, manifestStorePath(channel, platform), key, channel, platform, 0, kept); !st)
        return fail(st.error());
      ++kept.current;
    }
    const Path history = dir / pathFromUTF8(std::string(kBuildsDir));
    auto ownHistory = ownDir(history);
    if (!ownHistory) return fail(ownHistory.error());
    if (!*ownHistory) continue;  // no history on this channel
    // One that cannot be read would leave its builds' objects unprotected.
    auto platforms = listDir(history);
    if (!platforms) return fail(platforms.error());
    for (const Path& p : *platforms) {
      auto own = ownDir(p);
      if (!own) return fail(own.error());
      if (!*own) continue;
      const std::string platform = pathUTF8(p.filename());
      auto builds = historyBuilds(p, format("%s/%s/%s/%s", kChannelsDir, channel, kBuildsDir, platform));
      if (!builds) return fail(builds.error());
      kept.anyHistory = kept.anyHistory || !builds->empty();
      for (size_t i = 0; i < builds->size() && int64_t(i) < keep; ++i) {
        const int64_t b = (*builds)[i];
        if (auto st = keepManifest(store, buildStorePath(channel, platform, b), key, channel, platform, b, kept); !st)
          return fail(st.error());
        ++kept.history;
      }
    }
  }
  if (kept.current == 0) return fail(Error("the store has no channel manifest, so nothing vouches for any object"));
  return kept;
}

struct Candidate {
  std::string rel;
  Path path;
  int64_t size = 0;
};

// Every file under objects/: the objects by their names, and the temporaries of builds; other files are counted.
Result<std::vector<Candidate>> objectFiles(const Path& store, int64_t& notObjects) {
  std::vector<Candidate> files;
  const Path objects = store / kObjectsDir;
  auto own = ownDir(objects);
  if (!own) return fail(own.error());
  if (!*own) return files;
  auto dirs = listDir(objects);
  if (!dirs) return files;
  for (const Path& d : *dirs) {
    const std::string prefix = pathUTF8(d.filename());
    auto ownPrefix = ownDir(d);
    if (!ownPrefix) return fail(ownPrefix.error());
    auto names = *ownPrefix ? listDir(d) : Result<std::vector<Path>>();
    if (!*ownPrefix || !names) {  // not a directory, or not readable: nothing of it is removed
      ++notObjects;
      continue;
    }
    for (const Path& f : *names) {
      const std::string name = pathUTF8(f.filename());
      if ((isSHA256Hex(name) && name.starts_with(prefix) && prefix.size() == 2) || name.starts_with(".tmp-"))
        files.push_back({std::string(kObjectsDir) + "/" + prefix + "/" + name, f, 0});
      else
        ++notObjects;
    }
  }
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
  return files;
}

std::string mib(int64_t bytes) { return format("%.1f MiB", double(bytes) / (1 << 20)); }

}  // namespace

int pruneCommand(const Options& opt) {
  std::string usageError;
  if (opt.store.empty()) usageError += "--store is required\n";
  if (opt.pubkeys.empty()) usageError += "--pubkey is required\n";
  if (!opt.positional.empty()) usageError += format("unexpected argument %q\n", opt.positional[0]);
  if (opt.store.starts_with("http://") || opt.store.starts_with("https://"))
    usageError += "--store must be the store's directory: prune removes files there\n";
  const Keyring ring = givenKeys(opt.pubkeys, usageError);
  if (!usageError.empty()) {
    say(usageError +
        "usage: tarv-publish prune --store DIR --pubkey BASE64 [--pubkey BASE64] [--keep 2] [--grace-hours 24] "
        "[--delete]");
    return kExitUsage;
  }
  const Path store = pathFromUTF8(opt.store);
  if (auto info = statPath(store); !info || !info->dir) {
    say(format("tarv-publish: --store %s is not a directory", pathUTF8(store)));
    return kExitFailed;
  }
  // Held to the end, listing too: a build meanwhile takes up objects that this prune would list or remove.
  auto lock = StoreLock::take(store);
  if (!lock) {
    say("tarv-publish: " + lock.error().message());
    return kExitFailed;
  }

  auto kept = keptObjects(store, ring, opt.keep);
  if (!kept) {
    say("tarv-publish: " + kept.error().message() + "; nothing was removed");
    return kExitFailed;
  }
  if (!kept->anyHistory)
    say("the store keeps no build history (tarv-publish build writes it from now on): only the objects of the "
        "current manifests and those younger than the grace period stay");

  int64_t notObjects = 0;
  auto found = objectFiles(store, notObjects);
  if (!found) {
    say("tarv-publish: " + found.error().message() + "; nothing was removed");
    return kExitFailed;
  }
  std::vector<Candidate>& files = *found;

  // An object that a build running now has written or taken up is younger than the grace period: it stays.
  const int64_t cutoff = nowNs() - opt.graceHours * 3600 * kSecond;
  std::vector<Candidate> old;
  int64_t referenced = 0, referencedBytes = 0, young = 0, youngBytes = 0;
  Progress scan("looking at objects");
  scan.setTotal(int64_t(files.size()), 0);
  for (Candidate& c : files) {
    auto info = lstatPath(c.path);
    scan.add(1, 0);
    if (!info || !info->regular) {
      ++notObjects;
      continue;
    }
    c.size = info->size;
    const std::string name = pathUTF8(c.path.filename());
    if (kept->shas.contains(name)) {
      ++referenced, referencedBytes += c.size;
    } else if (info->mtimeNs > cutoff) {
      ++young, youngBytes += c.size;
    } else {
      old.push_back(c);
    }
  }
  scan.finish();

  int64_t listed = 0, listedBytes = 0, failed = 0, oldBytes = 0;
  for (const Candidate& c : old) oldBytes += c.size;
  Progress removing("removing");
  removing.setTotal(int64_t(old.size()), oldBytes);
  for (const Candidate& c : old) {
    if (opt.remove) {
      removing.add(1, c.size);
      // Looked at again just before: a build may have taken the object up since.
      auto info = lstatPath(c.path);
      if (!info) continue;
      if (info->mtimeNs > cutoff) {
        ++young, youngBytes += c.size;
        continue;
      }
      if (auto st = removePath(c.path); !st) {
        say("tarv-publish: " + st.error().message());
        ++failed;
        continue;
      }
    }
    writeStdout(format("%s %d\n", c.rel, c.size));
    ++listed, listedBytes += c.size;
  }
  if (opt.remove) removing.finish();

  say(
      format("%s %d of %d files under objects/ (%s); kept %d named by %d current manifests and %d builds of the "
             "history (%s), and %d named by none but younger than %d hours (%s)%s%s",
             opt.remove ? "removed" : "would remove", listed, int64_t(files.size()), mib(listedBytes), referenced,
             int64_t(kept->current), int64_t(kept->history), mib(referencedBytes), young, opt.graceHours,
             mib(youngBytes), notObjects ? format("; %d other files left alone", notObjects) : std::string(),
             opt.remove || listed == 0 ? std::string() : "; --delete removes them"));
  if (failed) {
    say(format("tarv-publish: %d files could not be removed", failed));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace tarv::publish
