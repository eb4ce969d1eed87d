// Cutting contents into chunks for their indexes, and storing and judging index objects.
#include "publish/chunks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "manifest/store_layout.h"

namespace tarv::publish {

// Hashes the pieces of a stream on a thread of its own: the whole stream's SHA-256 and each chunk's digest. One
// piece at a time: start hands it over, wait returns once it is done with it.
class ChunkCutter::Hasher {
 public:
  Hasher() {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // Without a thread of its own, start hashes on the caller's.
    }
  }

  // ends: the lengths into the piece after which a chunk ends, ascending.
  void start(std::span<const char> piece, std::span<const size_t> ends) {
    if (!thread_.joinable()) return hash(piece, ends);
    std::lock_guard lock(mu_);
    piece_ = piece;
    ends_ = ends;
    busy_ = true;
    cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
  }

  // After the last piece.
  std::string wholeHex() { return whole_.hexDigest(); }
  std::vector<ChunkDigest>& digests() { return digests_; }

 private:
  void hash(std::span<const char> piece, std::span<const size_t> ends) {
    whole_.update(piece);
    size_t from = 0;
    for (size_t end : ends) {
      if (!chunk_) chunk_.emplace();
      chunk_->update(piece.subspan(from, end - from));
      digests_.push_back(shortDigest(chunk_->digest()));
      chunk_.reset();
      from = end;
    }
    if (from < piece.size()) {
      if (!chunk_) chunk_.emplace();
      chunk_->update(piece.subspan(from));
    }
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return busy_; })) {
      lock.unlock();
      hash(piece_, ends_);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  Sha256 whole_;
  std::optional<Sha256> chunk_;  // of the chunk under way
  std::vector<ChunkDigest> digests_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::span<const char> piece_;
  std::span<const size_t> ends_;
  bool busy_ = false;
  std::jthread thread_;  // last: it stops and joins before the members it uses go
};

ChunkCutter::ChunkCutter(GzipEncoder* gzip, ByteSink out)
    : gzip_(gzip), out_(std::move(out)), hasher_(std::make_unique<Hasher>()) {
  if (gzip_) gzip_->reset();
}

ChunkCutter::~ChunkCutter() = default;

Result<> ChunkCutter::store(std::span<const char> bytes) {
  stored_ += uint32_t(bytes.size());
  return out_ ? out_(bytes) : Result<>{};
}

Result<> ChunkCutter::feed(std::span<const char> piece) {
  // The cuts first (the chunker is quick), so that the hashing runs beside the compression of the same bytes.
  ends_.clear();
  for (size_t at = 0; at < piece.size();) {
    const Chunker::Step step = chunker_.next(piece.subspan(at));
    at += step.used;
    if (step.cut) ends_.push_back(at);
  }
  hasher_->start(piece, ends_);
  struct Wait {
    Hasher& h;
    ~Wait() { h.wait(); }
  } wait{*hasher_};
  auto put = [&](std::span<const char> part) -> Result<> {
    length_ += uint32_t(part.size());
    return gzip_ ? gzip_->feed(part, false, [&](std::span<const char> z) { return store(z); }) : store(part);
  };
  size_t from = 0;
  for (size_t end : ends_) {
    if (auto st = put(piece.subspan(from, end - from)); !st) return st;
    if (auto st = endChunk(); !st) return st;
    from = end;
  }
  return put(piece.subspan(from));
}

Result<> ChunkCutter::endChunk() {
  if (gzip_) {
    // The member ends with the chunk; the next chunk starts a member of its own.
    if (auto st = gzip_->feed({}, true, [&](std::span<const char> z) { return store(z); }); !st) return st;
    gzip_->reset();
  }
  chunks_.push_back({length_, stored_, {}});  // the digest comes from the hasher
  length_ = stored_ = 0;
  return {};
}

Result<std::vector<ChunkRecord>> ChunkCutter::finish() {
  if (chunker_.finish()) {
    const size_t end = 0;
    hasher_->start({}, std::span(&end, 1));
    hasher_->wait();
    if (auto st = endChunk(); !st) return fail(st.error());
  }
  hasher_->wait();
  sha256_ = hasher_->wholeHex();
  const std::vector<ChunkDigest>& digests = hasher_->digests();
  if (digests.size() != chunks_.size()) return fail(Error("chunk digests lost"));
  for (size_t i = 0; i < chunks_.size(); ++i) chunks_[i].digest = digests[i];
  return std::move(chunks_);
}

Result<std::vector<ChunkRecord>> cutFile(const Path& file, std::span<char> buf) {
  auto f = File::open(file, File::Mode::read);
  if (!f) return fail(f.error());
  ChunkCutter cutter(nullptr, {});
  auto n = copy(
      *f, [&](std::span<const char> piece) { return cutter.feed(piece); }, buf);
  if (!n) return fail(n.error());
  return cutter.finish();
}

