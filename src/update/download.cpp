// The download phase: missing objects fetched by parallel workers, largest first, stopping at the first failure.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "base/flusher.h"
#include "base/threads.h"
#include "manifest/path_set.h"
#include "update/rebuild.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// From this many objects on, a download flushes their file system at once rather than each object.
constexpr size_t kFlushWhole = 1024;

// An unbuffered channel: a value passes straight from the feeder to one taker, until the channel is stopped.
// The feeder is not woken through the context's stop token: destroying a stop callback while another thread
// runs it waits on a semaphore that MinGW's libstdc++ (GCC 12, without a futex) can fail to wake, and a
// worker cancelling the context while the feeder waited in a hand-over hung the download on Windows.
template <class T>
class handOver {
 public:
  // Waits until a taker has the value; false when the channel is stopped first (the value is withdrawn).
  bool put(T v) {
    std::unique_lock lock(m_);
    if (stopped_) return false;
    slot_ = std::move(v);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || stopped_; });
    if (!slot_) return true;
    slot_.reset();
    return false;
  }

  // The next value, or none once the channel is closed. Once it is stopped, a value still waiting is the
  // feeder's to withdraw.
  std::optional<T> take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return (slot_ && !stopped_) || closed_; });
    if (stopped_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return v;
  }

  // No more values are handed over.
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }

  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool stopped_ = false;
  bool closed_ = false;
};

// Files other than its own that may hold much of a big entry's content, a few at most: first those the new build
// drops (a moved or renamed archive), then the others the installed build has; in each, those of its name first,
// then those of its extension and about its size, then those of about its size.
std::vector<Path> similarFiles(const Path& root, const FileEntry& e, const std::vector<std::string>& dropped,
                               const std::vector<std::pair<std::string, int64_t>>& installed) {
  constexpr size_t kMost = 3;
  auto baseName = [](std::string_view p) { return p.substr(p.rfind('/') + 1); };
  auto extension = [&](std::string_view p) {
    std::string_view name = baseName(p);
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  };
  auto rankOf = [&](std::string_view p, int64_t size) {
    const bool near = size >= e.Size - e.Size / 4 && size <= e.Size + e.Size / 4;
    return size <= 0                                     ? 3
           : baseName(p) == baseName(e.Path)             ? 0
           : (extension(p) == extension(e.Path) && near) ? 1
           : near                                        ? 2
                                                         : 3;
  };
  std::vector<std::pair<int, std::string_view>> ranked;
  PathSet gone;
  for (const std::string& d : dropped) {
    gone.insert(d);
    auto info = lstatPath(localPath(root, d));
    if (int rank = info && info->regular ? rankOf(d, info->size) : 3; rank < 3) ranked.emplace_back(rank, d);
  }
  for (const auto& [p, size] : installed)
    if (int rank = rankOf(p, size); rank < 3 && p != e.Path && !gone.contains(p)) ranked.emplace_back(3 + rank, p);
  std::ranges::stable_sort(ranked, {}, &std::pair<int, std::string_view>::first);
  std::vector<Path> out;
  for (const auto& [rank, p] : ranked) {
    if (out.size() == kMost) break;
    // The installed build's record of a size may be out of date: a file that is not there is no seed.
    if (auto info = lstatPath(localPath(root, p)); info && info->regular && info->size > 0)
      out.push_back(localPath(root, p));
  }
  return out;
}

}  // namespace

