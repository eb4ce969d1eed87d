// Helper of bench_compare.sh: generates a game tree, publishes its signed manifest, runs the comparison in process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_file.h"
#include "bench_tree.h"
#include "manifest/store_layout.h"
#include "platform/crypto.h"
#include "support/release_fixture.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace tarv;

namespace {

// Builds a reproducible file tree, turns it into a signed manifest and times Updater::compare on
// the two, each step a separate run of the program. The steps share nothing but the directories on
// disk: gen comes before store, which hashes what gen wrote, and store before compare, which reads
// the envelope from the path store wrote it to. main picks the step from the first argument, and
// the step's return value is the exit code. The sha step stands apart and measures hashing speed
// alone.
int usage() {
  std::fprintf(stderr,
               "usage: bench_compare_tool gen DIR FILES DIRS TOTAL_BYTES\n"
               "       bench_compare_tool store DIR STORE_DIR [objects] [shuffled]\n"
               "           signed manifest with the test key; with objects, the files hard-linked as raw objects;\n"
               "           with shuffled, the entries in a fixed random order instead of sorted by path\n"
               "       bench_compare_tool compare DIR STORE_DIR [verify]\n"
               "       bench_compare_tool sha                     (single-core SHA-256 speed)\n");
  return 2;
}

int gen(const Path& dir, int64_t files, int64_t dirs, int64_t total) {
  Rng rng{0x9E3779B97F4A7C15ull};
  // Sizes spread from half to one and a half times the mean, scaled to add up to the total exactly.
  std::vector<int64_t> sizes(static_cast<size_t>(files));
  // The sizes drawn here serve as weights, so only their ratios count. With 10 bytes for 3 files
  // the mean is 3 and the weights lie in 1 to 3; weights 1, 2, 3 scale to 1, 3, 5, and the missing
  // byte goes to the last file: 1, 3, 6.
  const int64_t mean = std::max<int64_t>(total / files, 2);
  int64_t weights = 0, sum = 0;
  for (auto& s : sizes) weights += s = mean / 2 + int64_t(rng.next() % uint64_t(mean));
  // A size times the total can pass 64 bits, for instance 4 GiB times 4 GiB, so the product is
  // formed in 128 bits. Each division rounds down, which is why sum can fall short of total but
  // not exceed it.
  for (auto& s : sizes) sum += s = int64_t((__int128)s * total / weights);
  sizes.back() += total - sum;
  std::vector<char> buf(1 << 20);
  for (int64_t i = 0; i < files; ++i) {
    // Files go round the directories in turn: with 7 of them, file 10 lands in d003.
    Path d = dir / format("d%03d", i % dirs);
    if (auto st = makeDirs(d); !st) return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
    auto f = File::open(d / format("f%05d.dat", i), File::Mode::write, 0644);
    if (!f) return std::fprintf(stderr, "%s\n", f.error().message().c_str()), 1;
    for (int64_t left = sizes[size_t(i)]; left > 0;) {
      size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size())));
      rng.fill(buf.data(), n);
      if (auto st = f->write(std::span<const char>(buf.data(), n)); !st)
        return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
      left -= int64_t(n);
    }
    if (auto st = f->close(); !st) return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  }
  return 0;
}

