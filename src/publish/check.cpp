// tarv-publish check: verify a store, local or over HTTP, the way the updater would read it.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/encoding.h"
#include "base/gzip.h"
#include "base/threads.h"
#include "manifest/content_check.h"
#include "manifest/manifest.h"
#include "manifest/store_layout.h"
#include "manifest/timestamp.h"
#include "platform/http_client.h"
#include "publish/chunks.h"
#include "publish/publish.h"

namespace tarv::publish {
namespace {

constexpr unsigned kWorkers = 4;
// Far beyond the index of any real file (about 0.04 % of it).
constexpr int64_t kIndexLimit = int64_t(1) << 30;

class Store {
 public:
  explicit Store(std::string where) : where_(std::move(where)) {
    remote_ = where_.starts_with("http://") || where_.starts_with("https://");
    if (remote_) {
      while (where_.ends_with('/')) where_.pop_back();
      client_ = newHttpClient();
    }
  }

  // A byte stream of one file of the store.
  Result<std::unique_ptr<Reader>> open(const std::string& rel) const {
    if (!remote_) {
      auto f = File::open(pathFromUTF8(where_) / pathFromUTF8(rel), File::Mode::read);
      if (!f) return fail(f.error());
      return std::unique_ptr<Reader>(std::make_unique<File>(std::move(*f)));
    }
    const std::string url = where_ + "/" + rel;
    auto resp = client_->get(ctx_, HttpRequest{url, {}});
    if (!resp) return fail(errorf("GET %s: %w", url, resp.error()));
    if (resp->status != 200) return fail(errorf("GET %s: %s", url, resp->statusLine));
    return std::unique_ptr<Reader>(std::move(resp->body));
  }

  // The file's bytes, or none when the store has no such file.
  Result<std::optional<std::string>> readIfThere(const std::string& rel, int64_t limit) const {
    std::unique_ptr<Reader> src;
    if (!remote_) {
      if (!statPath(pathFromUTF8(where_) / pathFromUTF8(rel))) return std::optional<std::string>();
      auto f = open(rel);
      if (!f) return fail(f.error());
      src = std::move(*f);
    } else {
      // The statuses by which a store says it has no such file, as the updater reads them.
      const std::string url = where_ + "/" + rel;
      auto resp = client_->get(ctx_, HttpRequest{url, {}});
      if (!resp) return fail(errorf("GET %s: %w", url, resp.error()));
      if (resp->status == 404 || resp->status == 410 || resp->status == 403) return std::optional<std::string>();
      if (resp->status != 200) return fail(errorf("GET %s: %s", url, resp->statusLine));
      src = std::move(resp->body);
    }
    auto text = readFrom(*src, rel, limit);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  Result<std::string> readAll(const std::string& rel, int64_t limit) const {
    auto src = open(rel);
    if (!src) return fail(src.error());
    return readFrom(**src, rel, limit);
  }

 private:
  static Result<std::string> readFrom(Reader& src, const std::string& rel, int64_t limit) {
    std::string out;
    auto n = copy(
        src,
        [&](std::span<const char> chunk) -> Result<> {
          out.append(chunk.data(), chunk.size());
          if (int64_t(out.size()) > limit) return fail(errorf("%s is larger than %d bytes", rel, limit));
          return {};
        },
        scratchBuffer());
    if (!n) return fail(n.error());
    return out;
  }

  std::string where_;
  bool remote_ = false;
  std::unique_ptr<HttpClient> client_;
  Context ctx_;
};

// A chunk index that an entry names, and the object's stored bytes checked against it chunk by chunk as they pass:
// each chunk's stored range must decode alone (for gzip, a whole member of its own) to the chunk's length and
// digest.
struct IndexCheck {
  IndexCheck(const FileEntry* e, const ChunkIndexRef* r) : entry(e), ref(r) {}

  const FileEntry* entry;
  const ChunkIndexRef* ref;
  std::string problem;  // of the index itself; then its chunks are not looked at
  ChunkIndex index;
  size_t chunk = 0;                       // the chunk whose stored bytes come next
  uint64_t left = 0;                      // of its stored bytes, still to come; 0 before it starts
  uint64_t at = 0;                        // stored bytes passed
  std::string chunkProblem;               // of the current chunk
  std::unique_ptr<ContentCheck> content;  // of the current chunk
  int64_t badChunks = 0;
  std::string firstBad;

  void take(std::span<const char> part) {
    if (!chunkProblem.empty()) return;
    if (auto st = content->feed(part); !st) chunkProblem = "cannot be decoded alone: " + st.error().message();
  }

  void endChunk() {
    const ChunkRecord& c = index.chunks[chunk];
    if (chunkProblem.empty())
      if (auto st = content->finish(); !st) chunkProblem = "cannot be decoded alone: " + st.error().message();
    if (chunkProblem.empty() && uint64_t(content->size()) != c.length)
      chunkProblem = format("decodes to %d bytes, the index says %d", content->size(), int64_t(c.length));
    if (chunkProblem.empty() && shortDigest(content->digest()) != c.digest)
      chunkProblem = "its content is not the one the index's digest names";
    if (!chunkProblem.empty() && badChunks++ == 0)
      firstBad = format("chunk %d of %d (%d stored bytes at offset %d of the object): %s", int64_t(chunk + 1),
                        int64_t(index.chunks.size()), int64_t(c.stored), int64_t(at - c.stored), chunkProblem);
    ++chunk;
    left = 0;
  }

