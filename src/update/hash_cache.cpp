// The hash cache's records, read a batch at a time and written in pieces.
#include "update/hash_cache.h"

#include <algorithm>

#include "base/json_file.h"
#include "base/json_pieces.h"
#include "platform/crypto.h"

namespace tarv {

// Reads an object of path to record into the cache: each member becomes a record at the end, put in order later.
class HashCache::reader final : public json::Sink {
 public:
  explicit reader(HashCache& c) : c_(c) {}
  const char* type() const override { return "object"; }
  bool null() override {
    c_.records_.clear();
    c_.added_.clear();
    return true;
  }
  bool beginObject() override { return true; }
  std::unique_ptr<json::Sink> member(std::string_view key) override {
    c_.records_.push_back({c_.text_->keep(key), {}});
    c_.unsorted_ = true;
    return json::sinkFor(c_.records_.back().h);
  }

 private:
  HashCache& c_;
};

std::unique_ptr<json::Sink> HashCache::sink() { return std::make_unique<reader>(*this); }

void HashCache::load(const Path& file, bool records, size_t expected) {
  *this = HashCache();
  Sha256 digest;
  bool quick = true;  // every batch went through the quick reader
  auto read = readObjectInBatches(
      file, [&](std::string_view block) { digest.update(block); },
      [&](std::string_view batch) {
        if (records && records_.capacity() == 0) records_.reserve(expected);  // only for a file that exists
        if (records) quick = json::parseQuick(batch, *sink());
        return quick;
      });
  if (!read) return;
  if (*read) {
    loadedSHA_ = digest.hexDigest();
  } else {
    // Any other text is decoded whole, as the full reader's rules need it.
    auto text = readFileText(file);
    if (!text) return;
    loadedSHA_ = sha256Hex(*text);
    records_.clear();
    if (records && !decodeJSON(*text, *this)) records_.clear();
  }
  settle();
}

HashCache::rec* HashCache::lookup(std::string_view path) const {
  if (unsorted_ || !added_.empty()) settle();
  return sorted(path);
}

HashCache::rec* HashCache::sorted(std::string_view path) const {
  auto it = std::ranges::lower_bound(records_, path, {}, &rec::path);
  return it != records_.end() && it->path == path ? &*it : nullptr;
}

const hashEntry* HashCache::find(std::string_view path) const {
  const rec* r = lookup(path);
  return r && r->h.Size >= 0 ? &r->h : nullptr;
}

void HashCache::erase(std::string_view path) {
  if (rec* r = lookup(path)) r->h.Size = -1;
}

void HashCache::reserve(size_t more) { added_.reserve(added_.size() + more); }

void HashCache::record(std::string_view path, const hashEntry& h) {
  // Looked up among the sorted records alone: a fresh install records every file, and putting the new ones in
  // order before each would make that quadratic. A path recorded twice since keeps its later record.
  if (unsorted_) settle();
  if (rec* r = sorted(path))
    r->h = h;
  else
    added_.push_back({text_->keep(path), h});
}

void HashCache::settle() const {
  if (unsorted_) {
    // A repeated path: the last of its records wins, as when a map is read. A record whose digest did not read
    // vouches for nothing.
    if (!std::ranges::is_sorted(records_, {}, &rec::path)) std::ranges::stable_sort(records_, {}, &rec::path);
    size_t kept = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
      const bool later = i + 1 < records_.size() && records_[i + 1].path == records_[i].path;
      if (!later && records_[i].h.SHA != Digest{}) records_[kept++] = records_[i];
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
      std::swap(records_, added_);  // a fresh install: nothing to merge into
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

void HashCache::retain(const std::function<bool(std::string_view)>& keep) {
  settle();
  std::erase_if(records_, [&](const rec& r) { return !keep(r.path); });
}

size_t HashCache::size() const {
  settle();
  return records_.size();
}

void HashCache::forEach(const std::function<void(std::string_view, const hashEntry&)>& f) const {
  settle();
  for (const rec& r : records_) f(r.path, r.h);
}

void HashCache::writeJSON(json::Writer& w) const {
  w.out += '{';
  bool first = true;
  forEach([&](std::string_view path, const hashEntry& h) {
    if (w.stopped()) return;
    if (!first) w.out += ',';
    first = false;
    w.string(path);
    w.out += ':';
    w.value(h);
    w.endElement();
  });
  w.out += '}';
}

Result<> HashCache::save(const Path& file) {
  // A file whose bytes would not change is left as it is: rewriting it only costs a sync and a rename.
  Sha256 digest;
  encodeJSONInPieces(*this, [&](std::string_view piece) { return digest.update(piece), true; });
  if (digest.hexDigest() == loadedSHA_) return {};
  if (auto st = tarv::writeJSON(file, *this); !st) return st;
  loadedSHA_ = digest.hexDigest();
  return {};
}

}  // namespace tarv
