// The manifest's rules and the verification of the signed envelope.
#include "manifest/manifest.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "manifest/path_policy.h"
#include "manifest/path_set.h"
#include "manifest/timestamp.h"
#include "platform/crypto.h"

namespace tarv {

Result<> validate(const Manifest& m) {
  if (m.Format != kManifestFormat)
    return fail(
        errorf("формат манифеста %d, апдейтер знает %d — обновите Tarvolin целиком", m.Format, kManifestFormat));
  if (m.Build < 1) return fail(Error("в манифесте нет номера сборки"));
  for (const std::string* t : {&m.Signed, &m.Expires})
    if (!t->empty() && !parseUTC(*t)) return fail(Error("время подписи в манифесте испорчено"));
  EntryPaths seen(m.files());
  int64_t sizes = 0, stored = 0;
  for (size_t i = 0; i < m.files().size(); ++i) {
    const FileEntry& e = m.files()[i];
    if (auto st = checkPath(e.Path); !st) return st;
    if (seen.insert(i)) return fail(errorf("путь %s в манифесте дважды", e.Path));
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

// The number of entries a payload lists, as its writer spells them: a hint for the room of the list, so that it
// is not grown by doubling (for a moment three halves of it at once). The count of a text written otherwise may
// be off either way; the list then only grows or keeps some room.
size_t entriesIn(std::string_view payload) {
  constexpr std::string_view kKey = "{\"p\":";
  size_t n = 0;
  for (size_t at = payload.find(kKey); at != std::string_view::npos; at = payload.find(kKey, at + kKey.size())) ++n;
  return n;
}

// The root of a manifest being decoded into a list made ready beforehand: remembers whether the files member
// came, so that a manifest without one reads as it always has (no list at all).
class payloadSink final : public json::Sink {
 public:
  explicit payloadSink(Manifest& m) : inner_(json::sinkFor(m)) {}
  bool sawFiles = false;
  const char* type() const override { return inner_->type(); }
  bool beginObject() override { return inner_->beginObject(); }
  std::unique_ptr<json::Sink> member(std::string_view key) override {
    sawFiles = sawFiles || json::sameKeyFolded("files", key);
    return inner_->member(key);
  }

 private:
  std::unique_ptr<json::Sink> inner_;
};

}  // namespace

Result<> decodeManifest(std::string&& payload, Manifest& m) {
  const size_t entries = entriesIn(payload);
  const Text text = m.textArena().adopt(std::move(payload));
  auto fresh = [&] {
    std::shared_ptr<TextArena> kept = m.text;
    m = Manifest();
    m.text = std::move(kept);
    m.Files.emplace().reserve(entries);
  };
  fresh();
  payloadSink quick(m);
  bool read = json::parseQuick(text, quick);
  bool sawFiles = quick.sawFiles;
  if (!read) {
    fresh();
    payloadSink full(m);
    if (auto st = json::parse(text, full); !st) return st;
    sawFiles = full.sawFiles;
  }
  if (!sawFiles) m.Files.reset();
  m.source = text;
  return {};
}

namespace {

// A trust of one signing key; a key of another length trusts nothing.
KeyTrust oneKey(std::span<const unsigned char> key) {
  Keyring ring;
  if (key.size() == 32) std::copy(key.begin(), key.end(), ring.Signing.emplace_back().begin());
  return KeyTrust(std::move(ring));
}

// The body is released (when owned) once the envelope is read, or after signedBody has seen it, and the payload
// once the manifest is: at 200,000 files each is tens of megabytes.
Result<VerifiedManifest> verify(std::string_view body, std::string* owned, const KeyTrust& trust,
                                const std::function<void(std::string_view)>* signedBody = nullptr) {
  envelope env;
  if (auto st = decodeJSON(body, env); !st) return fail(errorf("манифест не разобрать: %w", st.error()));
  if (owned && !signedBody) std::string().swap(*owned);
  // The statement first: a manifest signed by a key that it trusts comes together with it.
  KeyTrust now = trust;
  std::optional<SignedStatement> statement;
  if (!env.Keys.Statement.empty() && now.accept(env.Keys)) statement = std::move(env.Keys);
  if (auto st = verifySignatures(env.Sig, env.Sigs, env.Payload, now.ring()); !st) return fail(st.error());
  if (signedBody) {
    (*signedBody)(body);
    if (owned) std::string().swap(*owned);
  }
  // Only now, with the signature good, is the payload read at all.
  VerifiedManifest out;
  if (auto st = decodeManifest(std::move(env.Payload), out.manifest); !st)
    return fail(errorf("манифест не разобрать: %w", st.error()));
  out.valid = validate(out.manifest);
  out.statement = std::move(statement);
  return out;
}

}  // namespace

Result<VerifiedManifest> verifyEnvelope(std::string_view body, const KeyTrust& trust) {
  return verify(body, nullptr, trust);
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, const KeyTrust& trust) {
  return verify(body, &body, trust);
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, const KeyTrust& trust,
                                        const std::function<void(std::string_view body)>& signedBody) {
  return verify(body, &body, trust, &signedBody);
}

Result<VerifiedManifest> verifyEnvelope(std::string_view body, std::span<const unsigned char> key) {
  return verify(body, nullptr, oneKey(key));
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, std::span<const unsigned char> key) {
  return verify(body, &body, oneKey(key));
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, std::span<const unsigned char> key,
                                        const std::function<void(std::string_view body)>& signedBody) {
  return verify(body, &body, oneKey(key), &signedBody);
}

}  // namespace tarv
