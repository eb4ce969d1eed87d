// Finding the manifest entries whose local file is missing or differs, with the hash cache.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "base/threads.h"
#include "platform/crypto.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// A file whose content must be read: its entry, what stat said of it, and then its digest or the read's error.
struct hashJob {
  size_t entry = 0;
  FileInfo info;
  Result<std::string> sha;
};

// Consecutive jobs that one thread hashes in a row: small files go together so that claiming work costs little
// next to reading it, while a large file is a batch of its own and the batches still spread over the threads.
constexpr int64_t kBatchBytes = int64_t(4) << 20;
constexpr size_t kBatchFiles = 64;
// How often the waiting thread passes the workers' count on while they hash.
constexpr auto kReportEvery = std::chrono::milliseconds(50);

std::vector<size_t> batchStarts(const std::vector<hashJob>& jobs) {
  std::vector<size_t> starts;
  int64_t bytes = 0;
  size_t files = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (starts.empty() || bytes >= kBatchBytes || files >= kBatchFiles) {
      starts.push_back(i);
      bytes = 0;
      files = 0;
    }
    bytes += jobs[i].info.size;
    ++files;
  }
  return starts;
}

// Hashes every job on all cores; report learns the bytes hashed so far, always on the calling thread, never
// more than the sum of the stat sizes and exactly that sum at the end unless a job failed. Once a job has
// failed, jobs after it are left alone: only an earlier one could still change which error comes first, the
// error returned.
Result<> hashAll(const Path& root, const std::vector<FileEntry>& files, std::vector<hashJob>& jobs,
                 const std::function<void(int64_t)>& report) {
  const std::vector<size_t> starts = batchStarts(jobs);
  std::atomic<int64_t> hashed = 0;
  std::atomic<size_t> nextBatch = 0;
  FirstError failed;
  int64_t told = -1;  // only the calling thread reports, at least once
  auto tell = [&] {
    if (const int64_t now = hashed; now != told) report(told = now);
  };

  // here: this is the calling thread, which then reports after every chunk itself.
  auto hashOne = [&](size_t i, bool here) {
    hashJob& job = jobs[i];
    // A file that grew since its stat counts for its stat size only, so the count never passes the total.
    const int64_t size = job.info.size;
    int64_t counted = 0;
    job.sha = hashFile(localPath(root, files[job.entry].Path), [&](int64_t n) {
      const int64_t now = std::min(n, size);
      hashed += now - counted;
      counted = now;
      if (here) tell();
    });
    if (!job.sha) return failed.put(i, job.sha.error());
    hashed += size - counted;
    if (here) tell();
  };
  auto work = [&](bool here) {
    for (size_t b; (b = nextBatch++) < starts.size();) {
      const size_t end = b + 1 < starts.size() ? starts[b + 1] : jobs.size();
      for (size_t i = starts[b]; i < end && failed.needs(i); ++i) hashOne(i, here);
    }
  };

  const size_t wanted = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), starts.size());
  if (wanted > 1) {
    cryptoInit();  // once, before the threads start
    WorkerThreads workers(wanted, [&] { work(false); });
    if (workers.started() > 0) {
      workers.join(kReportEvery, tell);
      return failed.result();
    }
  }
  work(true);  // one batch, or no thread would start
  return failed.result();
}

// Runs body(begin, end) over [0, n) in blocks of the given size, on one thread per core when there is more
// than one block, and returns when every block is done.
template <class F>
void forBlocks(size_t n, size_t block, const F& body) {
  const size_t blocks = (n + block - 1) / block;
  std::atomic<size_t> next = 0;
  onThreads(std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), blocks), [&] {
    for (size_t b; (b = next++) < blocks;) body(b * block, std::min(n, (b + 1) * block));
  });
}

// The order in which to look the entries' files up: the entries of each directory together, so that TreeStat
// opens a directory once however the manifest lists them. Directories keep the order of their first entry and
// entries their manifest order. Empty when the manifest lists each directory's entries together already.
// 32-bit indices: the manifest's size limit keeps its entries far below 2^32.
std::vector<uint32_t> byDirectory(const std::vector<FileEntry>& files) {
  std::unordered_map<std::string_view, uint32_t> groups;  // directory -> its number, by first appearance
  std::vector<uint32_t> group(files.size());
  std::string_view last;
  bool together = true;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string_view p = files[i].Path;
    const size_t slash = p.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    // Consecutive entries of one directory, the common case, cost no lookup.
    if (i == 0 || dir != last) {
      auto [it, fresh] = groups.try_emplace(dir, uint32_t(groups.size()));
      together = together && fresh;
      last = dir;
      group[i] = it->second;
    } else {
      group[i] = group[i - 1];
    }
  }
  if (together) return {};
  // A counting sort by directory, stable.
  std::vector<uint32_t> next(groups.size() + 1, 0);
  for (uint32_t g : group) ++next[g + 1];
  for (size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
  std::vector<uint32_t> order(files.size());
  for (size_t i = 0; i < files.size(); ++i) order[next[group[i]]++] = uint32_t(i);
  return order;
}

