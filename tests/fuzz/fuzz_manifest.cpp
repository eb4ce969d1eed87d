// Fuzz target: envelope verification, manifest decoding and the path policy on arbitrary bytes.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/unicode.h"
#include "manifest/manifest.h"
#include "manifest/path_policy.h"
#include "platform/crypto.h"

namespace {

using namespace tarv;

// A fixed key, so that a stored input reproduces the same run.
const Ed25519KeyPair& fuzzKey() {
  static const Ed25519KeyPair key = [] {
    std::array<unsigned char, 32> seed;
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i + 1);
    auto k = ed25519FromSeed(seed);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t npos = std::string_view::npos;

// One element of an accepted path: Win32 keeps it as written and opens a file, not a device.
void checkWindowsName(std::string_view el) {
  check(!el.empty() && el.back() != '.' && el.back() != ' ');
  std::string base(el.substr(0, el.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const char* dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) check(base != dev);
  if (base.starts_with("COM") || base.starts_with("LPT")) {
    const std::string_view num = std::string_view(base).substr(3);
    check(!(num.size() == 1 && std::isdigit(static_cast<unsigned char>(num[0]))));
    check(num != "\u00B9" && num != "\u00B2" && num != "\u00B3");
  }
}

// A path that passes the policy has the clean, relative form the installer relies on.
void checkPathProperties(std::string_view p) {
  if (!checkPath(p)) return;
  check(!p.empty() && p.front() != '/' && p.back() != '/');
  check(p.find('\\') == std::string_view::npos && p.find(':') == std::string_view::npos);
  check(p.find("//") == std::string_view::npos);
  check(p != ".." && !p.starts_with("../") && !p.ends_with("/..") && p.find("/../") == std::string_view::npos);
  check(!p.starts_with("./") && !p.ends_with("/.") && p.find("/./") == std::string_view::npos);
  const std::string lower = toLower(p);
  check(!lower.starts_with("userdata/") && !lower.starts_with(".tarv-update/") && lower != "mod/mp_session.yaml");
  const std::string upper = toUpper(p);
  check(!upper.starts_with("USERDATA/") && !upper.starts_with(".TARV-UPDATE/") && upper != "MOD/MP_SESSION.YAML");
  // Nothing any platform would cut short, rewrite or read as a device.
  for (unsigned char c : p) check(c >= 0x20 && c != 0x7F && std::string_view("<>\"|?*").find(char(c)) == npos);
  for (size_t start = 0; start <= p.size();) {
    const size_t end = std::min(p.find('/', start), p.size());
    checkWindowsName(p.substr(start, end - start));
    start = end + 1;
  }
}

// Decoding, writing and decoding again gives the same text: nothing is lost or invented.
void checkManifestRoundTrip(std::string_view text) {
  Manifest m;
  if (!decodeJSON(text, m)) return;
  (void)validate(m);
  const std::string once = encodeJSON(m);
  Manifest again;
  check(bool(decodeJSON(once, again)));
  check(encodeJSON(again) == once);
  for (const FileEntry& e : m.files()) checkPathProperties(e.Path);
}

// Text the quick reader takes is read by the full reader too, to the same manifest.
void checkQuickReaderAgrees(std::string_view text) {
  Manifest quick;
  if (!json::parseQuick(text, *json::sinkFor(quick))) return;
  Manifest full;
  check(bool(json::parse(text, *json::sinkFor(full))));
  check(encodeJSON(quick) == encodeJSON(full));
}

bool sampled(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h % 16 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto& key = fuzzKey();

  // The bytes as the store would serve them.
  if (auto r = verifyEnvelope(in, key.publicKey); r) (void)encodeJSON(r->manifest);

  // The bytes as a manifest payload, and as the payload of an envelope we sign: the signature
  // must then hold, so any failure is the payload's parse.
  checkManifestRoundTrip(in);
  checkQuickReaderAgrees(in);
  Manifest direct;
  const bool parses = bool(decodeJSON(in, direct));
  // Signing and verifying cost more than all the rest: done for every payload that parses and for
  // a fixed sample of the others (chosen by the input's bytes, so that a run reproduces).
  if (isValidUTF8(in) && (parses || sampled(in))) {
    auto sig = ed25519Sign(key, in);
    check(bool(sig));
    const std::string body = encodeJSON(envelope{std::string(in), encodeBase64(*sig)});
    auto r = verifyEnvelope(body, key.publicKey);
    check(bool(r) == parses);
    if (r) check(encodeJSON(r->manifest) == encodeJSON(direct));
  }

  // The bytes as one path, and each line as a path.
  checkPathProperties(in);
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    checkPathProperties(in.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
