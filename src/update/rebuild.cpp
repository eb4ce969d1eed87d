// Rebuilding a big object from the game's own copy of its content and byte ranges of the stored object.
#include "update/rebuild.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/chunker.h"
#include "base/encoding.h"
#include "base/gzip.h"
#include "base/threads.h"
#include "platform/crypto.h"
#include "update/state_dir.h"

namespace tarv {

namespace {

// Past this share of the stored object, fetching the whole object is cheaper than ranges of it.
constexpr double kWholeShare = 0.7;
// Gaps between missing chunks up to this size are fetched through rather than costing a request of their own.
constexpr uint64_t kBridge = 64 << 10;
// The most one range request asks for.
constexpr uint64_t kMaxRange = 16 << 20;
// Local content is read, and its chunks hashed on every core, this much at a time.
constexpr size_t kBatch = 4 << 20;
constexpr size_t npos = size_t(-1);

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
  uint32_t crc = 0;  // of the bytes found there when the seed was cut
};

// The chunks of the local seeds: their digests and places, and the digests of their groups.
struct seedIndex {
  std::unordered_map<ChunkDigest, localChunk, digestHash> chunks;
  // Group digest to the group's chunks, in order.
  std::unordered_map<ChunkDigest, std::vector<ChunkRecord>, digestHash> groups;
};

// Calls f(i) for every i below n, on every core when there is more than one item.
template <class F>
void eachOnCores(size_t n, const F& f) {
  std::atomic<size_t> next = 0;
  onThreads(std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n), [&] {
    for (size_t i; (i = next++) < n;) f(i);
  });
}

// Cuts a seed with the index's chunker and hashes each chunk; budget bounds the bytes read for one entry.
void cutSeed(const Context& ctx, File& f, size_t seed, const ChunkerParams& params, seedIndex& seeds, int64_t& budget,
             const ProgressAdder& read) {
  std::vector<ChunkRecord> records;
  std::vector<uint64_t> starts;
  std::vector<uint32_t> crcs;
  Chunker chunker(params);
  // A chunk never outgrows the maximum, so the unfinished one at the end of a batch leaves room for more.
  std::vector<char> buf(std::max<size_t>(kBatch, 2 * size_t(params.maxSize)));
  std::vector<std::pair<size_t, size_t>> spans;  // the chunks finished in buf
  size_t have = 0, scanned = 0, start = 0;
  uint64_t base = 0;  // the seed offset of buf[0]
  for (bool end = false; !end;) {
    // A cancelled run stops reading a big seed at once; what was cut so far still serves.
    while (have < buf.size() && !end) {
      auto n = budget > 0 && !ctx.cancelled()
                   ? f.read(std::span(buf).subspan(have, size_t(std::min<int64_t>(budget, int64_t(buf.size() - have)))))
                   : Result<size_t>(size_t(0));
      if (!n || *n == 0) {
        end = true;
        break;
      }
      have += *n;
      budget -= int64_t(*n);
      if (read) read(int64_t(*n));
    }
    while (scanned < have) {
      Chunker::Step step = chunker.next(std::span<const char>(buf).subspan(scanned, have - scanned));
      scanned += step.used;
      if (step.cut) {
        spans.emplace_back(start, scanned);
        start = scanned;
      }
    }
    if (end && chunker.finish()) {
      spans.emplace_back(start, have);
      start = have;
    }
    const size_t first = records.size();
    records.resize(first + spans.size());
    crcs.resize(first + spans.size());
    eachOnCores(spans.size(), [&](size_t i) {
      auto [a, b] = spans[i];
      const std::span<const char> chunk = std::span<const char>(buf).subspan(a, b - a);
      records[first + i] = ChunkRecord{uint32_t(b - a), 0, chunkDigest(chunk)};
      crcs[first + i] = crc32Of(chunk);
    });
    for (auto [a, b] : spans) starts.push_back(base + a);
    spans.clear();
    std::memmove(buf.data(), buf.data() + start, have - start);
    base += start;
    have -= start;
    scanned -= start;
    start = 0;
  }
  for (size_t i = 0; i < records.size(); ++i)
    seeds.chunks.try_emplace(records[i].digest, localChunk{seed, starts[i], records[i].length, crcs[i]});
  for (const GroupSum& g : groupChunks(records))
    seeds.groups.try_emplace(g.digest, records.begin() + ptrdiff_t(g.firstChunk),
                             records.begin() + ptrdiff_t(g.firstChunk + g.chunks));
}

