// Rebuilding a big object from the game's own copy of its content and byte ranges of the stored object, guided
// by the entry's chunk index: a small change inside a big file costs about what changed.
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/chunker.h"
#include "base/encoding.h"
#include "base/gzip.h"
#include "manifest/chunk_index.h"
#include "platform/crypto.h"
#include "update/updater.h"

namespace tarv {

namespace {

// Past this share of the stored object, fetching the whole object is cheaper than ranges of it.
constexpr double kWholeShare = 0.7;
// Gaps between missing chunks up to this size are fetched through rather than costing a request of their own.
constexpr uint64_t kBridge = 64 << 10;
// The most one range request asks for.
constexpr uint64_t kMaxRange = 16 << 20;

struct digestHash {
  size_t operator()(const ChunkDigest& d) const {
    size_t v;
    std::memcpy(&v, d.data(), sizeof v);
    return v;
  }
};

// Where a chunk of local content is.
struct localChunk {
  size_t seed = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// The chunks of the local seeds: their digests and places, and the digests of their groups.
struct seedIndex {
  std::vector<File> files;
  std::unordered_map<ChunkDigest, localChunk, digestHash> chunks;
  // Group digest to the group's chunks, in order.
  std::unordered_map<ChunkDigest, std::vector<ChunkRecord>, digestHash> groups;
};

// Cuts a seed with the index's chunker and hashes each chunk; budget bounds the bytes read for one entry.
void cutSeed(const Context& ctx, const Path& p, const ChunkerParams& params, seedIndex& seeds, int64_t& budget) {
  auto f = File::open(p, File::Mode::read);
  if (!f) return;
  const size_t seed = seeds.files.size();
  std::vector<ChunkRecord> records;
  std::vector<uint64_t> starts;
  Chunker chunker(params);
  std::optional<Sha256> sha(std::in_place);
  uint64_t start = 0, at = 0;
  std::span<char> buf = scratchBuffer();
  auto end = [&](uint64_t to) {
    records.push_back(ChunkRecord{uint32_t(to - start), 0, shortDigest(sha->digest())});
    starts.push_back(start);
    sha.emplace();
    start = to;
  };
  // A cancelled run stops reading a big seed at once; what was cut so far still serves.
  while (budget > 0 && !ctx.cancelled()) {
    auto n = f->read(buf.first(size_t(std::min<int64_t>(budget, int64_t(buf.size())))));
    if (!n || *n == 0) break;
    budget -= int64_t(*n);
    std::span<const char> piece(buf.data(), *n);
    while (!piece.empty()) {
      Chunker::Step step = chunker.next(piece);
      sha->update(piece.first(step.used));
      at += step.used;
      piece = piece.subspan(step.used);
      if (step.cut) end(at);
    }
  }
  if (chunker.finish()) end(at);
  for (size_t i = 0; i < records.size(); ++i)
    seeds.chunks.try_emplace(records[i].digest, localChunk{seed, starts[i], records[i].length});
  for (const GroupSum& g : groupChunks(records))
    seeds.groups.try_emplace(g.digest, records.begin() + ptrdiff_t(g.firstChunk),
                             records.begin() + ptrdiff_t(g.firstChunk + g.chunks));
  seeds.files.push_back(std::move(*f));
}

// One chunk of the new content and where it comes from.
struct planned {
  ChunkRecord chunk;
  uint64_t storedOffset = 0;
  std::optional<localChunk> local;
};

}  // namespace

Result<bool> Updater::rebuild(const Context& ctx, const ProgressAdder& add, const FileEntry& e,
                              const std::vector<Path>& moreSeeds) const {
  // The first index this updater can read; the others are for other updaters.
  const chunkIndexRef* ref = nullptr;
  for (const chunkIndexRef& c : e.Chunks)
    if (c.Enc == "raw" && c.Stored == c.Size && isSHA256Hex(c.SHA256) && isSHA256Hex(c.TopSHA256) &&
        c.Top >= int64_t(kChunkIndexHeaderBytes) && c.Top <= c.Size && c.Size <= (int64_t(64) << 20)) {
      ref = &c;
      break;
    }
  if (!ref || (e.Enc != "raw" && e.Enc != "gz")) return false;
  const Path local = localPath(Root, e.Path);
  const Path object = objectPath(e.SHA256);
  const Path output = Path(object).concat(".rebuild"), leftover = Path(object).concat(".rebuild.seed");
  // The seeds: what an interrupted rebuild wrote, the installed file, then the dropped files like it.
  if (lstatPath(output)) (void)renamePath(output, leftover);
  std::vector<Path> candidates;
  for (const Path& p : {leftover, local})
    if (auto info = lstatPath(p); info && info->regular && info->size > 0) candidates.push_back(p);
  candidates.insert(candidates.end(), moreSeeds.begin(), moreSeeds.end());
  if (candidates.empty()) return false;

  int64_t fetched = 0;
  const ProgressAdder counted = [&](int64_t n) {
    fetched += n;
    if (add) add(n);
  };
  // Bytes [first, first + length) of a store object, handed on as they arrive; false when the store did not
  // answer with exactly that range (a server that ignores ranges, or changes their encoding).
  auto getRange = [&](const std::string& url, uint64_t first, uint64_t length, const ByteSink& take) -> Result<bool> {
    HttpRequest req{url, {{"Range", format("bytes=%d-%d", int64_t(first), int64_t(first + length - 1))}}};
    auto resp = Client->get(ctx, req);
    if (!resp) return fail(resp.error());
    const std::string_view range = resp->header("Content-Range"), coding = resp->header("Content-Encoding");
    if (resp->status != 206 || !resp->body || !(coding.empty() || coding == "identity") ||
        !range.starts_with(format("bytes %d-%d/", int64_t(first), int64_t(first + length - 1))))
      return false;
    uint64_t got = 0;
    auto pass = [&](std::span<const char> chunk) -> Result<> {
      got += chunk.size();
      counted(int64_t(chunk.size()));
      return take(chunk);
    };
    auto n = copy(*resp->body, pass, scratchBuffer(Scratch::input), int64_t(length) + 1);
    if (!n) return fail(n.error());
    return got == length;
  };

  // The top of the index: which groups there are, each with the digest of its chunks.
  const std::string indexURL = objectURL(Server, ref->SHA256);
  std::string top;
  auto gotTop = getRange(indexURL, 0, uint64_t(ref->Top), [&](std::span<const char> c) -> Result<> {
    top.append(c.data(), c.size());
    return {};
  });
  if (!gotTop) return fail(gotTop.error());
  if (!*gotTop || sha256Hex(top) != ref->TopSHA256) return false;
  auto decoded = decodeChunkIndexTop(top);
  if (!decoded || decoded->header.contentSize != uint64_t(e.Size) || decoded->header.storedSize != uint64_t(e.Stored) ||
      decoded->indexBytes != uint64_t(ref->Size) || !validChunkerParams(decoded->header.params))
    return false;
  const ChunkIndexTop& index = *decoded;

  seedIndex seeds;
  int64_t budget = 2 * e.Size + (16 << 20);
  for (const Path& p : candidates) cutSeed(ctx, p, index.header.params, seeds, budget);

  // Each group is found whole in a seed by its digest, or its leaf page says which of its chunks are.
  std::vector<planned> plan;
  std::vector<size_t> leaves;
  for (size_t g = 0; g < index.groups.size(); ++g)
    if (!seeds.groups.contains(index.groups[g].digest)) leaves.push_back(g);
  std::unordered_map<size_t, std::vector<ChunkRecord>> pages;
  for (size_t i = 0; i < leaves.size();) {
    // Adjacent pages come in one request.
    size_t j = i + 1;
    while (j < leaves.size() && leaves[j] == leaves[j - 1] + 1) ++j;
    const uint64_t first = index.groups[leaves[i]].leafOffset;
    const uint64_t last = index.groups[leaves[j - 1]].leafOffset + index.groups[leaves[j - 1]].leafBytes;
    std::string bytes;
    auto got = getRange(indexURL, first, last - first, [&](std::span<const char> c) -> Result<> {
      bytes.append(c.data(), c.size());
      return {};
    });
    if (!got) return fail(got.error());
    if (!*got) return false;
    for (size_t k = i; k < j; ++k) {
      const ChunkGroupEntry& ge = index.groups[leaves[k]];
      auto records =
          decodeChunkLeaf(index, leaves[k], std::string_view(bytes).substr(ge.leafOffset - first, ge.leafBytes));
      if (!records) return false;
      pages.emplace(leaves[k], std::move(*records));
    }
    i = j;
  }
  uint64_t remote = 0;
  for (size_t g = 0; g < index.groups.size(); ++g) {
    const ChunkGroupEntry& ge = index.groups[g];
    uint64_t stored = ge.storedOffset;
    if (auto it = pages.find(g); it != pages.end()) {
      for (const ChunkRecord& c : it->second) {
        auto found = seeds.chunks.find(c.digest);
        planned p{c, stored, std::nullopt};
        if (found != seeds.chunks.end() && found->second.length == c.length) p.local = found->second;
        if (!p.local) remote += c.stored;
        plan.push_back(p);
        stored += c.stored;
      }
      continue;
    }
    // A whole group found locally: its chunks' places in the seed; their stored lengths are not needed, as
    // none of them is fetched (a chunk that fails its check later is fetched on its own, through its page).
    const std::vector<ChunkRecord>& chunks = seeds.groups.at(ge.digest);
    for (const ChunkRecord& c : chunks) plan.push_back(planned{c, 0, seeds.chunks.at(c.digest)});
  }
  if (double(remote) > kWholeShare * double(e.Stored)) return false;

  // The new content is written in order into a file of its own and hashed on the way, so that it is never read
  // back; an interrupted rebuild leaves it for the next run to take chunks from.
  auto out = File::open(output, File::Mode::fresh);
  if (!out) return fail(out.error());
  Sha256 whole;
  uint64_t size = 0;
  std::string chunkBuf;
  auto emit = [&](std::span<const char> content) -> Result<> {
    whole.update(content);
    size += content.size();
    return out->write(content);
  };
  // Fetches the stored bytes of plan[a, b) in one request, decodes them and emits every chunk that checks out.
  auto fetchRun = [&](size_t a, size_t b) -> Result<bool> {
    const uint64_t first = plan[a].storedOffset;
    const uint64_t length = plan[b - 1].storedOffset + plan[b - 1].chunk.stored - first;
    std::optional<GzipDecoder> gz;
    if (e.Enc == "gz") gz.emplace();
    size_t next = a;
    bool good = true;
    auto content = [&](std::span<const char> c) -> Result<> {
      while (!c.empty() && good) {
        if (next >= b) return good = false, Result<>{};
        const size_t want = plan[next].chunk.length - chunkBuf.size();
        const size_t take = std::min(want, c.size());
        chunkBuf.append(c.data(), take);
        c = c.subspan(take);
        if (chunkBuf.size() < plan[next].chunk.length) continue;
        if (chunkDigest(chunkBuf) != plan[next].chunk.digest) return good = false, Result<>{};
        if (auto st = emit(chunkBuf); !st) return st;
        chunkBuf.clear();
        ++next;
      }
      return {};
    };
    chunkBuf.clear();
    auto got = getRange(objectURL(Server, e.SHA256), first, length, [&](std::span<const char> stored) -> Result<> {
      if (!good) return {};
      if (!gz) return content(stored);
      auto st = gz->feed(stored, [&](std::span<const char> c) { return content(c); });
      if (!st) good = false;
      return {};
    });
    if (!got) return fail(got.error());
    return *got && good && next == b && (!gz || gz->finish());
  };

  Result<bool> built = true;
  std::string localBuf;
  for (size_t i = 0; i < plan.size() && built && *built;) {
    if (plan[i].local) {
      const localChunk& at = *plan[i].local;
      localBuf.resize(at.length);
      auto n = seeds.files[at.seed].readAt(at.offset, localBuf);
      // A seed that changed while it was read only means a chunk that is fetched after all.
      if (n && *n == at.length && chunkDigest(localBuf) == plan[i].chunk.digest) {
        if (auto st = emit(localBuf); !st) built = fail(st.error());
        ++i;
        continue;
      }
      if (plan[i].chunk.stored == 0) {
        built = false;  // from a group found whole in the seed: its stored place is not known
        break;
      }
      plan[i].local.reset();
    }
    // A run of chunks to fetch, with small gaps of local ones bridged and the run's size capped.
    size_t j = i + 1;
    uint64_t bytes = plan[i].chunk.stored;
    for (uint64_t gap = 0; j < plan.size(); ++j) {
      if (plan[j].chunk.stored == 0 || bytes + gap + plan[j].chunk.stored > kMaxRange) break;
      if (plan[j].local) {
        gap += plan[j].chunk.stored;
        if (gap > kBridge) break;
        continue;
      }
      bytes += gap + plan[j].chunk.stored;
      gap = 0;
    }
    while (j > i + 1 && plan[j - 1].local) --j;
    built = fetchRun(i, j);
    i = j;
  }
  Result<> closed = out->close();
  if (built && *built && closed && size == uint64_t(e.Size) && whole.hexDigest() == e.SHA256) {
    if (auto st = renamePath(output, object); !st) return fail(st.error());
    (void)removePath(leftover);
    // The download's count then ends where a whole download would have.
    if (add && e.Stored > fetched) add(e.Stored - fetched);
    return true;
  }
  if (!built) return fail(built.error());
  if (!closed) return fail(closed.error());
  return false;
}

}  // namespace tarv
