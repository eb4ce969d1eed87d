// The manifest's rules and the verification of the signed envelope.
#include "manifest/manifest.h"

#include <functional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "manifest/path_policy.h"
#include "manifest/path_set.h"
#include "platform/crypto.h"

namespace tarv {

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