Result<> Updater::download(const Context& ctx, const EntryList& changed, bool fetch,
                           const std::vector<std::string>& dropped,
                           const std::vector<std::pair<std::string, int64_t>>& installed) const {
  if (auto st = makeDirs(dir({stateDir::kObjects})); !st) return st;

  // Every object is on disk before the install that vouches for it begins: all are flushed together, many at
  // once, when the download ends. They are kept as their entries, which name them.
  std::mutex flushMu;
  std::vector<const FileEntry*> toFlush;
  toFlush.reserve(changed.size());
  auto flushLater = [&](const FileEntry& e) {
    std::lock_guard lock(flushMu);
    toFlush.push_back(&e);
  };
  // Many objects go on disk fastest in one flush of their file system, where the system has one (at 200,000
  // files half the time of a flush of each, 64 at once).
  auto flushAll = [&]() -> Result<> {
    if (toFlush.size() >= kFlushWhole) {
      auto whole = syncFileSystem(dir({stateDir::kObjects}));
      if (!whole) return fail(whole.error());
      if (*whole) return {};
    }
    return syncFiles(toFlush.size(), [&](size_t i) { return objectPath(toFlush[i]->SHA256); });
  };
  // Each object once, from the entries by object.
  std::vector<const FileEntry*> byObject = entriesByObject(changed);
  std::vector<const FileEntry*> jobs;  // for each missing object, the last entry that names it
  for (size_t first = 0, end; first < byObject.size(); first = end) {
    const FileEntry& e = *byObject[first];
    for (end = first + 1; end < byObject.size() && byObject[end]->SHA256 == e.SHA256;) ++end;
    // An object found here was left by an earlier run. It is used only once its size and hash are checked again
    // and it is flushed: a run that never flushed it, or a power cut, can leave the right name over other
    // content.
    const Path object = objectPath(e.SHA256);
    bool usable = false;
    if (auto info = lstatPath(object)) {
      if (info->regular && info->size == e.Size) {
        auto sha = hashFile(object);
        usable = sha && *sha == e.SHA256;
      }
      if (usable)
        flushLater(e);
      else
        (void)removeAll(object);
    }
    if (!usable) jobs.push_back(byObject[end - 1]);
  }
  std::vector<const FileEntry*>().swap(byObject);
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const FileEntry* a, const FileEntry* b) { return a->Stored > b->Stored; });
  if (jobs.empty()) return flushAll();
  if (!fetch) return fail(errorf("нет %d файлов, которые надо скачать", jobs.size()));
  if (auto st = makeObjectDirs(jobs); !st) return st;

  Context child = ctx.child();
  std::mutex counterMu;
  int64_t received = 0, total = 0;
  const ProgressAdder add = [&](int64_t n) {
    int64_t now, of;
    {
      std::lock_guard lock(counterMu);
      received += n;
      now = received;
      of = total;
    }
    // A retry counts its resumed bytes again: the display never passes the total.
    progress("download", std::min(now, of), of);
  };

  // A big file the game holds an older copy of is rebuilt from it where its chunk index says that pays. The
  // plans come first: reading the copies is the check of what the game already has, and the download's total
  // is then what will really be fetched (the index's pages fetched for the plans included).
  std::map<const FileEntry*, std::unique_ptr<rebuildJob>> rebuilds;
  {
    std::vector<std::pair<const FileEntry*, std::vector<Path>>> planned;
    int64_t seedTotal = 0;
    for (const FileEntry* e : jobs)
      if (!e->Chunks.empty()) {
        planned.emplace_back(e, rebuildJob::seedsOf(*this, *e, similarFiles(Root, *e, dropped, installed)));
        seedTotal += rebuildJob::seedBytes(*e, planned.back().second);
      }
    if (seedTotal > 0)
      status("Поиск готовых частей в файлах игры: %d файлов, %.1f МБ", planned.size(), double(seedTotal) / 1048576.0);
    std::atomic<int64_t> seedRead = 0;
    const ProgressAdder pages = [&](int64_t n) {
      std::lock_guard lock(counterMu);
      received += n;
    };
    const ProgressAdder read = [&](int64_t n) { progress("check", seedRead += n, seedTotal); };
    std::vector<Result<std::unique_ptr<rebuildJob>>> plans(planned.size());
    std::atomic<size_t> next = 0;
    onThreads(std::min(planned.size(), size_t(workerCount())), [&] {
      for (size_t i; (i = next++) < planned.size();)
        plans[i] = rebuildJob::plan(child, *this, *planned[i].first, planned[i].second, pages, read);
    });
    if (seedTotal > 0 && seedRead < seedTotal) progress("check", seedTotal, seedTotal);
    if (child.cancelled()) return fail(errCanceled);
    for (size_t i = 0; i < planned.size(); ++i)
      if (plans[i] && *plans[i])
        rebuilds.emplace(planned[i].first, std::move(*plans[i]));
      else
        rebuildJob::discard(*this, *planned[i].first);  // anything that keeps a plan from being made
  }

  // What the workers do: fetch a whole object, assemble a rebuild, or fetch one range of it.
  struct task {
    const FileEntry* entry = nullptr;
    rebuildJob* rebuild = nullptr;
    std::optional<size_t> range;
  };
  auto rebuildOf = [&](const FileEntry* e) -> rebuildJob* {
    auto it = rebuilds.find(e);
    return it == rebuilds.end() ? nullptr : it->second.get();
  };
  for (const FileEntry* e : jobs) {
    const rebuildJob* job = rebuildOf(e);
    total += job ? job->rangeBytes() : e->Stored;
  }
  // The index's pages count as fetched.
  total += received;

  status("Загрузка: %d файлов, %.1f МБ", jobs.size(), double(total) / 1048576.0);

  handOver<task> queue;
  FirstError errors;  // by arrival
  std::mutex statusMu;

  auto worker = [&] {
    while (std::optional<task> t = queue.take()) {
      const FileEntry& e = *t->entry;
      if (t->rebuild && t->range) {
        t->rebuild->fetchRange(child, add, *t->range);
        continue;
      }
      Result<> st;
      if (t->rebuild) {
        auto built = t->rebuild->assemble(child, add);
        if (built && *built) {
          flushLater(e);
          continue;
        }
        if (!built) st = fail(built.error());
        if (st) {
          // The rebuild failed on a problem of the store or the seeds: the whole object mends it, which the
          // total now counts as well.
          {
            std::lock_guard lock(counterMu);
            total += e.Stored;
          }
          std::lock_guard lock(statusMu);
          status("%s не собрать из частей: файл загружается целиком, ещё %.1f МБ", e.Path,
                 double(e.Stored) / 1048576.0);
        }
      }
      if (st) st = fetchObject(child, add, e);
      if (!st) {
        // Kept before cancelling, so the failure that caused the cancellation is the first error. Any failure
        // stops the feeding; a cancellation of the run reaches the feeder the same way, through the fetches it
        // ends.
        errors.put(st.error());
        child.cancel();
        queue.stop();
      } else {
        flushLater(e);
      }
    }
  };

  WorkerThreads workers(size_t(workerCount()), worker);
  Result<> started;
  if (workers.started() == 0) started = fail(errorf("не запустить загрузку: %s", workers.notStarted()));

  // The tasks are made as they are handed out: a rebuild first, then each of its ranges.
  auto feed = [&](const task& t) { return !child.cancelled() && queue.put(t); };
  if (started) {
    for (const FileEntry* e : jobs) {
      rebuildJob* job = rebuildOf(e);
      if (!feed(task{e, job, std::nullopt})) break;
      bool fed = true;
      for (size_t r = 0; job && fed && r < job->ranges(); ++r) fed = feed(task{e, job, r});
      if (!fed) break;
    }
  }
  queue.close();
  workers.join();

  Result<> result = started;
  if (result) result = errors.failed() ? errors.result() : child.err();
  child.cancel();
  if (Result<> flushed = flushAll(); result && !flushed) result = flushed;
  return result;
}

}  // namespace tarv