  // The object's next stored bytes.
  void feed(std::span<const char> bytes, bool gz) {
    while (!bytes.empty() && chunk < index.chunks.size()) {
      if (left == 0) {
        left = index.chunks[chunk].stored;
        chunkProblem.clear();
        content = std::make_unique<ContentCheck>(gz);
      }
      const size_t n = size_t(std::min<uint64_t>(left, bytes.size()));
      take(bytes.first(n));
      left -= n;
      at += n;
      bytes = bytes.subspan(n);
      if (left == 0) endChunk();
    }
  }

  // What is wrong, empty when nothing; whole: the object was read to its end.
  std::string verdict(bool whole) const {
    if (!problem.empty()) return problem;
    if (!whole) return {};  // the object's own problem is reported
    std::string why = firstBad;
    if (badChunks > 1) why += format(" (%d chunks in all)", badChunks);
    if (why.empty() && chunk < index.chunks.size())
      why = format("the object ends within chunk %d of %d", int64_t(chunk + 1), int64_t(index.chunks.size()));
    return why;
  }
};

// Reads the index object an entry names and checks it against the entry.
void loadIndex(const Store& store, IndexCheck& ic) {
  const ChunkIndexRef& ref = *ic.ref;
  auto bytes = store.readAll(objectStorePath(ref.SHA256), std::clamp<int64_t>(ref.Size, 0, kIndexLimit));
  if (!bytes) {
    ic.problem = "cannot be read: " + bytes.error().message();
    return;
  }
  ic.problem = chunkIndexProblem(*bytes, ref, ic.entry->Size, ic.entry->Stored, &ic.index);
}

// Reads one object through, passing its stored bytes to the checks of its chunk indexes; returns what is wrong
// with the object, empty when it is sound. whole: it was read to its end.
std::string checkObject(const Store& store, const FileEntry& e, std::span<IndexCheck> indexes, std::span<char> buf,
                        Progress& progress, bool& whole) {
  whole = false;
  auto src = store.open(objectStorePath(e.SHA256));
  if (!src) return src.error().message();
  const bool gz = e.Enc == "gz";
  ContentCheck content(gz);
  std::string decodeError;
  auto stored = copy(
      **src,
      [&](std::span<const char> chunk) -> Result<> {
        progress.add(0, int64_t(chunk.size()));
        for (IndexCheck& ic : indexes)
          if (ic.problem.empty()) ic.feed(chunk, gz);
        if (decodeError.empty())
          if (auto st = content.feed(chunk); !st) decodeError = st.error().message();
        return {};
      },
      buf);
  if (!stored) return "read: " + stored.error().message();
  whole = true;
  if (*stored != e.Stored) return format("stored size is %d bytes, the manifest says %d", *stored, e.Stored);
  if (decodeError.empty())
    if (auto st = content.finish(); !st) decodeError = st.error().message();
  if (!decodeError.empty()) return "cannot be decoded: " + decodeError;
  if (content.size() != e.Size)
    return format("holds %d bytes of content, the manifest says %d", content.size(), e.Size);
  if (const std::string sha = content.hexDigest(); sha != e.SHA256) return "its content has SHA-256 " + sha;
  return {};
}

}  // namespace

int checkCommand(const Options& opt) {
  std::string usageError;
  for (auto [name, value] : {std::pair{"store", &opt.store}, {"channel", &opt.channel}})
    if (value->empty()) usageError += format("--%s is required\n", name);
  if (opt.pubkeys.empty()) usageError += "--pubkey is required\n";
  if (!opt.positional.empty()) usageError += format("unexpected argument %q\n", opt.positional[0]);
  const std::string& channel = opt.channel;
  const std::string& platform = opt.platform;
  if (!channel.empty() && !safeStoreName(channel)) usageError += format("--channel %q is not a valid name\n", channel);
  if (!safeStoreName(platform)) usageError += format("--platform %q is not a valid name\n", platform);
  const Keyring ring = givenKeys(opt.pubkeys, usageError);
  if (!usageError.empty()) {
    say(usageError +
        "usage: tarv-publish check --store DIR|URL --channel C --pubkey BASE64 [--pubkey BASE64] [--platform win]");
    return kExitUsage;
  }

  Store store(opt.store);
  const std::string manifestRel = manifestStorePath(channel, platform);
  auto body = store.readAll(manifestRel, kManifestLimit);
  if (!body) {
    say("manifest " + manifestRel + ": " + body.error().message());
    return kExitFailed;
  }
  auto verified = verifyWithKeys(*body, ring, "the current manifest");
  if (!verified) {
    say("manifest " + manifestRel + ": " + verified.error().message());
    return kExitFailed;
  }
  if (!verified->valid) {
    say("manifest " + manifestRel + ": " + verified->valid.error().message());
    return kExitFailed;
  }
  const Manifest& m = verified->manifest;
  int problems = 0;
  if (m.Channel != channel || m.Platform != platform) {
    say(format("manifest %s: it says channel %q and platform %q", manifestRel, m.Channel, m.Platform));
    ++problems;
  }

  // The timestamp object, which governs the expiry where there is one.
  const int64_t now = nowNs() / 1'000'000'000;
  const std::string timestampRel = timestampStorePath(channel, platform);
  auto stamp = store.readIfThere(timestampRel, kTimestampLimit);
  std::string expires = m.Expires;
  if (!stamp) {
    say("timestamp " + timestampRel + ": " + stamp.error().message());
    ++problems;
  } else if (!*stamp) {
    if (m.Timestamp) {
      say(format("timestamp %s: missing, but the manifest declares one: every updater takes the store for frozen",
                 timestampRel));
      ++problems;
    }
  } else if (auto t = verifyTimestamp(**stamp, ring); !t) {
    say("timestamp " + timestampRel + ": " + t.error().message());
    ++problems;
  } else if (t->SHA256 != sha256Hex(*body) || t->Build != m.Build) {
    say(format("timestamp %s: it names build %d with SHA-256 %s, not the manifest served (build %d, SHA-256 %s)",
               timestampRel, t->Build, t->SHA256, m.Build, sha256Hex(*body)));
    ++problems;
  } else {
    expires = t->Expires;
    say(format("timestamp %s: build %d, signed %s, current until %s", timestampRel, t->Build, t->Signed, t->Expires));
  }
  if (auto until = parseUTC(expires); until && now > *until) {
    say(format("build %d on %s/%s expired at %s: updaters refuse it as out of date; run tarv-publish refresh", m.Build,
               channel, platform, expires));
    ++problems;
  }

  // Each object once; entries that share one must agree on how it is stored. Each of its chunk indexes once too,
  // with the first entry that names it.
  struct Object {
    const FileEntry* entry;
    std::vector<IndexCheck> indexes;
  };
  std::map<std::string, Object> objects;
  int64_t totalStored = 0, indexCount = 0;
  for (const FileEntry& e : m.files()) {
    auto [at, fresh] = objects.emplace(e.SHA256, Object{&e, {}});
    if (fresh) {
      totalStored += e.Stored;
    } else if (at->second.entry->Size != e.Size || at->second.entry->Stored != e.Stored ||
               at->second.entry->Enc != e.Enc) {
      say(format("%s and %s share the object %s but disagree on its sizes or encoding", at->second.entry->Path, e.Path,
                 e.SHA256));
      ++problems;
    }
    auto& indexes = at->second.indexes;
    for (const ChunkIndexRef& ref : e.Chunks)
      if (std::none_of(indexes.begin(), indexes.end(), [&](auto& ic) { return ic.ref->SHA256 == ref.SHA256; })) {
        indexes.emplace_back(&e, &ref);
        ++indexCount;
      }
  }
  std::vector<Object*> work;
  for (auto& [sha, o] : objects) work.push_back(&o);
  std::sort(work.begin(), work.end(), [](auto* a, auto* b) { return a->entry->Stored > b->entry->Stored; });

  Progress progress("checking objects");
  progress.setTotal(int64_t(work.size()), totalStored);
  std::atomic<size_t> next{0};
  std::atomic<int> bad{0};
  auto worker = [&] {
    const std::span<char> buf = scratchBuffer();
    for (size_t i; (i = next++) < work.size();) {
      const FileEntry& e = *work[i]->entry;
      std::vector<IndexCheck>& indexes = work[i]->indexes;
      for (IndexCheck& ic : indexes) loadIndex(store, ic);
      bool whole = false;
      if (std::string why = checkObject(store, e, indexes, buf, progress, whole); !why.empty()) {
        say(format("%s (object %s): %s", e.Path, objectStorePath(e.SHA256), why));
        ++bad;
      }
      for (const IndexCheck& ic : indexes)
        if (std::string why = ic.verdict(whole); !why.empty()) {
          say(format("%s (chunk index %s of object %s): %s", ic.entry->Path, objectStorePath(ic.ref->SHA256),
                     objectStorePath(e.SHA256), why));
          ++bad;
        }
      progress.add(1, 0);
    }
  };
  onThreads(std::min<size_t>(kWorkers, std::max<size_t>(work.size(), 1)), worker);
  progress.finish();
  problems += bad;
  say(format("build %d on %s/%s: %d files, %d objects (%.1f MiB stored)%s checked, problems found: %d", m.Build,
             channel, platform, int64_t(m.files().size()), int64_t(work.size()), double(totalStored) / (1 << 20),
             indexCount ? format(" and %d chunk indexes", indexCount) : std::string(), problems));
  return problems ? kExitFailed : kExitOk;
}

}  // namespace tarv::publish
