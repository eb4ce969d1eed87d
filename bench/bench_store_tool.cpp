// Helper of bench_store.sh and bench_install.sh: generates game builds, changes a share of their files, and times
// the install phase (Updater::apply) on its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_tree.h"
#include "platform/crypto.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace tarv;

namespace {

// Prepares file trees for two scripts and times one step, the installation of ready objects. gen
// writes a build of text and random files, and mutate replaces a share of the files in such a
// tree. install-prepare leaves old files, new objects and list.txt under WORK; install-apply reads
// that list, rebuilds the entries from it and runs Updater::apply on them. The generators use
// fixed seeds, so the same arguments give the same contents, and the order of the random draws is
// part of that.
int usage() {
  std::fprintf(stderr,
               "usage: bench_store_tool gen DIR FILES TOTAL_BYTES\n"
               "           half text-like (compressible) files, half random ones, sizes spread over 1:256\n"
               "       bench_store_tool mutate DIR EVERY\n"
               "           rewrites every EVERY-th file (path order) with new content of the same size;\n"
               "           each file is replaced by a new inode, so hard-linked twins keep the old content\n"
               "       bench_store_tool install-prepare WORK FILES MEAN_BYTES\n"
               "           WORK/game with FILES old files, their new contents as verified objects, and\n"
               "           WORK/new, the new files as a plain tree (made once) for cp -a\n"
               "       bench_store_tool install-apply WORK [nojournal]\n"
               "           installs the prepared objects with Updater::apply after writing the swap journal\n"
               "           (or without it); appends its own seconds\n"
               "           to WORK/apply-seconds.txt\n");
  return 2;
}

// Prints the error and returns exit code 1, so that a caller can write "return failed(...)".
int failed(const Error& e) {
  std::fprintf(stderr, "bench_store_tool: %s\n", e.message().c_str());
  return 1;
}

// Words with a skewed frequency, so that gzip -6 gets about 3x, like text and scripts do.
std::string textPool(Rng& rng) {
  std::vector<std::string> vocab(20000);
  for (auto& w : vocab) {
    // Word lengths run from 2 to 10 letters.
    size_t len = 2 + rng.next() % 9;
    for (size_t i = 0; i < len; ++i) w += char('a' + rng.next() % 26);
  }
  // Zipf-like choice: index = floor(N^u) - 1 favours the first words.
  std::string pool;
  // The loop stops at the first word that reaches 32 MiB, so the reserved 48 MiB are not outgrown
  // and the string is not moved while it fills.
  pool.reserve(48 << 20);
  size_t onLine = 0;
  while (pool.size() < (size_t(32) << 20)) {
    // With 20000 words and u = 0.5 the power is 141.4 and the index 140, so about half of all
    // picks fall on the first 141 words. The min below guards the upper end against rounding.
    size_t idx = size_t(std::pow(double(vocab.size()), rng.unit())) - 1;
    pool += vocab[std::min(idx, vocab.size() - 1)];
    // The limit is drawn anew after each word, so a line ends after 6 to 14 words; the comma
    // expression resets the count and yields the newline.
    pool += ++onLine >= 6 + rng.next() % 9 ? (onLine = 0, '\n') : ' ';
  }
  return pool;
}

Result<> writeFile(const Path& p, std::span<const char> data) {
  auto f = File::open(p, File::Mode::write, 0644);
  if (!f) return fail(f.error());
  if (auto st = f->write(data); !st) return st;
  // The result of close is passed on, so an error that shows up only there is not lost.
  return f->close();
}

// Content of one generated file: text slices from the pool with a header that keeps them distinct, or random bytes.
void content(Rng& rng, const std::string& pool, bool text, int64_t id, size_t size, std::vector<char>& out) {
  out.resize(size);
  if (!text) return rng.fill(out.data(), size);
  std::string head = format("object %d %d\n", id, int64_t(rng.next() % 1000000));
  // A file shorter than the header gets only its beginning.
  size_t pos = std::min(head.size(), size);
  std::memcpy(out.data(), head.data(), pos);
  while (pos < size) {
    // Starting in the first half leaves more than 16 MiB of pool behind the offset, so a smaller
    // file is one unbroken slice and a larger one needs only a few.
    size_t off = rng.next() % (pool.size() / 2);
    size_t n = std::min(size - pos, pool.size() - off);
    std::memcpy(out.data() + pos, pool.data() + off, n);
    pos += n;
  }
}

// Even numbers are .txt and odd ones .bin. gen picks text content by the same parity and mutate by
// the extension, so the three must agree. File 1003 is d003/f01003.bin.
std::string relName(int64_t i) { return format("d%03d/f%05d.%s", i % 500, i, i % 2 == 0 ? "txt" : "bin"); }

int gen(const Path& dir, int64_t files, int64_t total) {
  Rng rng{0x9E3779B97F4A7C15ull};
  const std::string pool = textPool(rng);
  // Sizes log-uniform over 1:256, scaled so that they add up to the total exactly.
  std::vector<double> w(static_cast<size_t>(files));
  double sumW = 0;
  // Draws a weight from 1 to 256: u = 0 gives 1, u = 0.5 gives 16. Each doubling of size is thus
  // equally likely.
  for (auto& x : w) sumW += x = std::exp(rng.unit() * std::log(256.0));
  std::vector<int64_t> sizes(static_cast<size_t>(files));
  int64_t sum = 0;
  for (size_t i = 0; i < sizes.size(); ++i)
    sum += sizes[i] = std::max<int64_t>(1, int64_t(w[i] * double(total) / sumW));
  // Rounding down leaves a few bytes over, which go to the last file; the lower bound keeps it
  // from becoming empty.
  sizes.back() = std::max<int64_t>(1, sizes.back() + total - sum);
  std::vector<char> buf;
  for (int64_t i = 0; i < files; ++i) {
    Path p = localPath(dir, relName(i));
    if (auto st = makeDirs(p.parent_path()); !st) return failed(st.error());
    content(rng, pool, i % 2 == 0, i, size_t(sizes[size_t(i)]), buf);
    if (auto st = writeFile(p, buf); !st) return failed(st.error());
  }
  return 0;
}

int mutate(const Path& dir, int64_t every) {
  // Another seed than gen's, so the replacement content is not the content gen wrote.
  Rng rng{0xD1B54A32D192ED03ull};
  const std::string pool = textPool(rng);
  std::vector<char> buf;
  const auto paths = listTree(dir);
  int64_t changed = 0, bytes = 0;
  // Counts in path order: with EVERY 10 and 25 files, those at 0, 10 and 20 are replaced. A step
  // of 0 would never end; main raises it to at least 1.
  for (size_t i = 0; i < paths.size(); i += size_t(every)) {
    Path p = localPath(dir, paths[i]);
    auto info = statPath(p);
    if (!info) return failed(info.error());
    content(rng, pool, paths[i].ends_with(".txt"), 1000000 + int64_t(i), size_t(info->size), buf);
    // Writing into the existing file would also change its hard-linked twins, which share the
    // inode. Removing the name first leaves them the old content.
    if (auto st = removePath(p); !st) return failed(st.error());
    if (auto st = writeFile(p, buf); !st) return failed(st.error());
    ++changed, bytes += info->size;
  }
  std::printf("%lld files changed, %lld bytes\n", (long long)changed, (long long)bytes);
  return 0;
}

// Issue-7 setup: old files in place, new contents as objects (what a finished download leaves), an empty trash.
int installPrepare(const Path& work, int64_t files, int64_t mean) {
  const Path game = work / "game", fresh = work / "new";
  if (auto st = removeAll(game); !st) return failed(st.error());
  Updater u;
  u.Root = fs::absolute(game);
  if (auto st = makeDirs(u.dir({"objects"})); !st) return failed(st.error());
  // Asked once before the loop, since the loop itself creates the directory. A tree from an
  // earlier run is kept, and it matches the new objects as long as FILES and MEAN_BYTES are the
  // same.
  const bool makeNew = !statPath(fresh);
  Rng rng{0x2545F4914F6CDD1Dull};
  std::vector<char> oldBuf, newBuf;
  std::string list;
  for (int64_t i = 0; i < files; ++i) {
    // From half the mean to just under one and a half times it: a mean of 1000 gives 500 to 1499
    // bytes.
    const size_t size = size_t(mean / 2 + int64_t(rng.next() % uint64_t(mean)));
    oldBuf.resize(size);
    newBuf.resize(size);
    rng.fill(oldBuf.data(), size);
    // Drawn even when WORK/new is kept, as the object needs these bytes and the draws that follow
    // depend on it.
    rng.fill(newBuf.data(), size);
    const std::string rel = format("d%03d/f%05d.dat", i % 200, i);
    Path target = localPath(game, rel);
    if (auto st = makeDirs(target.parent_path()); !st) return failed(st.error());
    if (auto st = writeFile(target, oldBuf); !st) return failed(st.error());
    Sha256 h;
    h.update(newBuf);
    const std::string sha = h.hexDigest();
    if (auto st = writeFile(u.objectPath(sha), newBuf); !st) return failed(st.error());
    if (makeNew) {
      Path copy = localPath(fresh, rel);
      if (auto st = makeDirs(copy.parent_path()); !st) return failed(st.error());
      if (auto st = writeFile(copy, newBuf); !st) return failed(st.error());
    }
    // One line for each file: path, size, digest. installApply splits it at spaces, so the
    // generated paths must not contain one.
    list += format("%s %d %s\n", rel, int64_t(size), sha);
  }
  if (auto st = writeFileAtomic(work / "list.txt", list); !st) return failed(st.error());
  return 0;
}

int installApply(const Path& work, bool journal) {
  auto text = readFileText(work / "list.txt");
  if (!text) return failed(text.error());
  std::vector<FileEntry> changed;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first and last space enclose the size: in "d001/f00001.dat 700 ab12" they are at 15 and
    // 19, which leaves "700" between them.
    size_t a = line.find(' '), b = line.rfind(' ');
    FileEntry e;
    e.Path = Text::borrowed(line.substr(0, a));  // the list's text lives to the end
    // atoll needs a terminated string, which a slice of the list is not.
    e.Size = std::atoll(std::string(line.substr(a + 1, b - a - 1)).c_str());
    e.SHA256 = Text::borrowed(line.substr(b + 1));
    e.Stored = e.Size;
    e.Enc = "raw";
    changed.push_back(std::move(e));
  }
  Updater u;
  u.Root = fs::absolute(work / "game");
  HashCache cache;
  // Parsing the list is over by now. With the journal, both beginInstall and endInstall fall
  // inside the measured time, so the two modes differ by its cost.
  const auto t0 = std::chrono::steady_clock::now();
  // As a run installs: the swap journal written and flushed first, removed at the end.
  installPlan plan;
  if (journal)
    if (auto st = u.beginInstall(Manifest{}, changed, plan); !st) return failed(st.error());
  if (auto st = u.apply(changed, cache, plan); !st) return failed(st.error());
  if (journal) u.endInstall();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Checked before the seconds are written, so a run whose cache count is off adds no figure.
  if (cache.size() != changed.size()) return failed(Error("the hash cache misses installed files"));
  // Appending collects the figures of repeated runs, and the two file names keep the modes apart.
  auto f = File::open(work / (journal ? "apply-seconds.txt" : "apply-nojournal-seconds.txt"), File::Mode::append, 0644);
  if (!f) return failed(f.error());
  const std::string line = format("%.6f\n", s);
  if (auto st = f->write(line); !st) return failed(st.error());
  return f->close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  cryptoInit();
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "gen") return gen(a[1], std::atoll(a[2].c_str()), std::atoll(a[3].c_str()));
  if (a.size() == 3 && a[0] == "mutate") return mutate(a[1], std::max(1LL, std::atoll(a[2].c_str())));
  // A mean of at least 2 keeps mean / 2 at 1 or more, so no generated file is empty.
  if (a.size() == 4 && a[0] == "install-prepare")
    return installPrepare(a[1], std::atoll(a[2].c_str()), std::max(2LL, std::atoll(a[3].c_str())));
  if (a.size() == 2 && a[0] == "install-apply") return installApply(a[1], true);
  if (a.size() == 3 && a[0] == "install-apply" && a[2] == "nojournal") return installApply(a[1], false);
  return usage();
}