// Bytes [first, first + length) of a store object, handed on as they arrive and counted; false when the store
// did not answer with exactly that range (a server that ignores ranges, changes their encoding, or sends more
// or less).
Result<bool> getRange(const Context& ctx, const Updater& u, const std::string& url, uint64_t first, uint64_t length,
                      const ProgressAdder& counted, const ByteSink& take) {
  const std::string want = format("%d-%d", int64_t(first), int64_t(first + length - 1));
  auto resp = u.Client->get(ctx, HttpRequest{url, {{"Range", "bytes=" + want}}});
  if (!resp) return fail(resp.error());
  const std::string_view range = resp->header("Content-Range"), coding = resp->header("Content-Encoding");
  if (resp->status != 206 || !resp->body || !(coding.empty() || coding == "identity") ||
      !range.starts_with("bytes " + want + "/"))
    return false;
  uint64_t got = 0;
  auto pass = [&](std::span<const char> chunk) -> Result<> {
    got += chunk.size();
    if (counted) counted(int64_t(chunk.size()));
    return take(chunk);
  };
  auto n = copy(*resp->body, pass, scratchBuffer(Scratch::input), int64_t(length) + 1);
  if (!n) return fail(n.error());
  return got == length;
}

Result<bool> getText(const Context& ctx, const Updater& u, const std::string& url, uint64_t first, uint64_t length,
                     const ProgressAdder& counted, std::string& text) {
  return getRange(ctx, u, url, first, length, counted, [&](std::span<const char> c) -> Result<> {
    text.append(c.data(), c.size());
    return {};
  });
}

// The most read of the seeds of one entry: a leftover and the installed copy in full, and a little more.
int64_t seedBudget(const FileEntry& e) { return 2 * e.Size + (16 << 20); }

}  // namespace

void rebuildJob::discard(const Updater& u, const FileEntry& e) {
  (void)removePath(stateDir::withSuffix(u.objectPath(e.SHA256), stateDir::kRebuild));
  (void)removePath(stateDir::withSuffix(u.objectPath(e.SHA256), stateDir::kRebuildSeed));
}

std::vector<Path> rebuildJob::seedsOf(const Updater& u, const FileEntry& e, const std::vector<Path>& more) {
  const Path output = stateDir::withSuffix(u.objectPath(e.SHA256), stateDir::kRebuild);
  const Path leftover = stateDir::withSuffix(u.objectPath(e.SHA256), stateDir::kRebuildSeed);
  // What an interrupted rebuild wrote is the next one's seed; the newest such output replaces an older one.
  if (lstatPath(output)) (void)renamePath(output, leftover);
  std::vector<Path> seeds;
  for (const Path& p : {leftover, localPath(u.Root, e.Path)})
    if (auto info = lstatPath(p); info && info->regular && info->size > 0) seeds.push_back(p);
  seeds.insert(seeds.end(), more.begin(), more.end());
  return seeds;
}

int64_t rebuildJob::seedBytes(const FileEntry& e, const std::vector<Path>& seeds) {
  int64_t sum = 0;
  for (const Path& p : seeds)
    if (auto info = lstatPath(p); info && info->regular) sum += info->size;
  return std::min(sum, seedBudget(e));
}

