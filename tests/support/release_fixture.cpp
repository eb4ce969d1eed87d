// Releases built from a list of files: objects, manifest, signed envelope, installed tree.
#include "support/release_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "base/chunker.h"
#include "base/encoding.h"
#include "manifest/chunk_index.h"
#include "manifest/store_layout.h"

namespace tarv::test {

// Turns lists of files into what a store would hold and an updater would find on disk. Entries and
// object bytes take their encoding from the same helper, so the stored size in an entry matches
// the bytes served for it. Data flows from files to a manifest, then to a signed envelope, then to
// a timestamp that hashes the finished envelope, so the envelope has to exist before its
// timestamp. Failures in compression or signing are thrown as exceptions, which end the test that
// asked.
const Ed25519KeyPair& fixtureKey() {
  static const Ed25519KeyPair key = [] {
    std::array<unsigned char, 32> seed;
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    auto k = ed25519FromSeed(seed);
    // A throw here leaves the static uninitialized, so the next call tries again.
    if (!k) throw std::runtime_error("fixture key: " + k.error().message());
    return *k;
  }();
  return key;
}

std::vector<unsigned char> fixturePublicKey() {
  const auto& k = fixtureKey().publicKey;
  return {k.begin(), k.end()};
}

std::string gzipBytes(std::string_view data) {
  z_stream zs{};
  // Window bits 15 is the largest window; adding 16 makes zlib write a gzip header and trailer
  // instead of its own wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Sized for the worst case up front, so that a single deflate call with Z_FINISH can complete
  // without a loop.
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The length must be read before deflateEnd, and rc is tested only after it, so the stream is
  // released on failure too.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Keeps the low eight bits of each output. The standard fixes the mt19937 sequence, so a seed
  // gives the same bytes on every platform.
  for (char& c : s) c = char(rng());
  return s;
}

std::string sha256Of(std::string_view data) { return sha256Hex(std::span<const char>(data.data(), data.size())); }

static std::string encOf(const StoreFile& f, std::string_view defaultEnc) {
  return f.enc.empty() ? std::string(defaultEnc) : f.enc;
}

std::string objectBytes(const StoreFile& f, std::string_view defaultEnc) {
  // Only "gz" compresses; another name stores the content unchanged.
  return encOf(f, defaultEnc) == "gz" ? gzipBytes(f.content) : f.content;
}

Text lasting(std::string_view s) {
  static TextArena* arena = new TextArena;  // never freed: entries may outlive any test's scope
  static std::mutex mu;
  // The arena is shared by all callers, so threads must take turns adding to it.
  std::lock_guard lock(mu);
  return arena->keep(s);
}

FileEntry entryOf(const StoreFile& f, std::string_view defaultEnc) {
  FileEntry e;
  e.Path = lasting(f.path);
  e.Size = int64_t(f.content.size());
  e.SHA256 = lasting(sha256Of(f.content));
  e.Enc = lasting(encOf(f, defaultEnc));
  // Compresses the content just to learn its length; for a raw file of 3 bytes, Size and Stored
  // are both 3.
  e.Stored = int64_t(objectBytes(f, defaultEnc).size());
  e.Exec = f.exec;
  return e;
}

Manifest manifestOf(const std::vector<StoreFile>& files, const BuildOptions& opt) {
  Manifest m;
  m.Format = 1;
  m.Product = "tarvolin";
  m.Channel = opt.channel;
  m.Platform = opt.platform;
  m.Build = opt.build;
  m.Created = opt.created;
  m.Signed = opt.signedAt;
  m.Expires = opt.expires;
  m.Timestamp = opt.timestamp;
  // Makes the list present even when there are no files, and the loop below needs it to exist.
  m.Files.emplace();
  for (const StoreFile& f : files) m.Files->push_back(entryOf(f, opt.enc));
  return m;
}

std::string signedEnvelope(const Manifest& m, const Ed25519KeyPair& key) {
  envelope env;
  env.Payload = encodeJSON(m);
  // The signature covers the exact payload text, so the payload must not be encoded again after
  // this.
  auto sig = ed25519Sign(key, std::span<const char>(env.Payload.data(), env.Payload.size()));
  if (!sig) throw std::runtime_error("sign: " + sig.error().message());
  env.Sig = encodeBase64(*sig);
  return encodeJSON(env);
}

std::string manifestStorePath(std::string_view channel, std::string_view platform) {
  // The tarv:: prefix is needed: without it the name would find this very function and recurse.
  return format("/%s", tarv::manifestStorePath(channel, platform));
}

std::string signedTimestamp(std::string_view envelopeBody, int64_t build, std::string signedAt, std::string expires,
                            const Ed25519KeyPair& key) {
  envelope env;
  // The digest is of the whole envelope, signature included, not of the manifest inside it.
  env.Payload = encodeJSON(StoreTimestamp{sha256Of(envelopeBody), build, std::move(signedAt), std::move(expires)});
  auto sig = ed25519Sign(key, std::span<const char>(env.Payload.data(), env.Payload.size()));
  if (!sig) throw std::runtime_error("sign: " + sig.error().message());
  env.Sig = encodeBase64(*sig);
  return encodeJSON(env);
}

std::string timestampStorePath(std::string_view channel, std::string_view platform) {
  return format("/%s", tarv::timestampStorePath(channel, platform));
}

std::string objectStorePath(std::string_view sha) { return format("/%s", tarv::objectStorePath(sha)); }

void writeTree(const Path& root, const std::vector<StoreFile>& files) {
  for (const StoreFile& f : files) {
    Path p = localPath(root, f.path);
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps line feeds as they are on Windows. The temporary stream closes at the end
    // of this statement, before the mode is changed.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << f.content;
    if (auto st = setExecutable(p, f.exec); !st) throw std::runtime_error(st.error().message());
  }
}

IndexedObject indexedObject(const StoreFile& f, std::string_view defaultEnc) {
  IndexedObject p;
  p.entry = entryOf(f, defaultEnc);
  std::vector<ChunkRecord> chunks;
  uint64_t start = 0;
  // Each end is the offset just past a chunk and the start of the next: ends 5 and 9 give the
  // pieces [0, 5) and [5, 9).
  for (uint64_t end : chunkEnds(f.content)) {
    std::string_view piece(f.content.data() + start, end - start);
    // Each piece is compressed by itself, so it can be unpacked without its neighbours; the digest
    // below is of the plain piece.
    std::string stored = p.entry.Enc == "gz" ? gzipBytes(piece) : std::string(piece);
    chunks.push_back(ChunkRecord{uint32_t(piece.size()), uint32_t(stored.size()), chunkDigest(piece)});
    p.object += stored;
    start = end;
  }
  p.index = encodeChunkIndex(ChunkerParams{}, chunks).value();
  const uint64_t top = chunkIndexTopSize(p.index).value();
  // Replaces the size entryOf computed for one gzip of the whole file, since separate members add
  // up to a different length.
  p.entry.Stored = int64_t(p.object.size());
  p.entry.Chunks.push_back(ChunkIndexRef{sha256Of(p.index), int64_t(p.index.size()), int64_t(p.index.size()), "raw",
                                         int64_t(top), sha256Of(p.index.substr(0, top))});
  return p;
}

void stageObjects(const Updater& u, const std::vector<StoreFile>& files) {
  makeObjectFolders(u);
  // Names and contents both come from the plain content, whatever the file's encoding.
  for (const StoreFile& f : files)
    std::ofstream(u.objectPath(sha256Of(f.content)), std::ios::binary | std::ios::trunc) << f.content;
}

void makeObjectFolders(const Updater& u) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (char hi : kHex)
    for (char lo : kHex) std::filesystem::create_directories(u.dir({"objects", std::string{hi, lo}}));
}

std::vector<std::string> objectFiles(const Updater& u) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error ends the walk without throwing: a missing directory gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(u.dir({"objects"}), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory()) names.push_back(pathUTF8(it->path().filename()));
  // Directory order is unspecified, so tests can compare the list only once it is sorted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarv::test
