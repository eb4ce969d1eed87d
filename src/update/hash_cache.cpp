// The hash cache's records, read a batch at a time and written in pieces.
#include "update/hash_cache.h"

#include <algorithm>

#include "base/json_file.h"
#include "base/json_pieces.h"
#include "platform/crypto.h"

namespace tarv {

namespace {

// A record as it is written: an entry's own digest goes out as the entry's text, without decoding it.
struct storedRecord {
  int64_t Size = 0;
  int64_t MTime = 0;
  Text SHA;
};

template <class V, class R>
requires SameRecord<R, storedRecord>
void jsonFields(R& h, V&& f) {
  f("size", h.Size);
  f("mtime", h.MTime);
  f("sha", h.SHA);
}

}  // namespace

// Reads an object of path to record into the cache.
class HashCache::reader final : public json::Sink {
 public:
  explicit reader(HashCache& c) : c_(c) {}
  const char* type() const override { return "object"; }
  bool null() override {
    c_.clear();
    return true;
  }
  bool beginObject() override { return true; }
  std::unique_ptr<json::Sink> member(std::string_view key) override {
    // A path the entries list needs no text of its own; another is kept, as the key dies with the batch.
    std::optional<size_t> entry = c_.entryOf(key);
    const Text path = entry ? Text() : c_.text_->keep(key);
    return json::takeSink<hashEntry>([&c = c_, entry, path](const hashEntry& h) { c.commit(entry, path, h); });
  }

 private:
  HashCache& c_;
};

HashCache::HashCache(std::span<const FileEntry> entries) : entries_(entries) {
  auto pathOf = [&](uint32_t i) { return std::string_view(entries_[i].Path); };
  bool inOrder = true;
  for (size_t i = 1; i < entries_.size() && inOrder; ++i) inOrder = pathOf(uint32_t(i - 1)) < pathOf(uint32_t(i));
  if (inOrder) return;
  // 32-bit indices: the manifest's size limit keeps its entries far below 2^32.
  byPath_.resize(entries_.size());
  for (size_t i = 0; i < byPath_.size(); ++i) byPath_[i] = uint32_t(i);
  std::ranges::sort(byPath_, {}, pathOf);
}

std::unique_ptr<json::Sink> HashCache::sink() { return std::make_unique<reader>(*this); }

void HashCache::clear() {
  nextSorted_ = 0;
  std::vector<slot>().swap(slots_);
  otherContent_.clear();
  entryRecords_ = 0;
  dropUnlisted();
  text_ = std::make_shared<TextArena>();
  loadedSHA_.clear();
  asLoaded_ = false;
}

void HashCache::load(const Path& file, bool records) {
  clear();
  // Records read are compared with later ones as they are made; only a load without records needs the file's
  // digest to tell whether the records made afresh would write the same text.
  Sha256 digest;
  bool quick = true;  // every batch went through the quick reader
  auto read = readObjectInBatches(
      file,
      [&](std::string_view block) {
        if (!records) digest.update(block);
      },
      [&](std::string_view batch) {
        if (records) quick = json::parseQuick(batch, *sink());
        return quick;
      });
  if (!read) return;
  bool whole = true;
  if (*read) {
    if (!records) loadedSHA_ = digest.hexDigest();
  } else {
    // Any other text is decoded whole, as the full reader's rules need it.
    auto text = readFileText(file);
    if (!text) return;
    clear();
    if (records && !decodeJSON(*text, *this)) {
      clear();
      whole = false;
    }
    if (!records) loadedSHA_ = sha256Hex(*text);
  }
  settle();
  asLoaded_ = records && whole;
}

std::optional<size_t> HashCache::entryOf(std::string_view path) const {
  const size_t n = entries_.size();
  if (n == 0) return std::nullopt;
  auto pathAt = [&](size_t k) { return std::string_view(entries_[sortedEntry(k)].Path); };
  // A file written in path order meets the entries one after another.
  size_t k = nextSorted_;
  if (k >= n || pathAt(k) != path) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (pathAt(mid) < path)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == n || pathAt(lo) != path) return std::nullopt;
    k = lo;
  }
  nextSorted_ = k + 1;
  return sortedEntry(k);
}

