// The release manifest, its signed envelope and its rules.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "manifest/keys.h"

namespace tarv {

// A chunk index of an entry's content, an object of the store of its own: where the content's chunks are, so
// that an updater holding an older copy fetches only the chunks it lacks. Top is the length of the index's
// leading part that tells which chunks there are (its header and group table), TopSHA256 that part's SHA-256,
// so that it can be fetched and checked alone.
struct ChunkIndexRef {
  std::string SHA256;
  int64_t Size = 0;
  int64_t Stored = 0;
  std::string Enc;
  int64_t Top = 0;
  std::string TopSHA256;

  bool operator==(const ChunkIndexRef&) const = default;
};

template <class V, class R>
requires SameRecord<R, ChunkIndexRef>
void jsonFields(R& c, V&& f) {
  f("sha", c.SHA256);
  f("size", c.Size);
  f("z", c.Stored);
  f("enc", c.Enc);
  f("top", c.Top);
  f("topSha", c.TopSHA256);
}

// An entry's chunk indexes, behind one pointer: nearly every entry has none, and a list of its own would cost each
// entry three words. Copies are deep; reads and writes as the list's.
class ChunkRefs {
 public:
  ChunkRefs() = default;
  ChunkRefs(std::initializer_list<ChunkIndexRef> refs) {
    if (refs.size()) list_ = std::make_unique<std::vector<ChunkIndexRef>>(refs);
  }
  ChunkRefs(const ChunkRefs& o) : list_(o.empty() ? nullptr : std::make_unique<std::vector<ChunkIndexRef>>(*o.list_)) {}
  ChunkRefs& operator=(const ChunkRefs& o) {
    if (this != &o) *this = ChunkRefs(o);
    return *this;
  }
  ChunkRefs(ChunkRefs&&) noexcept = default;
  ChunkRefs& operator=(ChunkRefs&&) noexcept = default;

  bool empty() const { return !list_ || list_->empty(); }
  size_t size() const { return list_ ? list_->size() : 0; }
  const ChunkIndexRef* begin() const { return list_ ? list_->data() : nullptr; }
  const ChunkIndexRef* end() const { return begin() + size(); }
  const ChunkIndexRef& operator[](size_t i) const { return (*list_)[i]; }
  ChunkIndexRef& operator[](size_t i) { return (*list_)[i]; }
  void push_back(ChunkIndexRef ref) { items().push_back(std::move(ref)); }
  bool operator==(const ChunkRefs& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

  std::unique_ptr<json::Sink> sink() { return json::sinkFor(items()); }
  void writeJSON(json::Writer& w) const {
    if (list_)
      w.value(*list_);
    else
      w.value(std::vector<ChunkIndexRef>());
  }

 private:
  std::vector<ChunkIndexRef>& items() {
    if (!list_) list_ = std::make_unique<std::vector<ChunkIndexRef>>();
    return *list_;
  }
  std::unique_ptr<std::vector<ChunkIndexRef>> list_;
};

// An entry's encoding, held in the entry itself, as the names are short ("gz", "raw"). A longer name, which no
// rule accepts, is kept cut to its first whole UTF-8 characters that fit: it still matches none of the names.
class EncodingName {
 public:
  constexpr EncodingName() = default;
  constexpr EncodingName(std::string_view s) {
    size_t n = std::min(s.size(), kRoom);
    if (n < s.size())
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    for (size_t i = 0; i < n; ++i) chars_[i] = s[i];
    size_ = static_cast<unsigned char>(n);
  }
  constexpr EncodingName(const char* s) : EncodingName(std::string_view(s)) {}
  EncodingName(const std::string& s) : EncodingName(std::string_view(s)) {}

  constexpr std::string_view view() const { return {chars_, size_}; }
  constexpr operator std::string_view() const { return view(); }
  // Against a name, which is cut the same way.
  friend constexpr bool operator==(const EncodingName& a, const EncodingName& b) { return a.view() == b.view(); }