Result<std::unique_ptr<rebuildJob>> rebuildJob::plan(const Context& ctx, const Updater& u, const FileEntry& e,
                                                     const std::vector<Path>& seeds, const ProgressAdder& fetched,
                                                     const ProgressAdder& read) {
  std::unique_ptr<rebuildJob> none;
  // The first index this updater can read; the others are for other updaters.
  const ChunkIndexRef* ref = nullptr;
  for (const ChunkIndexRef& c : e.Chunks)
    if (c.Enc == "raw" && c.Stored == c.Size && isSHA256Hex(c.SHA256) && isSHA256Hex(c.TopSHA256) &&
        c.Top >= int64_t(kChunkIndexHeaderBytes) && c.Top <= c.Size && c.Size <= (int64_t(64) << 20)) {
      ref = &c;
      break;
    }
  if (!ref || (e.Enc != "raw" && e.Enc != "gz") || seeds.empty()) return none;

  // The top of the index: which groups there are, each with the digest of its chunks.
  const std::string indexURL = objectURL(u.Server, ref->SHA256);
  std::string top;
  auto gotTop = getText(ctx, u, indexURL, 0, uint64_t(ref->Top), fetched, top);
  if (!gotTop) return fail(gotTop.error());
  if (!*gotTop || sha256Hex(top) != ref->TopSHA256) return none;
  auto decoded = decodeChunkIndexTop(top);
  if (!decoded || decoded->header.contentSize != uint64_t(e.Size) || decoded->header.storedSize != uint64_t(e.Stored) ||
      decoded->indexBytes != uint64_t(ref->Size) || !validChunkerParams(decoded->header.params))
    return none;
  const ChunkIndexTop& index = *decoded;

  std::unique_ptr<rebuildJob> job(new rebuildJob(u, e));
  seedIndex local;
  int64_t budget = seedBudget(e);
  for (const Path& p : seeds) {
    auto f = File::open(p, File::Mode::read);
    if (!f) continue;
    cutSeed(ctx, *f, job->seeds_.size(), index.header.params, local, budget, read);
    job->seeds_.push_back(std::move(*f));
  }
  if (ctx.cancelled()) return fail(errCanceled);

  // Each group is found whole in a seed by its digest, or its leaf page says which of its chunks are.
  std::vector<size_t> leaves;
  for (size_t g = 0; g < index.groups.size(); ++g)
    if (!local.groups.contains(index.groups[g].digest)) leaves.push_back(g);
  std::unordered_map<size_t, std::vector<ChunkRecord>> pages;
  for (size_t i = 0; i < leaves.size();) {
    // Adjacent pages come in one request.
    size_t j = i + 1;
    while (j < leaves.size() && leaves[j] == leaves[j - 1] + 1) ++j;
    const uint64_t first = index.groups[leaves[i]].leafOffset;
    const uint64_t last = index.groups[leaves[j - 1]].leafOffset + index.groups[leaves[j - 1]].leafBytes;
    std::string bytes;
    auto got = getText(ctx, u, indexURL, first, last - first, fetched, bytes);
    if (!got) return fail(got.error());
    if (!*got) return none;
    for (size_t k = i; k < j; ++k) {
      const ChunkGroupEntry& ge = index.groups[leaves[k]];
      auto records =
          decodeChunkLeaf(index, leaves[k], std::string_view(bytes).substr(ge.leafOffset - first, ge.leafBytes));
      if (!records) return none;
      pages.emplace(leaves[k], std::move(*records));
    }
    i = j;
  }

  // The pieces of the new content in order. A raw object's chunks are stored as they are, so every one has a
  // known place in it; a gz one's are known through the leaf pages only.
  std::vector<piece>& pieces = job->pieces_;
  const bool raw = e.Enc == "raw";
  uint64_t offset = 0;
  for (size_t g = 0; g < index.groups.size(); ++g) {
    const ChunkGroupEntry& ge = index.groups[g];
    uint64_t stored = ge.storedOffset;
    auto page = pages.find(g);
    const std::vector<ChunkRecord>& chunks = page != pages.end() ? page->second : local.groups.at(ge.digest);
    for (const ChunkRecord& c : chunks) {
      piece p{c, offset, std::nullopt, std::nullopt, 0, 0};
      if (page != pages.end() || raw) p.stored = stored;
      if (auto found = local.chunks.find(c.digest); found != local.chunks.end() && found->second.length == c.length) {
        p.seed = found->second.seed;
        p.seedOffset = found->second.offset;
        p.seedCrc = found->second.crc;
      }
      pieces.push_back(p);
      offset += c.length;
      stored += raw ? c.length : c.stored;
    }
  }
  if (pieces.empty() || offset != uint64_t(e.Size)) return none;

  // The ranges: runs of missing chunks, with small gaps of local ones fetched through, each of a capped size.
  job->rangeOf_.assign(pieces.size(), npos);
  for (size_t i = 0; i < pieces.size();) {
    if (pieces[i].seed) {
      ++i;
      continue;
    }
    if (!pieces[i].stored) return none;  // cannot happen: a chunk missing locally is on a fetched leaf page
    auto storedLen = [&](size_t k) { return raw ? uint64_t(pieces[k].chunk.length) : pieces[k].chunk.stored; };
    size_t j = i + 1, end = i + 1;
    uint64_t bytes = storedLen(i), gap = 0;
    for (; j < pieces.size() && pieces[j].stored && bytes + gap + storedLen(j) <= kMaxRange; ++j) {
      if (pieces[j].seed) {
        gap += storedLen(j);
        if (gap > kBridge) break;
        continue;
      }
      bytes += gap + storedLen(j);
      gap = 0;
      end = j + 1;
    }
    for (size_t k = i; k < end; ++k) job->rangeOf_[k] = job->ranges_.size();
    job->ranges_.push_back(range{i, end});
    job->rangeBytes_ += int64_t(bytes);
    i = end;
  }
  if (double(job->rangeBytes_) > kWholeShare * double(e.Stored)) return none;

  job->output_ = stateDir::withSuffix(u.objectPath(e.SHA256), stateDir::kRebuild);
  job->leftover_ = stateDir::withSuffix(u.objectPath(e.SHA256), stateDir::kRebuildSeed);
  auto out = File::open(job->output_, File::Mode::fresh);
  if (!out) return fail(out.error());
  job->out_ = std::move(*out);
  return job;
}

