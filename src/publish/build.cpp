// tarv-publish build: hash the game's files in parallel, store each content once, sign and publish the manifest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/encoding.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/threads.h"
#include "base/unicode.h"
#include "manifest/content_check.h"
#include "manifest/manifest.h"
#include "manifest/path_policy.h"
#include "manifest/path_set.h"
#include "manifest/timestamp.h"
#include "publish/chunks.h"
#include "publish/publish.h"
#include "publish/store_lock.h"

namespace tarv::publish {

std::string nowUTC() {
  using namespace std::chrono;
  return formatUTC(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

Result<std::string> signEnvelope(const std::string& payload, std::span<const Ed25519KeyPair> keys,
                                 const SignedStatement& statement) {
  auto sigs = signAll(keys, payload);
  if (!sigs) return fail(sigs.error());
  if (sigs->items.empty()) return fail(Error("no key to sign with"));
  envelope env{payload, sigs->items[0].Sig, std::move(*sigs)};
  env.Keys = statement;
  return encodeJSON(env);
}

namespace {

struct Candidate {
  std::string rel;  // manifest path
  Path abs;
  int64_t size = 0;  // as listed; the hash pass measures it again
};

struct StoredObject {
  std::string enc;
  int64_t stored = 0;
  bool fresh = false;  // written by this build
  std::optional<ChunkIndexRef> index = {};
  bool indexFresh = false;  // the index object written by this build
};

// What the store's manifests say of an object.
struct KnownObject {
  std::string enc;
  int64_t stored = 0;
  std::vector<ChunkIndexRef> indexes;  // each once
};

struct Config {
  Path game, store;
  std::string channel, platform, created, product, engine, scripts;
  int64_t build = 0;
  std::vector<Ed25519KeyPair> keys;          // the first signs sig, every one an item of sigs
  bool keyChange = false;                    // --new-key: the channel's current manifest may be signed with another key
  std::optional<SignedStatement> statement;  // --statement: the key statement to carry

  Keyring ring() const {
    Keyring r;
    for (const Ed25519KeyPair& k : keys) r.Signing.push_back(k.publicKey);
    return r;
  }
  unsigned jobs = 1;
  bool chunks = true;  // files of chunkThreshold bytes or more get a chunk index
  int64_t chunkThreshold = kDefaultChunkThreshold;
  int64_t validDays = 0;  // --valid-days; 0: the channel's timestamp object, if any, keeps its validity
};

std::string relativeText(const Path& p, const Path& root) {
  const std::u8string u = p.lexically_relative(root).generic_u8string();
  return std::string(u.begin(), u.end());
}

// The files to publish in path order; the player's files are reported and left out, and a name the path
// policy refuses stops the build.
Result<std::vector<Candidate>> listGame(const Config& c, int& leftOut) {
  namespace fs = std::filesystem;
  std::vector<Candidate> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(c.game, fs::directory_options::none, ec), end;
  if (ec) return fail(errorf("open %s: %s", pathUTF8(c.game), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(errorf("list %s: %s", pathUTF8(c.game), ec.message()));
    const Path& p = it->path();
    const std::string rel = relativeText(p, c.game);
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(errorf("stat %s: %s", pathUTF8(p), ec.message()));
    if (fs::is_directory(st)) {
      // A store kept inside the game directory is not part of the game.
      if (fs::equivalent(p, c.store, ec)) {
        say(format("left out %s/: it is the store being written", rel));
        it.disable_recursion_pending();
        ++leftOut;
      }
      ec.clear();
      continue;
    }
    auto leave = [&](const std::string& why) {
      say("left out " + why);
      ++leftOut;
    };
    if (fs::is_symlink(st)) {
      leave(rel + ": a symbolic link");
      continue;
    }
    if (!fs::is_regular_file(st)) {
      leave(rel + ": not a regular file");
      continue;
    }
    if (!isValidUTF8(rel)) {
      leave(quote(rel) + ": the name is not UTF-8");
      continue;
    }
    // The player's own files stay out; any other name the updater refuses would make every updater refuse the
    // whole build, so it stops the build here, before anything is hashed.
    if (isPlayerPath(rel)) {
      leave(rel + ": " + checkPath(rel).error().message());
      continue;
    }
    if (auto ok = checkPath(rel); !ok)
      return fail(
          errorf("%w: every updater would refuse this name; rename the file or move it out of the game "
                 "directory",
                 ok.error()));
    const auto size = it->file_size(ec);
    if (ec) return fail(errorf("stat %s: %s", pathUTF8(p), ec.message()));
    out.push_back({rel, p, int64_t(size)});
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
  PathSet seen;
  for (const auto& cand : out) {
    if (const auto earlier = seen.insert(cand.rel))
      return fail(errorf("%s and %s differ only in letter case; an installation on Windows cannot hold both", *earlier,
                         cand.rel));
  }
  return out;
}

// The manifest published on the channel now, as far as a new build depends on it.
struct Published {
  int64_t build = 0;              // 0: none
  std::optional<Error> otherKey;  // why it verifies with none of the keys given, when it does not
  SignedStatement statement;      // the key statement it carries, if any
};

Result<Published> publishedManifest(const Path& manifestFile, const Keyring& ring) {
  Published p;
  if (!statPath(manifestFile)) return p;
  auto text = readFileText(manifestFile);
  if (!text) return fail(text.error());
  envelope env;
  Manifest m;
  if (auto st = decodeJSON(*text, env); !st) return fail(st.error());
  if (auto st = decodeJSON(env.Payload, m); !st) return fail(st.error());
  p.build = m.Build;
  p.statement = env.Keys;
  if (auto v = verifyEnvelope(*text, KeyTrust(ring)); !v) p.otherKey = v.error();
  return p;
}

// What must hold before a build changes anything in the store: the channel's manifest verifies with one of the
// keys, as the updaters in players' hands verify the next one (unless the key changes on purpose), and the build
// number is higher than the one published there.
Result<Published> checkChannel(const Config& c) {
  const Path manifestFile = c.store / pathFromUTF8(manifestStorePath(c.channel, c.platform));
  const Keyring ring = c.ring();
  auto published = publishedManifest(manifestFile, ring);
  if (!published)
    return fail(errorf("cannot read the published manifest %s: %v", pathUTF8(manifestFile), published.error()));
  if (published->otherKey && !c.keyChange) {
    const std::string pub = encodeBase64(c.keys[0].publicKey);
    return fail(
        errorf("%s (build %d): the current manifest verifies with none of the given keys (the public keys of --key, "
               "%s): %v. The updaters in players' hands hold the key that signed it and would refuse every build "
               "signed only with these. Sign with one of the channel's own keys; to change the channel's key on "
               "purpose, add --new-key %s (every updater built with the old key then refuses this build and all "
               "later ones). Nothing was changed",
               pathUTF8(manifestFile), published->build, keyList(ring.Signing), *published->otherKey, pub));
  }
  // A statement older than the one the channel carries would be ignored by every updater that took that one.
  if (c.statement && !published->statement.Statement.empty()) {
    auto given = parseStatement(c.statement->Statement);
    auto carried = parseStatement(published->statement.Statement);
    if (given && carried && given->Version < carried->Version)
      return fail(
          errorf("the key statement of --statement has version %d, lower than version %d that the current "
                 "manifest carries; updaters that took that one ignore it. Nothing was changed",
                 given->Version, carried->Version));
  }
  if (c.build <= published->build)
    return fail(errorf("build %d is not higher than build %d, published on %s/%s", c.build, published->build, c.channel,
                       c.platform));
  return published;
}

// How the objects already in the store are stored, and the chunk indexes named for them, as the store's current
// manifests and its build history say. A hint only: what is taken from it is looked at in the store first.
std::unordered_map<std::string, KnownObject> knownObjects(const Path& store) {
  std::unordered_map<std::string, KnownObject> known;
  auto learn = [&](const Path& dir) {
    auto files = listDir(dir);
    if (!files) return;
    for (const Path& f : *files) {
      if (f.extension() != ".json") continue;
      envelope env;
      Manifest m;
      if (!readJSON(f, env) || !decodeJSON(env.Payload, m)) continue;
      for (const FileEntry& e : m.files()) {
        KnownObject& k = known[std::string(e.SHA256)];
        k.enc = e.Enc;
        k.stored = e.Stored;
        for (const ChunkIndexRef& ref : e.Chunks)
          if (std::none_of(k.indexes.begin(), k.indexes.end(), [&](auto& r) { return r.SHA256 == ref.SHA256; }))
            k.indexes.push_back(ref);
      }
    }
  };
  auto channels = listDir(store / kChannelsDir);
  if (!channels) return known;
  for (const Path& dir : *channels) {
    learn(dir);
    auto platforms = listDir(dir / pathFromUTF8(std::string(kBuildsDir)));
    if (!platforms) continue;
    for (const Path& p : *platforms) learn(p);
  }
  return known;
}

// One producer per content: the first file with a SHA-256 writes its object, the others wait for it.
class ObjectTable {
 public:
  explicit ObjectTable(std::unordered_map<std::string, KnownObject> known) : known_(std::move(known)) {}

  Result<StoredObject> get(const std::string& sha, const std::function<Result<StoredObject>()>& produce) {
    std::shared_ptr<Slot> slot;
    bool mine = false;
    {
      std::unique_lock lock(mu_);
      auto& s = slots_[sha];
      if (!s) {
        s = std::make_shared<Slot>();
        mine = true;
      }
      slot = s;
      if (!mine) {
        cv_.wait(lock, [&] { return slot->done; });
        return slot->result;
      }
    }
    Result<StoredObject> r = produce();
    std::lock_guard lock(mu_);
    slot->result = r;
    slot->done = true;
    cv_.notify_all();
    return r;
  }

  const KnownObject* known(const std::string& sha) const {
    auto it = known_.find(sha);
    return it == known_.end() ? nullptr : &it->second;
  }

 private:
  struct Slot {
    bool done = false;
    Result<StoredObject> result;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  const std::unordered_map<std::string, KnownObject> known_;
};

// Tells how an object already in the store holds the content: raw, or gzip of it.
Result<StoredObject> identifyObject(const Path& object, const std::string& sha, std::span<char> buf) {
  auto f = File::open(object, File::Mode::read);
  if (!f) return fail(f.error());
  ContentCheck raw(false), gz(true);
  bool gzipOk = true;
  auto copied = copy(
      *f,
      [&](std::span<const char> chunk) -> Result<> {
        (void)raw.feed(chunk);
        if (gzipOk) gzipOk = bool(gz.feed(chunk));
        return {};
      },
      buf);
  if (!copied) return fail(copied.error());
  if (raw.hexDigest() == sha) return StoredObject{"raw", raw.stored(), false};
  if (gzipOk && gz.finish() && gz.hexDigest() == sha) return StoredObject{"gz", raw.stored(), false};
  return fail(
      errorf("the object %s in the store does not hold its content; remove it and build again", pathUTF8(object)));
}

// Copies a file into a temporary object file (gzip when given an encoder); the content must still hash to sha.
// With chunks it is cut into them as it goes, and a gzip object is written one member per chunk.
Result<int64_t> writeObjectFile(const Path& from, const Path& tmp, const std::string& sha, GzipEncoder* gzip,
                                std::span<char> buf, std::vector<ChunkRecord>* chunks = nullptr) {
  auto in = File::open(from, File::Mode::read);
  if (!in) return fail(in.error());
  auto out = File::open(tmp, File::Mode::write, 0644);
  if (!out) return fail(out.error());
  if (gzip) gzip->reset();
  int64_t stored = 0;
  auto write = [&](std::span<const char> s) -> Result<> {
    stored += int64_t(s.size());
    return out->write(s);
  };
  std::string got;  // the SHA-256 of what was read
  if (chunks) {
    // The cutter hashes the content beside the compression.
    ChunkCutter cutter(gzip, write);
    auto n = copy(
        *in, [&](std::span<const char> piece) { return cutter.feed(piece); }, buf);
    if (!n) return fail(n.error());
    auto cut = cutter.finish();
    if (!cut) return fail(cut.error());
    *chunks = std::move(*cut);
    got = cutter.sha256();
  } else {
    auto h = copyAndHash(
        *in, [&](std::span<const char> piece) { return gzip ? gzip->feed(piece, false, write) : write(piece); }, buf);
    if (!h) return fail(h.error());
    if (gzip)
      if (auto st = gzip->feed({}, true, write); !st) return fail(st.error());
    got = h->sha256;
  }
  if (auto st = out->close(); !st) return fail(st.error());
  if (got != sha) return fail(errorf("%s changed while it was being published", pathUTF8(from)));
  return stored;
}

// Encodes the index of a content's chunks, checks it as check will, and stores it as an object of its own.
Result<> storeIndex(const Config& c, const Candidate& cand, int64_t size, std::span<const ChunkRecord> chunks,
                    StoredObject& obj) {
  auto bytes = encodeChunkIndex(kChunkParams, chunks);
  if (!bytes) return fail(errorf("%s: the chunk index: %w", cand.rel, bytes.error()));
  const ChunkIndexRef ref = chunkIndexRefOf(*bytes);
  if (std::string why = chunkIndexProblem(*bytes, ref, size, obj.stored); !why.empty())
    return fail(errorf("%s: the chunk index would be refused: %s", cand.rel, why));
  auto wrote = putSmallObject(c.store, ref.SHA256, *bytes);
  if (!wrote) return fail(wrote.error());
  obj.index = ref;
  obj.indexFresh = *wrote;
  return {};
}

// The index of an object already in the store: one that a manifest of the store names for it, when that is there
// and right; otherwise one made now where the object's bytes allow it (raw, or gzip one member per chunk).
Result<> indexExisting(const Config& c, const KnownObject* known, const Candidate& cand, const std::string& sha,
                       int64_t size, StoredObject& obj, std::span<char> buf) {
  for (const ChunkIndexRef& ref : known ? known->indexes : std::vector<ChunkIndexRef>{}) {
    const Path file = c.store / pathFromUTF8(objectStorePath(ref.SHA256));
    auto info = statPath(file);
    if (!info || info->size != ref.Size) continue;
    auto bytes = readFileText(file);
    if (!bytes || !chunkIndexProblem(*bytes, ref, size, obj.stored).empty()) continue;
    // Named by this build: young for prune's grace period, like the object.
    if (auto st = setModTime(file, nowNs()); !st) return fail(st.error());
    obj.index = ref;
    return {};
  }
  auto chunks = cutFile(cand.abs, buf);
  if (!chunks) return fail(chunks.error());
  const Path object = c.store / pathFromUTF8(objectStorePath(sha));
  if (obj.enc == "raw") {
    for (ChunkRecord& r : *chunks) r.stored = r.length;
  } else {
    // A gzip object indexes only when its members are the content's chunks, as this build writes them; one
    // that an earlier build wrote in one stream keeps being fetched whole.
    auto f = File::open(object, File::Mode::read);
    if (!f) return fail(f.error());
    auto members = gzipMembers(*f, buf, scratchBuffer(Scratch::input));
    if (!members) return fail(errorf("%s: %w", pathUTF8(object), members.error()));
    bool aligned = members->size() == chunks->size();
    for (size_t i = 0; aligned && i < chunks->size(); ++i) {
      aligned = (*members)[i].length == (*chunks)[i].length;
      (*chunks)[i].stored = uint32_t((*members)[i].stored);
    }
    if (!aligned) {
      say(format("%s: no chunk index: its object %s, from an earlier build, is gzip in one stream", cand.rel,
                 objectStorePath(sha)));
      return {};
    }
  }
  return storeIndex(c, cand, size, *chunks, obj);
}

// Makes sure the store holds the content: an object already there is taken as it is. A content of the chunk
// threshold or more gets its chunk index too.
Result<StoredObject> ensureObject(const Config& c, const ObjectTable& table, const std::string& sha, int64_t size,
                                  const Candidate& cand, std::span<char> buf, GzipEncoder& enc) {
  const bool chunked = c.chunks && size >= c.chunkThreshold;
  const Path final = c.store / pathFromUTF8(objectStorePath(sha));
  auto existing = [&](const FileInfo& info) -> Result<StoredObject> {
    // Its time says it is in use again before any manifest of this build names it, even when a current manifest
    // names it now: that channel may stop naming it meanwhile, and a prune that reads the channels before this
    // build's manifest is there keeps what is younger than its grace period.
    if (auto st = setModTime(final, nowNs()); !st) return fail(st.error());
    const KnownObject* k = table.known(sha);
    Result<StoredObject> obj = k && k->stored == info.size
                                   ? Result<StoredObject>(StoredObject{k->enc, k->stored, false})
                                   : identifyObject(final, sha, buf);
    if (!obj) return fail(obj.error());
    if (chunked)
      if (auto st = indexExisting(c, k, cand, sha, size, *obj, buf); !st) return fail(st.error());
    return obj;
  };
  if (auto info = statPath(final)) return existing(*info);
  if (auto st = makeDirs(final.parent_path()); !st) return fail(st.error());
  const Path tmp = objectTempPath(final, sha);
  std::vector<ChunkRecord> chunks;
  auto finish = [&](StoredObject obj) -> Result<StoredObject> {
    // Someone else may have stored it meanwhile; what is there stays.
    if (auto info = statPath(final)) {
      (void)removePath(tmp);
      return existing(*info);
    }
    if (auto st = renamePath(tmp, final); !st) {
      (void)removePath(tmp);
      return fail(st.error());
    }
    if (chunked)
      if (auto st = storeIndex(c, cand, size, chunks, obj); !st) return fail(st.error());
    return obj;
  };
  auto gz = writeObjectFile(cand.abs, tmp, sha, &enc, buf, chunked ? &chunks : nullptr);
  if (!gz) {
    (void)removePath(tmp);
    return fail(gz.error());
  }
  if (*gz < size) return finish({"gz", *gz, true});
  auto raw = writeObjectFile(cand.abs, tmp, sha, nullptr, buf);
  if (!raw) {
    (void)removePath(tmp);
    return fail(raw.error());
  }
  // The same cuts: a raw object's chunks are its byte ranges.
  for (ChunkRecord& r : chunks) r.stored = r.length;
  return finish({"raw", *raw, true});
}

// A statement file as the statement command writes it: its text a statement, and every signature good for the key
// it names. Which of those keys are root keys only the updaters know. A statement that revokes every key of this
// build would have the updaters that take it refuse the build.
Result<SignedStatement> readStatement(const Path& file, const Keyring& signing) {
  auto text = readFileText(file);
  if (!text) return fail(errorf("cannot read the key statement: %w", text.error()));
  const std::string name = pathUTF8(file);
  SignedStatement s;
  if (!decodeJSON(*text, s) || s.Statement.empty())
    return fail(errorf("%s is not a key statement file (as tarv-publish statement writes it)", name));
  auto statement = parseStatement(s.Statement);
  if (!statement) return fail(errorf("%s: %w", name, statement.error()));
  if (s.Sigs.items.empty()) return fail(errorf("%s: the statement is not signed", name));
  for (const Signature& item : s.Sigs.items) {
    auto k = parsePublicKey(item.Key);
    Keyring one;
    if (k) one.Root.push_back(*k);
    if (!k || !verifySignatures({}, Signatures{{item}}, s.Statement, one, KeyRole::root))
      return fail(errorf("%s: the signature by %q does not verify over the statement", name, item.Key));
  }
  bool kept = false;
  for (const PublicKey& k : signing.Signing)
    kept =
        kept || std::ranges::none_of(statement->Revoke, [&](const std::string& r) { return parsePublicKey(r) == k; });
  if (!kept)
    return fail(
        errorf("%s revokes every key this build signs with: updaters that take it would refuse the build; "
               "sign with a key it does not revoke",
               name));
  return s;
}

Result<Config> readConfig(const Options& opt, std::string& usageError) {
  Config c;
  for (auto [name, value] : {std::pair{"game", &opt.game}, {"store", &opt.store}, {"channel", &opt.channel}})
    if (value->empty()) usageError += format("--%s is required\n", name);
  if (opt.build == 0) usageError += "--build is required\n";
  if (opt.keys.empty()) usageError += "--key is required\n";
  if (!opt.positional.empty()) usageError += format("unexpected argument %q\n", opt.positional[0]);
  std::optional<std::vector<unsigned char>> newKey;
  if (!opt.newKey.empty()) {
    newKey = decodeBase64(opt.newKey);
    if (!newKey || newKey->size() != 32)
      usageError += "--new-key must be the new public key: 32 bytes in standard base64 (44 characters)\n";
  }
  c.channel = opt.channel;
  c.platform = opt.platform;
  if (!c.channel.empty() && !safeStoreName(c.channel))
    usageError += format("--channel %q: use letters, digits, '-', '_' and '.'\n", c.channel);
  if (!safeStoreName(c.platform))
    usageError += format("--platform %q: use letters, digits, '-', '_' and '.'\n", c.platform);
  c.build = opt.build;
  c.jobs = opt.jobs > 0 ? unsigned(opt.jobs) : std::max(1u, std::thread::hardware_concurrency());
  c.chunks = !opt.noChunks;
  c.chunkThreshold = opt.chunkThreshold;
  c.validDays = opt.validDays;
  if (!usageError.empty()) return c;
  c.game = pathFromUTF8(opt.game);
  c.store = pathFromUTF8(opt.store);
  c.created = opt.created;
  c.product = opt.product;
  c.engine = opt.engine;
  c.scripts = opt.scripts;
  for (const std::string& file : opt.keys) {
    auto key = loadKey(pathFromUTF8(file));
    if (!key) return fail(key.error());
    c.keys.push_back(*key);
  }
  if (newKey &&
      std::ranges::none_of(c.keys, [&](const Ed25519KeyPair& k) { return std::ranges::equal(*newKey, k.publicKey); })) {
    std::string which;
    for (size_t i = 0; i < c.keys.size(); ++i)
      which += format("%s--key %s, which is %s", i ? "; " : "", opt.keys[i], encodeBase64(c.keys[i].publicKey));
    return fail(
        errorf("--new-key %s is not the public key of %s: name the public key of the key that signs; nothing was "
               "changed",
               opt.newKey, which));
  }
  c.keyChange = newKey.has_value();
  if (!opt.statement.empty()) {
    auto st = readStatement(pathFromUTF8(opt.statement), c.ring());
    if (!st) return fail(st.error());
    c.statement = std::move(*st);
  }
  if (auto info = statPath(c.game); !info || !info->dir)
    return fail(errorf("--game %s is not a directory", pathUTF8(c.game)));
  return c;
}

Result<> build(const Config& c) {
  const Path manifestFile = c.store / pathFromUTF8(manifestStorePath(c.channel, c.platform));
  // Again under the lock: another build may have published meanwhile.
  auto published = checkChannel(c);
  if (!published) return fail(published.error());
  if (c.keyChange) {
    const std::string pub = keyList(c.ring().Signing);
    if (published->otherKey)
      say(
          format("the key of %s/%s changes to %s with build %d: updaters built with the old key refuse it and every "
                 "later build",
                 c.channel, c.platform, pub, c.build));
    else if (published->build > 0)
      say(format("--new-key: build %d on %s/%s is signed with %s already; the key stays", published->build, c.channel,
                 c.platform, pub));
    else
      say(format("--new-key: nothing is published on %s/%s yet; build %d is its first, signed with %s", c.channel,
                 c.platform, c.build, pub));
  }

  int leftOut = 0;
  auto files = listGame(c, leftOut);
  if (!files) return fail(files.error());
  int64_t totalBytes = 0;
  for (const auto& f : *files) totalBytes += f.size;
  Progress progress("hashing and storing");
  progress.setTotal(int64_t(files->size()), totalBytes);

  ObjectTable table(knownObjects(c.store));
  std::vector<FileEntry> entries(files->size());
  std::vector<std::string> shas(files->size());  // the entries' digests until the manifest keeps them
  std::vector<char> freshFlags(files->size(), 0), freshIndex(files->size(), 0);
  std::atomic<size_t> next{0};
  FirstError failure;
  auto worker = [&] {
    const std::span<char> buf = scratchBuffer();
    GzipEncoder enc;  // one per worker, reset per file: a new zlib state would be allocated and cleared for each
    for (size_t i; !failure.failed() && (i = next++) < files->size();) {
      const Candidate& cand = (*files)[i];
      auto step = [&]() -> Result<> {
        int64_t size = 0;
        auto hashed = hashFile(cand.abs, [&](int64_t n) { size = n; });
        if (!hashed) return fail(hashed.error());
        const std::string& sha = *hashed;
        auto obj = table.get(sha, [&] { return ensureObject(c, table, sha, size, cand, buf, enc); });
        if (!obj) return fail(obj.error());
        auto info = statPath(cand.abs);
        shas[i] = sha;
        entries[i] =
            FileEntry{{}, size, {}, obj->stored, obj->enc == kEncGzip ? kEncGzip : kEncRaw, info && info->exec};
        if (obj->index) entries[i].Chunks.push_back(*obj->index);
        freshFlags[i] = obj->fresh;
        freshIndex[i] = obj->indexFresh;
        progress.add(1, size);
        return {};
      };
      if (auto st = step(); !st) failure.put(st.error());
    }
  };
  onThreads(std::min<size_t>(c.jobs, std::max<size_t>(files->size(), 1)), worker);
  if (auto st = failure.result(); !st) return st;
  progress.finish();

  Manifest m;
  m.Format = kManifestFormat;
  m.Product = c.product;
  m.Channel = c.channel;
  m.Platform = c.platform;
  m.Build = c.build;
  m.Created = c.created;
  m.Engine = c.engine;
  m.Scripts = c.scripts;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].Path = m.keep((*files)[i].rel);
    entries[i].SHA256 = m.keep(shas[i]);
  }
  std::vector<std::string>().swap(shas);
  m.Files = std::move(entries);
  // An expiry: the one asked for, or on a channel with a timestamp object the validity that object gives, so
  // that it goes on naming the channel's manifest.
  int64_t validSeconds = c.validDays * 86400;
  if (validSeconds == 0) {
    auto kept = timestampValidity(c.store, c.channel, c.platform);
    if (!kept) return fail(errorf("%w; give --valid-days N to write a new one", kept.error()));
    validSeconds = kept->value_or(0);
  }
  const int64_t signedAt = nowNs() / 1'000'000'000;
  if (validSeconds > 0) {
    m.Signed = formatUTC(signedAt);
    m.Expires = formatUTC(signedAt + validSeconds);
    m.Timestamp = true;
  }
  if (auto st = validate(m); !st) return fail(errorf("the manifest would be refused: %w", st.error()));
  // A statement is carried on until another one takes its place: an updater that missed the build that brought it
  // learns it from this one.
  auto signedBody = signEnvelope(encodeJSON(m), c.keys, c.statement ? *c.statement : published->statement);
  if (!signedBody) return fail(signedBody.error());
  const std::string& body = *signedBody;
  // What the updater will do with it, before anyone can fetch it: every signature verifies.
  for (const Ed25519KeyPair& k : c.keys)
    if (auto check = verifyEnvelope(body, k.publicKey); !check || !check->valid)
      return fail(Error("the signed manifest does not verify with its own keys"));
  // The history first: every published manifest is in it, so a prune keeps the objects of the current one and of
  // those before it.
  const Path historyFile = c.store / pathFromUTF8(buildStorePath(c.channel, c.platform, c.build));
  if (auto st = makeDirs(historyFile.parent_path()); !st) return fail(st.error());
  if (auto st = writeFileAtomic(historyFile, body); !st) return fail(st.error());
  // A later time than the manifest it replaces, so that a server's validators change with it.
  if (auto st = writeFileAtomicLater(manifestFile, body); !st) return fail(st.error());
  // Last: until it names the new manifest, updaters holding the old one keep it, and others wait for this.
  if (validSeconds > 0)
    if (auto st = writeTimestamp(c.store, c.channel, c.platform, body, c.build, signedAt, validSeconds, c.keys); !st)
      return fail(st.error());

  int64_t freshCount = 0, freshStored = 0, stored = 0, indexes = 0, indexBytes = 0, freshIndexes = 0;
  std::map<std::string, bool> seen;
  for (size_t i = 0; i < m.files().size(); ++i) {
    const FileEntry& e = m.files()[i];
    if (!seen.emplace(e.SHA256, true).second) continue;
    stored += e.Stored;
    if (freshFlags[i]) ++freshCount, freshStored += e.Stored;
    for (const ChunkIndexRef& ref : e.Chunks) ++indexes, indexBytes += ref.Stored;
    freshIndexes += freshIndex[i];
  }
  say(format("published build %d on %s/%s: %d files (%.1f MiB), %d objects (%.1f MiB stored), %d new (%.1f MiB)%s%s",
             c.build, c.channel, c.platform, int64_t(m.files().size()), double(totalBytes) / (1 << 20),
             int64_t(seen.size()), double(stored) / (1 << 20), freshCount, double(freshStored) / (1 << 20),
             indexes ? format(", %d chunk indexes (%.1f KiB, %d new)", indexes, double(indexBytes) / 1024, freshIndexes)
                     : std::string(),
             leftOut ? format(", %d left out", leftOut) : std::string()));
  if (validSeconds > 0)
    say(format("%s names build %d, current until %s (tarv-publish refresh moves that)",
               timestampStorePath(c.channel, c.platform), c.build, m.Expires));
  return {};
}

}  // namespace

int buildCommand(const Options& opt) {
  std::string usageError;
  auto c = readConfig(opt, usageError);
  if (!usageError.empty()) {
    say(usageError +
        "usage: tarv-publish build --game DIR --store DIR --channel C --build N --key KEYFILE [--key KEYFILE2] "
        "[--statement FILE] [--platform win] [--created TEXT] [--product NAME] [--engine TEXT] [--scripts TEXT] "
        "[--jobs N] [--chunk-threshold BYTES] [--no-chunks] [--new-key PUBLIC_KEY] [--valid-days N]");
    return kExitUsage;
  }
  if (!c) {
    say("tarv-publish: " + c.error().message());
    return kExitFailed;
  }
  // Refused before anything is written, the store's directory and its lock file included.
  if (auto st = checkChannel(*c); !st) {
    say("tarv-publish: " + st.error().message());
    return kExitFailed;
  }
  if (auto st = makeDirs(c->store); !st) {
    say("tarv-publish: " + st.error().message());
    return kExitFailed;
  }
  // Held to the end: a prune meanwhile could remove an object this build has found in the store.
  auto lock = StoreLock::take(c->store);
  if (!lock) {
    say("tarv-publish: " + lock.error().message());
    return kExitFailed;
  }
  if (auto st = build(*c); !st) {
    say("tarv-publish: " + st.error().message());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace tarv::publish