  std::unique_ptr<json::Sink> sink();
  void writeJSON(json::Writer& w) const { w.string(view()); }

 private:
  static constexpr size_t kRoom = 6;
  char chars_[kRoom] = {};
  unsigned char size_ = 0;
};

// An entry's text is held by its manifest's arena (or is a literal): entries are small fixed records (64 bytes),
// copied freely, valid as long as some copy of their manifest is.
struct FileEntry {
  Text Path;
  int64_t Size = 0;
  Text SHA256;
  int64_t Stored = 0;
  EncodingName Enc;
  bool Exec = false;
  // Chunk indexes of the content, in the publisher's order of preference; an updater takes the first it can
  // read and ignores the others. Updaters that know none of this fetch the whole object as always.
  ChunkRefs Chunks = {};
};

// Entries picked out of a manifest, read as a list of entries: each is the manifest's own, not a copy, so the
// manifest must outlive the list. A list made of entries themselves (a made-up one) holds them, shared by its
// copies.
class EntryList {
 public:
  class iterator {
   public:
    using value_type = FileEntry;
    using difference_type = std::ptrdiff_t;
    using reference = const FileEntry&;
    iterator() = default;
    explicit iterator(const FileEntry* const* at) : at_(at) {}
    const FileEntry& operator*() const { return **at_; }
    const FileEntry* operator->() const { return *at_; }
    iterator& operator++() { return ++at_, *this; }
    iterator operator++(int) { return iterator(at_++); }
    bool operator==(const iterator&) const = default;
    difference_type operator-(const iterator& o) const { return at_ - o.at_; }

   private:
    const FileEntry* const* at_ = nullptr;
  };

  EntryList() = default;
  EntryList(std::vector<FileEntry> own) : own_(std::make_shared<const std::vector<FileEntry>>(std::move(own))) {
    at_.reserve(own_->size());
    for (const FileEntry& e : *own_) at_.push_back(&e);
  }
  EntryList(std::initializer_list<FileEntry> own) : EntryList(std::vector<FileEntry>(own)) {}

  void reserve(size_t n) { at_.reserve(n); }
  // Adds e itself, which must outlive the list.
  void push_back(const FileEntry& e) { at_.push_back(&e); }
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  const FileEntry& operator[](size_t i) const { return *at_[i]; }
  iterator begin() const { return iterator(at_.data()); }
  iterator end() const { return iterator(at_.data() + at_.size()); }

 private:
  std::vector<const FileEntry*> at_;
  std::shared_ptr<const std::vector<FileEntry>> own_;
};

// The entries of a list by object: pointers to them sorted by digest, those of one object in the list's order. A
// tree's node per object would cost a fresh install of 200,000 files 13 to 25 MB; this costs 8 bytes an entry.
std::vector<const FileEntry*> entriesByObject(const EntryList& list);

template <class V, class R>
requires SameRecord<R, FileEntry>
void jsonFields(R& e, V&& f) {
  f("p", e.Path);
  f("size", e.Size);
  f("sha", e.SHA256);
  f("z", e.Stored);
  f("enc", e.Enc);
  f("x", e.Exec, omitEmpty);
  f("cx", e.Chunks, omitEmpty);
}

struct Manifest {
  int64_t Format = 0;
  std::string Product;
  std::string Channel;
  std::string Platform;
  int64_t Build = 0;
  std::string Created;
  std::string Engine;
  std::string Scripts;
  // Absent (written as null) when the manifest had no files member or null.
  std::optional<std::vector<FileEntry>> Files;
  // When the publisher signed it and after when no updater installs it, both UTC as "2026-12-18T22:00:00Z";
  // empty when the build was published without an expiry.
  std::string Signed;
  std::string Expires;
  // The store publishes a timestamp object for this channel and platform: without one the store is frozen.
  bool Timestamp = false;
  // The text of the entries: usually the decoded payload itself, which their paths and digests are views of.
  // Copies of the manifest share it.
  std::shared_ptr<TextArena> text;
  // The payload the manifest was read from, when it was; empty for one made otherwise.
  Text source;