ChunkIndexRef chunkIndexRefOf(std::span<const char> index) {
  ChunkIndexRef ref{sha256Hex(index), int64_t(index.size()), int64_t(index.size()), "raw", 0, ""};
  if (auto top = chunkIndexTopSize(index); top && *top <= index.size()) {
    ref.Top = int64_t(*top);
    ref.TopSHA256 = sha256Hex(index.first(*top));
  }
  return ref;
}

std::string chunkIndexProblem(std::span<const char> bytes, const ChunkIndexRef& ref, int64_t size, int64_t stored,
                              ChunkIndex* out) {
  if (ref.Enc != "raw") return format("its encoding is %q: tarv-publish stores chunk indexes raw", ref.Enc);
  if (ref.Stored != ref.Size) return format("the entry says %d bytes stored for %d raw bytes", ref.Stored, ref.Size);
  if (int64_t(bytes.size()) != ref.Size)
    return format("it is %d bytes long, the entry says %d", int64_t(bytes.size()), ref.Size);
  if (const std::string sha = sha256Hex(bytes); sha != ref.SHA256) return "its bytes have SHA-256 " + sha;
  auto index = decodeChunkIndex(bytes);
  if (!index) return "cannot be decoded: " + index.error().message();
  const ChunkIndexHeader& h = index->top.header;
  if (h.params != kChunkParams)
    return format("cut with chunk sizes %d/%d/%d, not %d/%d/%d", int64_t(h.params.minSize), int64_t(h.params.avgSize),
                  int64_t(h.params.maxSize), int64_t(kChunkParams.minSize), int64_t(kChunkParams.avgSize),
                  int64_t(kChunkParams.maxSize));
  if (h.contentSize != uint64_t(size) || h.storedSize != uint64_t(stored))
    return format("it is the index of %d bytes stored in %d, the entry's content is %d bytes stored in %d",
                  int64_t(h.contentSize), int64_t(h.storedSize), size, stored);
  auto top = chunkIndexTopSize(bytes);
  if (!top) return "its top cannot be decoded: " + top.error().message();
  if (int64_t(*top) != ref.Top) return format("its top is %d bytes long, the entry says %d", int64_t(*top), ref.Top);
  if (const std::string sha = sha256Hex(bytes.first(*top)); sha != ref.TopSHA256)
    return "its top has SHA-256 " + sha + ", the entry says " + ref.TopSHA256;
  uint64_t length = 0, storedSum = 0;
  for (const ChunkRecord& c : index->chunks) length += c.length, storedSum += c.stored;
  if (length != uint64_t(size) || storedSum != uint64_t(stored))
    return format("its chunks add up to %d bytes stored in %d, the entry's content is %d bytes stored in %d",
                  int64_t(length), int64_t(storedSum), size, stored);
  if (out) *out = std::move(*index);
  return {};
}

Path objectTempPath(const Path& final, const std::string& sha) {
  static std::atomic<uint64_t> counter{0};
  return final.parent_path() /
         pathFromUTF8(".tmp-" + sha + "-" + std::to_string(nowNs()) + "-" + std::to_string(counter++));
}

Result<bool> putSmallObject(const Path& store, const std::string& sha, std::string_view bytes) {
  const Path final = store / pathFromUTF8(objectStorePath(sha));
  auto existing = [&]() -> Result<bool> {
    auto have = readFileText(final);
    if (!have) return fail(have.error());
    if (*have != bytes)
      return fail(
          errorf("the object %s in the store does not hold its content; remove it and build again", pathUTF8(final)));
    // Named by this build: young for prune's grace period, like every object the build names.
    if (auto st = setModTime(final, nowNs()); !st) return fail(st.error());
    return false;
  };
  if (statPath(final)) return existing();
  if (auto st = makeDirs(final.parent_path()); !st) return fail(st.error());
  const Path tmp = objectTempPath(final, sha);
  auto write = [&]() -> Result<> {
    auto f = File::open(tmp, File::Mode::write, 0644);
    if (!f) return fail(f.error());
    if (auto st = f->write(bytes); !st) return st;
    return f->close();
  };
  if (auto st = write(); !st) {
    (void)removePath(tmp);
    return fail(st.error());
  }
  // Another build may have stored it meanwhile; what is there stays.
  if (statPath(final)) {
    (void)removePath(tmp);
    return existing();
  }
  if (auto st = renamePath(tmp, final); !st) {
    (void)removePath(tmp);
    return fail(st.error());
  }
  return true;
}

}  // namespace tarv::publish