// What the cache and stat tell of an entry's file before any is read.
enum verdict : unsigned char {
  same,     // the cache vouches for it
  changed,  // the cache names other content
  gone,     // missing, not a regular file, or of another size: changed, and its record no longer holds
  toHash,   // to be read
};

// Each entry's verdict, in manifest order, and the files to read as jobs in manifest order. The stats run on
// every core on a large installation (with the metadata cached each is pure system time), and what stat says is
// kept only for the files to read. A file that cannot be examined reads as not regular.
std::vector<verdict> classify(const Path& root, const std::vector<FileEntry>& files, const HashCache& cache,
                              std::vector<hashJob>& jobs) {
  constexpr size_t kStatBlock = 1024;
  const std::vector<uint32_t> order = byDirectory(files);
  std::vector<verdict> verdicts(files.size(), same);
  std::vector<std::vector<hashJob>> found((files.size() + kStatBlock - 1) / kStatBlock);
  forBlocks(files.size(), kStatBlock, [&](size_t begin, size_t end) {
    TreeStat tree(root);
    std::vector<hashJob>& mine = found[begin / kStatBlock];
    for (size_t k = begin; k < end; ++k) {
      const size_t i = order.empty() ? k : order[k];
      FileInfo info;
      if (auto st = tree.stat(files[i].Path)) info = *st;
      if (!info.regular || info.size != files[i].Size) {
        verdicts[i] = gone;
      } else if (const std::optional<bool> own = cache.vouches(i, info.size, info.mtimeNs)) {
        verdicts[i] = *own ? same : changed;
      } else {
        verdicts[i] = toHash;
        mine.push_back({i, info, {}});
      }
    }
  });
  for (std::vector<hashJob>& block : found) {
    jobs.insert(jobs.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    std::vector<hashJob>().swap(block);
  }
  if (!order.empty()) std::ranges::sort(jobs, {}, &hashJob::entry);
  return verdicts;
}

}  // namespace

Result<CompareResult> Updater::compare(const Manifest& m) const {
  CompareResult out;
  out.cache = HashCache(m.files());
  HashCache& cache = out.cache;
  // Its digest, even when verify ignores its records, lets Run leave an identical cache on disk as it is.
  cache.load(dir({stateDir::kHashes}), !Verify);

  // validate caps the sum of Size at 2^62: neither total nor done can overflow.
  int64_t total = 0;
  for (const FileEntry& e : m.files()) total += e.Size;
  int64_t done = 0;
  status("Проверка файлов");

  // First every stat; then, in manifest order, what the cache vouches for is settled at once, and the files
  // that must be read are hashed together afterwards.
  const std::vector<FileEntry>& files = m.files();
  std::vector<hashJob> jobs;
  std::vector<verdict> verdicts = classify(Root, files, cache, jobs);
  for (size_t i = 0; i < files.size(); ++i) {
    if (verdicts[i] == toHash) continue;
    if (verdicts[i] == gone) cache.eraseEntry(i);
    done += files[i].Size;
    progress("check", done, total);
  }

  if (!jobs.empty()) {
    if (auto st = hashAll(Root, files, jobs, [&](int64_t hashed) { progress("check", done + hashed, total); }); !st)
      return fail(st.error());
  }

  auto job = jobs.begin();
  size_t changes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileEntry& e = files[i];
    if (verdicts[i] == toHash) {
      if (*job->sha != e.SHA256) verdicts[i] = changed;
      if (auto sha = Digest::fromHex(*job->sha)) cache.recordEntry(i, job->info.size, job->info.mtimeNs, *sha);
      ++job;
    }
    changes += verdicts[i] == changed || verdicts[i] == gone;
  }
  // Sized at once: on a fresh install the list is every entry, and growing it would hold it twice for a moment.
  out.changed.reserve(changes);
  for (size_t i = 0; i < files.size(); ++i)
    if (verdicts[i] == changed || verdicts[i] == gone) out.changed.push_back(files[i]);
  return out;
}

}  // namespace tarv