bool rebuildJob::take(size_t i) {
  std::lock_guard lock(mu_);
  if (failed_ || ranges_[i].st != range::state::open) return false;
  ranges_[i].st = range::state::taken;
  return true;
}

void rebuildJob::settle(size_t i, bool good) {
  std::lock_guard lock(mu_);
  ranges_[i].st = good ? range::state::done : range::state::failed;
  if (!good) failed_ = true;
  cv_.notify_all();
}

bool rebuildJob::await(size_t i) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return failed_ || ranges_[i].st == range::state::done; });
  return ranges_[i].st == range::state::done;
}

void rebuildJob::halt() {
  std::lock_guard lock(mu_);
  failed_ = true;
  cv_.notify_all();
}

void rebuildJob::abandon() {
  halt();
  if (out_.isOpen()) (void)out_.close();
  (void)removePath(output_);
  (void)removePath(leftover_);
}

Result<bool> rebuildJob::fetchPieces(const Context& ctx, const ProgressAdder& add, size_t a, size_t b) {
  const bool raw = e_.Enc == "raw";
  const uint64_t first = *pieces_[a].stored;
  const uint64_t length =
      *pieces_[b - 1].stored + (raw ? pieces_[b - 1].chunk.length : pieces_[b - 1].chunk.stored) - first;
  std::optional<GzipDecoder> gz;
  if (!raw) gz.emplace();
  std::string chunk;
  size_t next = a;
  bool good = true;
  Result<> wrote;
  auto content = [&](std::span<const char> c) -> Result<> {
    while (!c.empty() && good) {
      if (next >= b) return good = false, Result<>{};
      const size_t take = std::min(pieces_[next].chunk.length - chunk.size(), c.size());
      chunk.append(c.data(), take);
      c = c.subspan(take);
      if (chunk.size() < pieces_[next].chunk.length) continue;
      if (chunkDigest(chunk) != pieces_[next].chunk.digest) return good = false, Result<>{};
      if (wrote = out_.writeAt(pieces_[next].offset, chunk); !wrote) return good = false, Result<>{};
      chunk.clear();
      ++next;
    }
    return {};
  };
  auto got = getRange(ctx, u_, objectURL(u_.Server, e_.SHA256), first, length, add,
                      [&](std::span<const char> stored) -> Result<> {
                        if (!good) return {};
                        if (!gz) return content(stored);
                        if (!gz->feed(stored, [&](std::span<const char> c) { return content(c); })) good = false;
                        return {};
                      });
  if (!wrote) return fail(wrote.error());
  if (!got) return fail(got.error());
  return *got && good && next == b && (!gz || gz->finish());
}

void rebuildJob::fetchRange(const Context& ctx, const ProgressAdder& add, size_t i) {
  if (!take(i)) return;
  auto got = fetchPieces(ctx, add, ranges_[i].first, ranges_[i].end);
  settle(i, got && *got);
}