int store(const Path& dir, const Path& storeDir, bool objects, bool shuffled) {
  std::vector<std::string> paths = listTree(dir);
  // Nothing orders a manifest's entries: shuffled, consecutive entries rarely share a directory.
  if (shuffled) {
    Rng rng{0x2545F4914F6CDD1Dull};
    // Fisher-Yates from the back: position i - 1 is swapped with one of 0 to i - 1, itself
    // included. The fixed seed gives the same order on every run over the same paths.
    for (size_t i = paths.size(); i > 1; --i) std::swap(paths[i - 1], paths[size_t(rng.next() % i)]);
  }
  Manifest m;
  m.Format = 1;
  m.Product = "bench";
  m.Channel = "stable";
  m.Platform = "win";
  m.Build = 1;
  m.Created = "bench";
  m.Files.emplace();
  for (const auto& p : paths) {
    auto sha = hashFile(dir / p);
    if (!sha) return std::fprintf(stderr, "%s\n", sha.error().message().c_str()), 1;
    auto info = statPath(dir / p);
    m.Files->push_back(FileEntry{m.keep(p), info->size, m.keep(*sha), info->size, kEncRaw, false});
    // A link serves the file's bytes as its raw object without a copy (a 4 GiB object costs no disk).
    const Path object = storeDir / objectStorePath(*sha);
    // Files of equal content share one object path, and create_hard_link fails on a name that
    // exists, so an object already present is left as it is.
    if (!objects || statPath(object)) continue;
    std::error_code ec;
    if (fs::create_directories(object.parent_path(), ec); !ec) fs::create_hard_link(dir / p, object, ec);
    if (ec) return std::fprintf(stderr, "%s: %s\n", object.string().c_str(), ec.message().c_str()), 1;
  }
  const Path manifestFile = storeDir / manifestStorePath("stable", "win");
  if (auto st = makeDirs(manifestFile.parent_path()); !st) return 1;
  if (auto st = writeFileAtomic(manifestFile, test::signedEnvelope(m)); !st)
    return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  return 0;
}

int compare(const Path& dir, const Path& storeDir, bool verify) {
  auto text = readFileText(storeDir / manifestStorePath("stable", "win"));
  if (!text) return std::fprintf(stderr, "%s\n", text.error().message().c_str()), 1;
  auto v = verifyEnvelope(*text, test::fixturePublicKey());
  if (!v || !v->valid) return std::fprintf(stderr, "manifest does not verify\n"), 1;
  Updater u;
  u.Root = fs::absolute(dir);
  u.Verify = verify;
  (void)makeDirs(u.dir());
  // The clock covers the comparison alone: reading and verifying the envelope come before it,
  // writing hashes.json after it.
  auto t0 = std::chrono::steady_clock::now();
  auto r = u.compare(v->manifest);
  if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  auto t1 = std::chrono::steady_clock::now();
  if (auto st = writeJSON(u.dir({"hashes.json"}), r->cache); !st) return 1;
  std::fprintf(stderr, "compare: %zu entries, %zu changed, %.3f s\n", v->manifest.files().size(), r->changed.size(),
               std::chrono::duration<double>(t1 - t0).count());
  // 3 tells a script that files differ, apart from 1 for a failure and 2 for wrong arguments.
  return r->changed.empty() ? 0 : 3;
}

// GB/s of SHA-256 over a buffer in cache-warm memory, by the CPU time of this thread (other load does not count).
int sha() {
  std::vector<char> buf(64 << 20, 'x');
  const int rounds = 16;
  timespec t0, t1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  Sha256 h;
  for (int i = 0; i < rounds; ++i) h.update(buf);
  std::string d = h.hexDigest();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  double s = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  // 16 rounds of 64 MiB are 1 GiB; if they take 0.5 s of CPU time this prints 2.15, as a GB is 1e9
  // bytes here.
  std::printf("%.2f\n", double(buf.size()) * rounds / s / 1e9);
  return d.empty();
}

}  // namespace

int main(int argc, char** argv) {
  cryptoInit();
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "gen")
    return gen(a[1], std::atoll(a[2].c_str()), std::atoll(a[3].c_str()), std::atoll(a[4].c_str()));
  if (a.size() >= 3 && a.size() <= 5 && a[0] == "store") {
    bool objects = false, shuffled = false;
    for (size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "objects" && !objects)
        objects = true;
      else if (a[i] == "shuffled" && !shuffled)
        shuffled = true;
      else
        return usage();
    }
    return store(a[1], a[2], objects, shuffled);
  }
  if ((a.size() == 3 || a.size() == 4) && a[0] == "compare")
    return compare(a[1], a[2], a.size() == 4 && a[3] == "verify");
  if (a.size() == 1 && a[0] == "sha") return sha();
  return usage();
}
