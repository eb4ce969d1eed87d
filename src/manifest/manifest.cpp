// The manifest's rules, the path policy and the verification of the signed envelope.
#include "manifest/manifest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "base/encoding.h"
#include "base/unicode.h"
#include "platform/crypto.h"

namespace tarv {

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// Whether cleaning the path (collapsing repeated slashes, dropping "." elements, resolving ".." against
// the name before it, dropping a trailing slash, "." for nothing) would leave it as it is. For a path
// that is not rooted and does not begin with "..", that holds exactly when it is "." or every element
// between slashes is a name: not empty, not ".", not "..".
bool isClean(std::string_view p) {
  if (p == ".") return true;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view el = p.substr(start, end - start);
    if (el.empty() || el == "." || el == "..") return false;
    if (end == p.size()) return true;
    start = end + 1;
  }
}

// A name that Windows reads as a device wherever it stands: the part before the first dot, trailing blanks
// ignored, in any letter case (aux.txt, Con, nul.tar.gz).
bool isDeviceName(std::string_view el) {
  std::string_view base = el.substr(0, el.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  if (base.size() > 7 || base.size() < 3) return false;
  // Only an ASCII letter turns into the first letter of a device's name.
  if (const char first = asciiUpper(base[0]);
      static_cast<unsigned char>(first) < 0x80 && std::string_view("CPANL").find(first) == std::string_view::npos)
    return false;
  const std::string up = toUpper(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  if (!up.starts_with("COM") && !up.starts_with("LPT")) return false;
  const std::string_view num = std::string_view(up).substr(3);
  return (num.size() == 1 && num[0] >= '0' && num[0] <= '9') || num == "\u00B9" || num == "\u00B2" || num == "\u00B3";
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeUTF8(s.substr(i)).second;
  return n;
}

// The shape of a short name Windows generates for a long one (MP_SES~1.YAM, PROGRA~1): on a volume with
// short names it may already name another file, so which file it reaches depends on the volume.
bool isShortNameAlias(std::string_view el) {
  const size_t dot = el.find('.');
  const std::string_view base = el.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : el.substr(dot + 1);
  const size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == base.size()) return false;
  if (ext.find('.') != std::string_view::npos || runeCount(base) > 8 || runeCount(ext) > 3) return false;
  return std::all_of(base.begin() + tilde + 1, base.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An element that Win32 takes as written: it strips trailing dots and blanks, and reads device names and
// (on volumes with short names) 8.3 shapes as something else.
bool portableName(std::string_view el) {
  if (el.ends_with('.') || el.ends_with(' ')) return false;
  return !isDeviceName(el) && !isShortNameAlias(el);
}

bool validForm(std::string_view p) {
  if (p.empty() || p.starts_with('/')) return false;
  // Every system call stops at a NUL, and no control character belongs in a file name.
  static constexpr auto kRefused = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (unsigned char c : std::string_view("\\:<>\"|?*\x7F")) t[c] = true;
    return t;
  }();
  if (std::any_of(p.begin(), p.end(), [](char c) { return kRefused[static_cast<unsigned char>(c)]; })) return false;
  if (p == ".." || p.starts_with("../")) return false;
  if (!isClean(p)) return false;
  // "." is clean, but names the game root itself; the element rule below refuses it with the rest.
  for (size_t start = 0; start <= p.size();) {
    const size_t end = std::min(p.find('/', start), p.size());
    if (!portableName(p.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// The protected entries are at most 19 bytes and a character never changes case to nothing, so the case
// forms of the first 20 characters decide every comparison; `whole` tells whether that was all.
constexpr size_t kCompareChars = 20;

bool matchesProtected(std::string_view folded, bool whole, std::string_view prot) {
  return (whole && folded == prot) || (prot.ends_with('/') && folded.starts_with(prot));
}

}  // namespace

bool isPlayerPath(std::string_view path) {
  // NTFS compares names by their simple uppercase (ı and ſ reach I and S); the rules compare lowercase.
  static const auto upperProtected = [] {
    std::vector<std::string> up;
    for (std::string_view prot : protectedPaths) up.push_back(toUpper(prot));
    return up;
  }();
  auto matches = [&](std::string_view lower, std::string_view upper, bool whole) {
    for (size_t i = 0; i < std::size(protectedPaths); ++i) {
      if (matchesProtected(lower, whole, protectedPaths[i]) || matchesProtected(upper, whole, upperProtected[i]))
        return true;
    }
    return false;
  };
  if (const std::string_view head = path.substr(0, kCompareChars); isASCII(head)) {
    char lower[kCompareChars], upper[kCompareChars];
    std::transform(head.begin(), head.end(), lower, asciiLower);
    std::transform(head.begin(), head.end(), upper, asciiUpper);
    return matches({lower, head.size()}, {upper, head.size()}, head.size() == path.size());
  }
  // Beyond ASCII, a path whose first character cannot begin a protected path in either case is none of them.
  const char32_t first = decodeUTF8(path).first;
  if (std::none_of(std::begin(protectedPaths), std::end(protectedPaths), [&](std::string_view prot) {
        return simpleLower(first) == char32_t(prot[0]) || simpleUpper(first) == char32_t(asciiUpper(prot[0]));
      }))
    return false;
  size_t cut = 0;
  for (size_t n = 0; n < kCompareChars && cut < path.size(); ++n) cut += decodeUTF8(path.substr(cut)).second;
  return matches(toLower(path.substr(0, cut)), toUpper(path.substr(0, cut)), cut == path.size());
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Eight ASCII bytes at once in simple lowercase or uppercase: a byte below 0x80 plus these constants carries into
// its own top bit exactly when it is at least the letter, and never into the next byte.
uint64_t lowerWord(uint64_t w) {
  const uint64_t letters = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & (kOnes * 0x80);
  return w | (letters >> 2);
}
uint64_t upperWord(uint64_t w) {
  const uint64_t letters = (w + kOnes * (0x80 - 'a')) & ~(w + kOnes * (0x80 - 'z' - 1)) & (kOnes * 0x80);
  return w & ~(letters >> 2);
}

uint64_t mixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

uint64_t finishHash(uint64_t h, size_t size) {
  h ^= size * 0x9E3779B97F4A7C15ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

// A hash of the text taken eight bytes at a time, each word put through Fold: hashing an ASCII path through
// lowerWord gives what hashing its lowercase form gives, without building that form.
template <uint64_t (*Fold)(uint64_t)>
uint64_t hashWords(std::string_view s) {
  uint64_t h = 0;
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    h = mixWord(h, Fold(w));
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = mixWord(h, Fold(w));
  }
  return finishHash(h, s.size());
}

// The same hash of the text that mapping every character of s gives (toLower or toUpper), taken character by
// character without building that text.
template <char32_t (*Map)(char32_t)>
uint64_t hashMapped(std::string_view s) {
  uint64_t h = 0, word = 0;
  size_t size = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeUTF8(s.substr(i));
    i += n;
    char bytes[4];
    const size_t len = encodeUTF8(r == kInvalidRune ? char32_t(0xFFFD) : Map(r), bytes);
    for (size_t k = 0; k < len; ++k, ++size) {
      word |= uint64_t(static_cast<unsigned char>(bytes[k])) << (8 * (size % 8));
      if (size % 8 == 7) h = mixWord(h, std::exchange(word, 0));
    }
  }
  if (size % 8 != 0) h = mixWord(h, word);
  return finishHash(h, size);
}

}  // namespace

// A path and the hashes of its two case forms, which are never built: an ASCII path, the usual case, is folded a
// word at a time, any other one a character at a time through the Unicode tables.
struct PathSet::Key {
  std::string_view path;
  bool ascii;
  uint64_t lower, upper;

  explicit Key(std::string_view p)
      : path(p),
        ascii(isASCII(p)),
        lower(ascii ? hashWords<lowerWord>(p) : hashMapped<simpleLower>(p)),
        upper(ascii ? hashWords<upperWord>(p) : hashMapped<simpleUpper>(p)) {}

  // Whether the held path has the same lowercase (or uppercase) form as this one.
  template <char (*Fold)(char)>
  bool sameForm(std::string_view held, std::string (*map)(std::string_view)) const {
    if (!ascii || !isASCII(held)) return map(held) == map(path);
    return held.size() == path.size() &&
           std::equal(held.begin(), held.end(), path.begin(), [](char a, char b) { return Fold(a) == Fold(b); });
  }
};

std::optional<uint32_t> PathSet::lookup(const Key& k) const {
  auto probe = [&](const std::vector<uint32_t>& slots, uint64_t hash, auto same) -> std::optional<uint32_t> {
    if (slots.empty()) return std::nullopt;
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask; slots[i] != 0; i = (i + 1) & mask)
      if (same(entries_[slots[i] - 1])) return slots[i] - 1;
    return std::nullopt;
  };
  if (auto at = probe(lowerSlots_, k.lower,
                      [&](const Entry& e) { return e.lower == k.lower && k.sameForm<asciiLower>(e.path, toLower); }))
    return at;
  return probe(upperSlots_, k.upper,
               [&](const Entry& e) { return e.upper == k.upper && k.sameForm<asciiUpper>(e.path, toUpper); });
}

void PathSet::place(std::vector<uint32_t>& slots, uint64_t hash, uint32_t index) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = index + 1;
}

std::string_view PathSet::keep(std::string_view path) {
  constexpr size_t kBlock = 64 << 10;
  if (path.size() > room_) {
    room_ = std::max(path.size(), kBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(room_));
    next_ = blocks_.back().get();
  }
  std::copy(path.begin(), path.end(), next_);
  const std::string_view kept(next_, path.size());
  next_ += path.size();
  room_ -= path.size();
  return kept;
}

std::optional<std::string_view> PathSet::insert(std::string_view path) {
  const Key k(path);
  if (auto at = lookup(k)) return entries_[*at].path;
  // At most half full, so that a probe for a missing path ends soon.
  if ((entries_.size() + 1) * 2 > lowerSlots_.size()) {
    const size_t size = std::max<size_t>(64, lowerSlots_.size() * 2);
    lowerSlots_.assign(size, 0);
    upperSlots_.assign(size, 0);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      place(lowerSlots_, entries_[i].lower, i);
      place(upperSlots_, entries_[i].upper, i);
    }
  }
  const auto index = uint32_t(entries_.size());
  entries_.push_back({keep(path), k.lower, k.upper});
  place(lowerSlots_, k.lower, index);
  place(upperSlots_, k.upper, index);
  return std::nullopt;
}

std::optional<std::string_view> PathSet::find(std::string_view path) const {
  if (auto at = lookup(Key(path))) return entries_[*at].path;
  return std::nullopt;
}

Result<> checkPath(std::string_view path) {
  if (!validForm(path)) return fail(errorf("недопустимый путь в манифесте: %q", path));
  if (isPlayerPath(path)) return fail(errorf("манифест лезет в файлы игрока: %s", path));
  return {};
}

Result<> validate(const Manifest& m) {
  if (m.Format != kManifestFormat)
    return fail(
        errorf("формат манифеста %d, апдейтер знает %d — обновите Tarvolin целиком", m.Format, kManifestFormat));
  if (m.Build < 1) return fail(Error("в манифесте нет номера сборки"));
  PathSet seen;
  int64_t sizes = 0, stored = 0;
  for (const FileEntry& e : m.files()) {
    if (auto st = checkPath(e.Path); !st) return st;
    if (seen.insert(e.Path)) return fail(errorf("путь %s в манифесте дважды", e.Path));
    auto inRange = [](int64_t n) { return n >= 0 && n <= kMaxEntrySize; };
    if (!isSHA256Hex(e.SHA256) || !inRange(e.Size) || !inRange(e.Stored) || (e.Enc != "gz" && e.Enc != "raw"))
      return fail(errorf("запись %s в манифесте испорчена", e.Path));
    // Each term is at most 2^53 and each sum at most 2^62 before it, so neither addition overflows.
    sizes += e.Size;
    stored += e.Stored;
    if (sizes > kMaxTotalSize || stored > kMaxTotalSize) return fail(errorf("запись %s в манифесте испорчена", e.Path));
  }
  return {};
}

namespace {

// The body is released (when owned) once the envelope is read, or after signedBody has seen it, and the payload
// once the manifest is: at 200,000 files each is tens of megabytes.
Result<VerifiedManifest> verify(std::string_view body, std::string* owned, std::span<const unsigned char> key,
                                const std::function<void(std::string_view)>* signedBody = nullptr) {
  envelope env;
  if (auto st = decodeJSON(body, env); !st) return fail(errorf("манифест не разобрать: %w", st.error()));
  if (owned && !signedBody) std::string().swap(*owned);
  auto sig = decodeBase64(env.Sig);
  if (!sig || sig->size() != 64) return fail(Error("у манифеста нет подписи"));
  if (!ed25519Verify(key, env.Payload, *sig))
    return fail(Error("подпись манифеста не сходится — файл подменён или ключ не тот"));
  if (signedBody) {
    (*signedBody)(body);
    if (owned) std::string().swap(*owned);
  }
  // Only now, with the signature good, is the payload read at all.
  VerifiedManifest out;
  if (auto st = decodeJSON(env.Payload, out.manifest); !st)
    return fail(errorf("манифест не разобрать: %w", st.error()));
  std::string().swap(env.Payload);
  // The list grew by doubling; with the payload gone, its spare room can go too, for the rest of the run.
  if (out.manifest.Files) out.manifest.Files->shrink_to_fit();
  out.valid = validate(out.manifest);
  return out;
}

}  // namespace

Result<VerifiedManifest> verifyEnvelope(std::string_view body, std::span<const unsigned char> key) {
  return verify(body, nullptr, key);
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, std::span<const unsigned char> key) {
  return verify(body, &body, key);
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, std::span<const unsigned char> key,
                                        const std::function<void(std::string_view body)>& signedBody) {
  return verify(body, &body, key, &signedBody);
}

}  // namespace tarv