  const std::vector<FileEntry>& files() const {
    static const std::vector<FileEntry> none;
    return Files ? *Files : none;
  }
  TextArena& textArena() {
    if (!text) text = std::make_shared<TextArena>();
    return *text;
  }
  // A copy of s that lives as long as the manifest.
  Text keep(std::string_view s) { return textArena().keep(s); }
  // Keeps of the payload's text only the entries' paths and digests, packed, and gives the memory of the rest
  // back: most of the text is names of members, sizes and punctuation. The source is then gone. Nothing changes
  // while another copy of the manifest shares the text.
  void pack();
};

template <class V, class R>
requires SameRecord<R, Manifest>
void jsonFields(R& m, V&& f) {
  f("format", m.Format);
  f("product", m.Product);
  f("channel", m.Channel);
  f("platform", m.Platform);
  f("build", m.Build);
  f("created", m.Created);
  f("engine", m.Engine);
  f("scripts", m.Scripts);
  f("files", m.Files);
  f("signed", m.Signed, omitEmpty);
  f("expires", m.Expires, omitEmpty);
  f("timestamp", m.Timestamp, omitEmpty);
}

// The document the store serves.
// Sig is the signature that every updater reads; Sigs holds one per signing key (that one's key included), and Keys
// an optional key statement, both ignored by updaters that know only Sig.
struct envelope {
  std::string Payload;
  std::string Sig;
  Signatures Sigs = {};
  SignedStatement Keys = {};
};

template <class V, class R>
requires SameRecord<R, envelope>
void jsonFields(R& e, V&& f) {
  f("payload", e.Payload);
  f("sig", e.Sig);
  f("sigs", e.Sigs, omitEmpty);
  f("keys", e.Keys, omitEmpty);
}

inline constexpr int64_t kManifestFormat = 1;

// The encodings of a stored object: gzip, or the content as it is.
inline constexpr Text kEncGzip = "gz", kEncRaw = "raw";

// The largest Size or Stored of one entry, and of the sum over a manifest: far beyond any real game, and
// low enough that the engine's sums and Size + 1 never overflow.
inline constexpr int64_t kMaxEntrySize = int64_t(1) << 53;
inline constexpr int64_t kMaxTotalSize = int64_t(1) << 62;

// Decodes the JSON text of a manifest into m, whose entries are then views of it: the text is taken over by m's
// arena, and the list is sized once from it. On an error m is left partly filled.
Result<> decodeManifest(std::string&& text, Manifest& m);

// Checks the manifest's rules; the first failing rule is returned.
Result<> validate(const Manifest& m);

struct VerifiedManifest {
  Manifest manifest;
  Result<> valid;  // the result of validate
  // The envelope's key statement, when it counted and was new: the caller keeps it before relying on the keys it
  // trusts.
  std::optional<SignedStatement> statement;
};
// Parses the envelope, checks its Ed25519 signatures with the trust (after the envelope's own key statement, when
// a trusted root key signed it, is applied to it) and decodes the payload.
Result<VerifiedManifest> verifyEnvelope(std::string_view body, const KeyTrust& trust);
// The same, releasing the body's memory as soon as the payload is out of it.
Result<VerifiedManifest> verifyEnvelope(std::string&& body, const KeyTrust& trust);
// The same, decoding the payload over the body's own bytes, so that the manifest's text is the body itself and no
// copy of it is ever made. Should the quick reader give up halfway (a text our writer never makes), the body is
// spoilt: again gives it as it was, read once more from wherever the caller keeps it, for the full reader.
Result<VerifiedManifest> verifyEnvelope(std::string&& body, const KeyTrust& trust,
                                        const std::function<Result<std::string>()>& again);
// The first two with one trusted signing key.
Result<VerifiedManifest> verifyEnvelope(std::string_view body, std::span<const unsigned char> key);
Result<VerifiedManifest> verifyEnvelope(std::string&& body, std::span<const unsigned char> key);

}  // namespace tarv
