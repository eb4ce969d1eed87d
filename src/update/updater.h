// The Updater: configuration and callbacks of one run, and every step of the update engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fs.h"
#include "manifest/manifest.h"
#include "manifest/path_set.h"
#include "manifest/timestamp.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "update/hash_cache.h"
#include "update/state_dir.h"

namespace tarv {

// What an install may move out of the way, and the time stamped on its trash names.
struct installPlan {
  int64_t stamp = 0;  // 0 takes the time of each move
  // Paths that the installed build had and the new one dropped: such a file may stand where a directory must go.
  std::vector<std::string> stale;
  // The installed build's paths: a directory holding anything else is the player's.
  ListedPaths listed;
  // The installed build's files with their sizes, where a big changed file may find chunks of its content.
  std::vector<std::pair<std::string, int64_t>> installedFiles;
  // A build is installed (installed.json was read): a file at a path that it does not list is the player's.
  bool installed = false;
  // The game is not one build as the install begins (an interrupted install that could be neither undone nor
  // completed): undoing this install would not make it one, so only finishing it does.
  bool mixed = false;
};

// How the install that a journal describes was settled.
enum class settled {
  none,       // there was no journal
  undone,     // the game is the installed build again
  completed,  // the game is the journal's build, recorded
  unresolved  // neither could be done here: the journal stays, and the game is not one build
};

// Progress of a phase. Called on the thread that runs Run during check and apply, and on the download workers
// during download, several of them at once: it must be safe to call from any thread.
using ProgressFunc = std::function<void(std::string_view phase, int64_t done, int64_t total)>;
// A status message. Called by one thread at a time: the thread that runs Run, or during the download one worker
// while the others wait.
using StatusFunc = std::function<void(std::string_view message)>;
// Adds received bytes to the download's shared counter. Called on the download workers, several at once.
using ProgressAdder = std::function<void(int64_t)>;

// How far a signed time may lie ahead of the clock and still move "now": a player's clock that is somewhat behind
// the publisher's keeps working, and a publisher's clock far ahead costs players no more than this.
inline constexpr int64_t kClockAllowanceSeconds = 6 * 3600;

// The channel's current manifest with the signed times that vouch for it: the timestamp object's where the store
// has one, the manifest's own otherwise.
struct currentRelease {
  Manifest manifest;
  std::optional<int64_t> signedAt;  // seconds since the Unix epoch
  std::optional<int64_t> expires;
};

// "now" for a run and the latest signed time to keep: the later of the clock and every signed time seen, a signed
// time counting at most kClockAllowanceSeconds past the clock.
struct freshness {
  int64_t seen = 0;
  int64_t now = 0;
  bool expired = false;
};
freshness judgeFreshness(int64_t clock, int64_t seen, std::optional<int64_t> signedAt, std::optional<int64_t> expires);

struct CompareResult {
  EntryList changed;
  HashCache cache;
};

class Updater {
 public:
  Path Root;
  std::string Server;
  std::string Channel;
  std::string Platform = "win";
  // The built-in keys: Key, a signing key, beside the lists of Keys.
  std::vector<unsigned char> Key;
  Keyring Keys;
  HttpClient* Client = nullptr;
  ProgressFunc Progress;
  StatusFunc Status;
  int Workers = 4;
  bool Verify = false;
  // Pauses between fetch attempts, on the download workers; tests shorten them.
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep = [](const Context& ctx, auto d) {
    return ctx.sleepFor(d);
  };
  // The room on the volume of a directory, weighed before a download; tests give figures of their own.
  std::function<Result<DiskSpace>(const Path&)> space = diskSpace;
  // The wall clock in seconds since the Unix epoch, against which expiry is judged; tests set it.
  std::function<int64_t()> clock = [] { return nowNs() / 1'000'000'000; };

  // The state directory, or a path inside it.
  Path dir(std::initializer_list<std::string_view> names = {}) const;
  Path objectPath(std::string_view sha) const;
  // The objects directory and the folders that the objects of entries go in.
  Result<> makeObjectDirs(std::span<const FileEntry* const> entries) const;
  template <class... A>
  void status(std::string_view fmt, const A&... args) const {
    if (Status) Status(format(fmt, args...));
  }
  void progress(std::string_view phase, int64_t done, int64_t total) const {
    if (Progress) Progress(phase, done, total);
  }
  // Parallel downloads: Workers, or 4 when it is less than 1.
  int workerCount() const { return Workers < 1 ? 4 : Workers; }

  Result<Manifest> Run(const Context& ctx);
  // Everything of a run after the manifest: brings the game to m and records it. Without fetch nothing is asked
  // of the store: an object that is not at hand is then an error. The text of m is packed on the way.
  Result<> installBuild(const Context& ctx, Manifest& m, bool fetch) const;
  // The keys of this run: the built-in ones as the key statements kept in the state directory change them.
  KeyTrust trust() const;
  // The manifest of the kept envelope, verified again as if it had just arrived.
  Result<Manifest> keptManifest() const;
  // The manifest; with servedSHA, also the SHA-256 of its envelope's bytes as the store served them.
  Result<Manifest> fetchManifest(const Context& ctx, std::string* servedSHA = nullptr) const;
  // The store's timestamp object, asked for conditionally; none when the store has none.
  Result<std::optional<StoreTimestamp>> fetchTimestamp(const Context& ctx) const;
  // The timestamp object first: when it names the kept manifest, the manifest is not asked for at all.
  Result<currentRelease> fetchCurrent(const Context& ctx) const;
  // Keeps the latest signed time in state.json once it is later than the one kept there.
  void recordSeen(int64_t seen) const;
  Result<CompareResult> compare(const Manifest& m) const;
  // The result's cache is bound to m's entries, so m must outlive it.
  Result<CompareResult> compare(Manifest&&) const = delete;
  // Stops the run before anything is fetched when the download and the install of the changed entries cannot fit
  // on the volumes of the state directory and the game.
  Result<> checkSpace(const EntryList& changed) const;
  // Fetches the objects of the changed entries that the objects directory lacks; without fetch, their lack is
  // an error and nothing is asked of the store. A big file may be rebuilt from chunks of its installed copy, of
  // the installed build's files that the new one drops (a moved or renamed archive), or of other installed
  // files (the installed build's paths and sizes) of about its name or size.
  Result<> download(const Context& ctx, const EntryList& changed, bool fetch = true,
                    const std::vector<std::string>& dropped = {},
                    const std::vector<std::pair<std::string, int64_t>>& installed = {}) const;
  Result<> fetchObject(const Context& ctx, const ProgressAdder& add, const FileEntry& e) const;
  Result<> tryFetch(const Context& ctx, const ProgressAdder& add, const FileEntry& e) const;
  Result<> unpack(const Path& partial, const FileEntry& e) const;
  // Copies content to the object of e and files it there once its size and SHA-256 match e: the one way an
  // object enters the objects directory, whether it was downloaded or found in the game.
  Result<> fileObject(Reader& content, const FileEntry& e) const;
  // Files the objects of changed entries whose content the game already holds under another path (a moved or
  // renamed file, a duplicate), copied and verified; returns the entries whose objects are still missing, or
  // none when that is every one of them (nothing was filed), which spares a copy of a whole build's entries.
  Result<std::optional<EntryList>> reuseLocal(const Context& ctx, const EntryList& changed,
                                              const HashCache& cache) const;
  Result<> checkLayout(const EntryList& changed, const installPlan& plan) const;
  // Whether what stands at e's target may be replaced: nothing, a file the installed build lists, or a directory
  // holding only such files.
  Result<> checkTarget(const FileEntry& e, const installPlan& plan) const;
  Result<> apply(const EntryList& changed, HashCache& cache, const installPlan& plan = {}) const;
  // Returns the stale files that are still there and could not be moved.
  std::vector<std::string> removeStale(const std::vector<std::string>& stale, int64_t stamp = 0) const;
  // Stamps the plan and records the install of m in the swap journal, on disk before any file moves.
  Result<> beginInstall(const Manifest& m, const EntryList& changed, installPlan& plan) const;
  void endInstall() const;
  // Puts every path of the journal back as it was when the install began; the staged and installed new files go
  // back into the objects directory. False when that cannot be done whole (a replaced file no longer at hand):
  // then nothing is changed, or what could not go back is left with its journal.
  bool undoInstall(const swapJournal& j) const;
  // At the start of a run, with the swap journal that an interrupted or failed install left: undoes the install
  // when that can be done whole, or else completes it from the kept envelope and the objects at hand.
  settled settleInstall(const Context& ctx) const;
  void cleanTrash() const;
};

// The store's signed build is out of date (expired, or its timestamp object missing or naming another manifest):
// with an installation the run ends as when the store cannot be reached, with this message of its own.
extern const Error errStaleStore;
// The cause when a directory in the way of the new build holds the player's files.
extern const Error errPlayerDir;
// The cause when a file that no build listed stands where the new build needs a directory.
extern const Error errPlayerFile;
// The cause when a file that no build listed stands at a path that the new build adds.
extern const Error errPlayerNewFile;

// Address of an object in the store.
std::string objectURL(std::string_view server, std::string_view sha);
std::string manifestURL(std::string_view server, std::string_view channel, std::string_view platform);
std::string timestampURL(std::string_view server, std::string_view channel, std::string_view platform);
std::map<std::string, FileEntry> indexOf(const Manifest& m);
std::vector<std::string> staleFiles(const Manifest& oldM, const Manifest& newM);
// The same over paths kept without their entries (the pending list).
std::vector<std::string> staleFiles(const std::vector<std::string>& oldPaths, const Manifest& newM);

// What a run needs of the installed build's manifest: its build, the paths the current build dropped (as
// staleFiles gives them), every path it lists (kept against the current manifest), and with withFiles every file
// with its size. Taken from the file as it is read, a batch of entries at a time, neither its text held whole nor
// a list of its entries made: at 200,000 files they would cost 26 and 13 MB beside the current manifest.
struct installedBuild {
  int64_t Build = 0;
  std::vector<std::string> stale;
  ListedPaths listed;
  std::vector<std::pair<std::string, int64_t>> files;
};
Result<installedBuild> readInstalled(const Path& file, const Manifest& current, bool withFiles);
// True when everything under dir is a file whose path from root is listed, or an empty directory.
bool onlyListed(const Path& root, const Path& dir, const ListedPaths& listed);
// Where a replaced file waits next to its target while the swap completes, when the trash is on another volume.
Path oldPath(const Path& target);

}  // namespace tarv