void HashCache::commit(std::optional<size_t> entry, std::string_view path, const hashEntry& h) {
  // A later record of a path replaces an earlier one; a record whose digest did not read vouches for nothing.
  const bool valid = h.SHA != Digest{};
  if (entry) {
    if (valid)
      recordEntry(*entry, h.Size, h.MTime, h.SHA);
    else
      eraseEntry(*entry);
  } else {
    records_.push_back({Text::borrowed(path), h});
    if (!valid) records_.back().h.Size = -1;
    unsorted_ = true;
    asLoaded_ = false;
  }
}

std::optional<bool> HashCache::vouches(size_t i, int64_t size, int64_t mtime) const {
  if (slots_.empty() || slots_[i].size != size || slots_[i].mtime != mtime || size < 0) return std::nullopt;
  return otherContent_.empty() || !otherContent_.contains(uint32_t(i));
}

void HashCache::recordEntry(size_t i, int64_t size, int64_t mtime, const Digest& sha) {
  if (slots_.empty()) slots_.resize(entries_.size());
  slot& s = slots_[i];
  const bool own = sha.matches(entries_[i].SHA256);
  if (asLoaded_) {
    auto other = otherContent_.find(uint32_t(i));
    const bool sameSHA = other == otherContent_.end() ? own : !own && other->second == sha;
    asLoaded_ = s.size == size && s.mtime == mtime && sameSHA;
  }
  entryRecords_ += s.size < 0;
  s = {size, mtime};
  if (own)
    otherContent_.erase(uint32_t(i));
  else
    otherContent_[uint32_t(i)] = sha;
}

void HashCache::eraseEntry(size_t i) {
  if (slots_.empty() || slots_[i].size < 0) return;
  asLoaded_ = false;
  entryRecords_ -= 1;
  slots_[i].size = -1;
  otherContent_.erase(uint32_t(i));
}

std::optional<hashEntry> HashCache::find(std::string_view path) const {
  if (auto i = entryOf(path)) {
    if (slots_.empty() || slots_[*i].size < 0) return std::nullopt;
    auto other = otherContent_.find(uint32_t(*i));
    return hashEntry{
        slots_[*i].size, slots_[*i].mtime,
        other != otherContent_.end() ? other->second : Digest::fromHex(entries_[*i].SHA256).value_or(Digest{})};
  }
  const rec* r = lookup(path);
  if (!r || r->h.Size < 0) return std::nullopt;
  return r->h;
}

void HashCache::erase(std::string_view path) {
  if (auto i = entryOf(path)) {
    eraseEntry(*i);
  } else if (rec* r = lookup(path); r && r->h.Size >= 0) {
    r->h.Size = -1;
    asLoaded_ = false;
  }
}

void HashCache::record(std::string_view path, const hashEntry& h) {
  if (auto i = entryOf(path)) return recordEntry(*i, h.Size, h.MTime, h.SHA);
  // Looked up among the sorted records alone: putting the new ones in order before each would make a run of
  // records quadratic. A path recorded twice since keeps its later record.
  if (unsorted_) settle();
  rec* r = sorted(path);
  if (r && r->h.Size == h.Size && r->h.MTime == h.MTime && r->h.SHA == h.SHA) return;
  asLoaded_ = false;
  if (r)
    r->h = h;
  else
    added_.push_back({text_->keep(path), h});
}

HashCache::rec* HashCache::lookup(std::string_view path) const {
  if (unsorted_ || !added_.empty()) settle();
  return sorted(path);
}

HashCache::rec* HashCache::sorted(std::string_view path) const {
  auto it = std::ranges::lower_bound(records_, path, {}, &rec::path);
  return it != records_.end() && it->path == path ? &*it : nullptr;
}