namespace {

// Hashes content in order on a thread of its own, one batch while the next is read, checked and written.
class hasherBehind {
 public:
  hasherBehind() = default;
  hasherBehind(const hasherBehind&) = delete;
  hasherBehind& operator=(const hasherBehind&) = delete;
  ~hasherBehind() { wait(); }
  // Hashes data after what came before; its bytes must stay as they are until the next call.
  void add(std::span<const char> data) {
    wait();
    try {
      thread_ = std::thread([this, data] { sha_.update(data); });
    } catch (const std::system_error&) {
      sha_.update(data);
    }
  }
  std::string hexDigest() {
    wait();
    return sha_.hexDigest();
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  Sha256 sha_;
  std::thread thread_;
};

}  // namespace

Result<bool> rebuildJob::assemble(const Context& ctx, const ProgressAdder& add) {
  // The new content is hashed in order as it is put together: local chunks as they are copied, fetched ones
  // read back once their range is in (only those, which are the few). Two buffers take turns: one is hashed
  // while the other is filled.
  std::vector<char> buffers[2];
  hasherBehind whole;  // after the buffers: it ends before they go
  size_t turn = 0;
  auto nextBuffer = [&](size_t n) -> std::vector<char>& {
    std::vector<char>& b = buffers[turn ^= 1];
    b.resize(n);
    return b;
  };
  uint64_t flushed = 0;
  auto hashBack = [&](uint64_t from, uint64_t to) -> Result<> {
    while (from < to) {
      std::vector<char>& buf = nextBuffer(size_t(std::min<uint64_t>(kBatch, to - from)));
      auto n = out_.readAt(from, buf);
      if (!n) return fail(n.error());
      if (*n == 0) return fail(errorf("%s: короче, чем было записано", pathUTF8(output_)));
      whole.add(std::span<const char>(buf).first(*n));
      from += *n;
    }
    return {};
  };
  // Where the rebuild stops: a problem of the store or the seeds leaves it to the whole object (false); a
  // cancelled run or a disk that refuses a write ends the download, and the output stays for the next run.
  auto failed = [&](Result<> st = {}) -> Result<bool> {
    const bool disk = !st && st.error().is(errWriteFailed);
    if (!ctx.cancelled() && !disk) {
      abandon();
      return false;
    }
    halt();
    return fail(disk ? st.error() : errCanceled);
  };

  std::vector<uint8_t> good;
  for (size_t i = 0; i < pieces_.size();) {
    if (ctx.cancelled()) return failed();
    if (pieces_[i].offset - flushed >= uint64_t(kFlushBehind)) {
      out_.startFlush();
      flushed = pieces_[i].offset;
    }
    if (const size_t r = rangeOf_[i]; r != npos) {
      if (take(r)) {
        auto got = fetchPieces(ctx, add, ranges_[r].first, ranges_[r].end);
        settle(r, got && *got);
        if (!got) return failed(fail(got.error()));
      }
      if (!await(r)) return failed();
      const size_t end = ranges_[r].end;
      if (auto st = hashBack(pieces_[i].offset, pieces_[end - 1].offset + pieces_[end - 1].chunk.length); !st)
        return failed(st);
      i = end;
      continue;
    }
    // A run of local chunks, read in order, checked on every core and written at once.
    size_t j = i;
    uint64_t bytes = 0;
    while (j < pieces_.size() && rangeOf_[j] == npos && (j == i || bytes + pieces_[j].chunk.length <= kBatch))
      bytes += pieces_[j++].chunk.length;
    std::vector<char>& batch = nextBuffer(size_t(bytes));
    good.assign(j - i, 0);
    for (size_t k = i, at = 0; k < j; at += pieces_[k++].chunk.length) {
      auto n =
          seeds_[*pieces_[k].seed].readAt(pieces_[k].seedOffset, std::span(batch).subspan(at, pieces_[k].chunk.length));
      good[k - i] = n && *n == pieces_[k].chunk.length;
    }
    auto chunkOf = [&](size_t k) {
      return std::span<const char>(batch).subspan(pieces_[k].offset - pieces_[i].offset, pieces_[k].chunk.length);
    };
    // Each chunk's digest matched the index when its seed was cut; its CRC-32 then tells that the seed still
    // holds those bytes (a player's file may change meanwhile), at a fraction of a second SHA-256's cost. The
    // whole file's SHA-256 is checked before it is filed.
    eachOnCores(j - i, [&](size_t k) { good[k] = good[k] && crc32Of(chunkOf(i + k)) == pieces_[i + k].seedCrc; });
    // The chunks that check out up to the first that does not, then that one.
    size_t k = i;
    while (k < j && good[k - i]) ++k;
    if (k > i) {
      std::span<const char> run =
          std::span<const char>(batch).first(pieces_[k - 1].offset + pieces_[k - 1].chunk.length - pieces_[i].offset);
      if (auto st = out_.writeAt(pieces_[i].offset, run); !st) return failed(st);
      whole.add(run);
    }
    if (k == j) {
      i = j;
      continue;
    }
    // A seed that changed since it was cut only means a chunk to fetch after all, where its place is known;
    // the chunks after it are read again.
    const piece& p = pieces_[k];
    if (!p.stored) return failed();
    auto got = fetchPieces(ctx, add, k, k + 1);
    if (!got) return failed(fail(got.error()));
    if (!*got) return failed();
    if (auto st = hashBack(p.offset, p.offset + p.chunk.length); !st) return failed(st);
    i = k + 1;
  }
  const Path object = u_.objectPath(e_.SHA256);
  if (auto st = out_.close(); !st) return failed(st);
  if (whole.hexDigest() != e_.SHA256) return failed();
  if (auto st = renamePath(output_, object); !st) return failed(st);
  (void)removePath(leftover_);
  return true;
}

}  // namespace tarv
