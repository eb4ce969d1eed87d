// The room that downloading and installing the changed files takes, weighed before anything is fetched.
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <vector>

#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// Sums of sizes that validate caps at 2^62 each: two of them may pass the 64-bit limit, and then stay at it.
int64_t plus(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// MB with one decimal: what is needed rounded up and what is free rounded down, so that a shortfall never
// reads as two equal figures.
double mbUp(int64_t n) { return std::ceil(double(n) / 1048576.0 * 10) / 10; }
double mbDown(int64_t n) { return std::floor(double(n) / 1048576.0 * 10) / 10; }

}  // namespace

Result<> Updater::checkSpace(const EntryList& changed) const {
  // Each object once, fetched as its last entry has it stored, as download does: the entries by object, the last
  // of each kept.
  std::vector<const FileEntry*> objects = entriesByObject(changed);
  {
    auto last = std::ranges::unique(objects.rbegin(), objects.rend(), {},
                                    [](const FileEntry* e) { return std::string_view(e->SHA256); });
    objects.erase(objects.begin(), last.begin().base());
  }

  // On the state directory's volume: every object still to be filed, less the stored bytes already held for it
  // (a raw object is its partial file renamed; a gz one's partial file goes once it is decoded).
  int64_t download = 0;
  std::vector<int64_t> decoding;
  for (const FileEntry* e : objects) {
    const Path object = objectPath(e->SHA256);
    if (auto info = lstatPath(object); info && info->regular && info->size == e->Size) continue;
    int64_t held = 0;
    if (auto info = lstatPath(stateDir::withSuffix(object, stateDir::kPartial));
        info && info->regular && info->size <= e->Stored)
      held = info->size;
    download = plus(download, std::max<int64_t>(0, e->Size - held));
    if (e->Enc == "gz") decoding.push_back(e->Stored);
  }
  // A gz object's whole partial file stands next to its decoded content until that is filed: one per worker at
  // a time, so the largest few bound what stands at once.
  std::sort(decoding.begin(), decoding.end(), std::greater<>());
  decoding.resize(std::min(decoding.size(), size_t(workerCount())));
  for (int64_t stored : decoding) download = plus(download, stored);

  // The install copies an object into the game for every entry but the last that uses it; the last moves it
  // there by a rename, which takes no room on the same volume and is a copy onto another one.
  int64_t installed = 0;
  for (const FileEntry& e : changed) installed = plus(installed, e.Size);
  int64_t copies = installed;
  for (const FileEntry* e : objects) copies -= e->Size;

  // Without the figures the download goes ahead: a disk that fills up then stops it at the write that fails.
  auto state = space(dir());
  auto game = space(Root);
  if (!state || !game) return {};
  // where names the directory when the two are on different volumes.
  auto shortOf = [](int64_t need, int64_t free, const std::string& where) -> Result<> {
    if (need <= free) return {};
    const std::string on = where.empty() ? "" : format(" с каталогом %s", where);
    return fail(
        errorf("не хватает места на диске%s: нужно %.1f МБ, свободно %.1f МБ — освободите место, и "
               "обновление продолжится",
               on, mbUp(need), mbDown(free)));
  };
  if (state->volume == game->volume) return shortOf(plus(download, copies), state->free, {});
  if (auto st = shortOf(download, state->free, pathUTF8(dir())); !st) return st;
  return shortOf(installed, game->free, pathUTF8(Root));
}

}  // namespace tarv