void HashCache::settle() const {
  if (unsorted_) {
    // A repeated path: the last of its records wins, as when a map is read.
    if (!std::ranges::is_sorted(records_, {}, &rec::path)) std::ranges::stable_sort(records_, {}, &rec::path);
    size_t kept = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
      const bool later = i + 1 < records_.size() && records_[i + 1].path == records_[i].path;
      if (!later) records_[kept++] = records_[i];
    }
    records_.resize(kept);
    unsorted_ = false;
  }
  if (!added_.empty()) {
    std::ranges::stable_sort(added_, {}, &rec::path);
    auto later = [](const rec& a, const rec& b) { return a.path == b.path; };
    // unique keeps the first of equal records: reversed, the first is the one recorded last.
    std::ranges::reverse(added_);
    added_.erase(std::unique(added_.begin(), added_.end(), later), added_.end());
    std::ranges::reverse(added_);
    if (records_.empty()) {
      std::swap(records_, added_);
    } else {
      const size_t mid = records_.size();
      records_.insert(records_.end(), added_.begin(), added_.end());
      std::inplace_merge(records_.begin(), records_.begin() + ptrdiff_t(mid), records_.end(),
                         [](const rec& a, const rec& b) { return a.path < b.path; });
    }
    std::vector<rec>().swap(added_);
  }
  std::erase_if(records_, [](const rec& r) { return r.h.Size < 0; });
}

void HashCache::dropUnlisted() {
  if (!records_.empty() || !added_.empty()) asLoaded_ = false;
  std::vector<rec>().swap(records_);
  std::vector<rec>().swap(added_);
  unsorted_ = false;
}

size_t HashCache::size() const {
  settle();
  return entryRecords_ + records_.size();
}

void HashCache::walk(
    const std::function<void(std::string_view path, const hashEntry& h, std::string_view ownSHA)>& f) const {
  settle();
  // The entries' records and the foreign ones, each in path order and no path in both, merged.
  auto foreign = records_.begin();
  const size_t n = slots_.empty() ? 0 : entries_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = sortedEntry(k);
    if (slots_[i].size < 0) continue;
    const std::string_view path = entries_[i].Path;
    for (; foreign != records_.end() && std::string_view(foreign->path) < path; ++foreign)
      f(foreign->path, foreign->h, {});
    hashEntry h{slots_[i].size, slots_[i].mtime, {}};
    std::string_view own = entries_[i].SHA256;
    if (auto other = otherContent_.find(uint32_t(i)); other != otherContent_.end()) {
      h.SHA = other->second;
      own = {};
    }
    f(path, h, own);
  }
  for (; foreign != records_.end(); ++foreign) f(foreign->path, foreign->h, {});
}

void HashCache::forEach(const std::function<void(std::string_view, const hashEntry&)>& f) const {
  walk([&](std::string_view path, const hashEntry& h, std::string_view own) {
    if (own.empty()) return f(path, h);
    hashEntry whole = h;
    whole.SHA = Digest::fromHex(own).value_or(Digest{});
    f(path, whole);
  });
}

void HashCache::writeJSON(json::Writer& w) const {
  w.out += '{';
  bool first = true;
  walk([&](std::string_view path, const hashEntry& h, std::string_view own) {
    if (w.stopped()) return;
    if (!first) w.out += ',';
    first = false;
    w.string(path);
    w.out += ':';
    const std::string other = own.empty() ? h.SHA.hex() : std::string();
    w.value(storedRecord{h.Size, h.MTime, Text::borrowed(own.empty() ? std::string_view(other) : own)});
    w.endElement();
  });
  w.out += '}';
}

Result<> HashCache::save(const Path& file) {
  // A file that would read as it does now is left as it is: rewriting it only costs a sync and a rename.
  if (asLoaded_) return {};
  if (!loadedSHA_.empty()) {
    Sha256 digest;
    encodeJSONInPieces(*this, [&](std::string_view piece) { return digest.update(piece), true; });
    if (digest.hexDigest() == loadedSHA_) return {};
  }
  if (auto st = tarv::writeJSON(file, *this); !st) return st;
  loadedSHA_.clear();
  asLoaded_ = true;
  return {};
}

}  // namespace tarv
