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
#include "platform/heap.h"

namespace tarv {

namespace {

class encodingSink final : public json::Sink {
 public:
  explicit encodingSink(EncodingName& v) : v_(v) {}
  const char* type() const override { return "string"; }
  bool string(std::string& s) override { return slice(s); }
  bool slice(std::string_view s) override { return v_ = EncodingName(s), true; }

 private:
  EncodingName& v_;
};

}  // namespace

std::unique_ptr<json::Sink> EncodingName::sink() { return std::make_unique<encodingSink>(*this); }

std::vector<const FileEntry*> entriesByObject(const EntryList& list) {
  std::vector<const FileEntry*> out;
  out.reserve(list.size());
  for (const FileEntry& e : list) out.push_back(&e);
  std::ranges::stable_sort(out, {}, [](const FileEntry* e) { return std::string_view(e->SHA256); });
  return out;
}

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

namespace {

// Decodes the text, which lies in m's arena, into m.
Result<> decodeInto(Text text, Manifest& m) {
  const size_t entries = entriesIn(text);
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

}  // namespace

void Manifest::pack() {
  if (!text || text.use_count() != 1 || !Files) return;
  std::span<char> room = text->pack([&](const std::function<void(Text&)>& visit) {
    for (FileEntry& e : *Files) {
      // A reader may hand the members over in any order; each entry's two views are visited as they lie.
      const bool pathFirst = std::less<const char*>()(e.Path.data(), e.SHA256.data());
      visit(pathFirst ? e.Path : e.SHA256);
      visit(pathFirst ? e.SHA256 : e.Path);
    }
  });
  if (!room.data()) return;
  source = {};
  releasePages(room.data(), room.size());
}

Result<> decodeManifest(std::string&& payload, Manifest& m) {
  return decodeInto(m.textArena().adopt(std::move(payload)), m);
}

namespace {

// A trust of one signing key; a key of another length trusts nothing.
KeyTrust oneKey(std::span<const unsigned char> key) {
  Keyring ring;
  if (key.size() == 32) std::copy(key.begin(), key.end(), ring.Signing.emplace_back().begin());
  return KeyTrust(std::move(ring));
}

// The envelope as read in place: its strings are views of the body, which its arena holds.
struct envelopeText {
  Text Payload;
  Text Sig;
  Signatures Sigs = {};
  SignedStatement Keys = {};
  std::shared_ptr<TextArena> text = std::make_shared<TextArena>();
  TextArena& textArena() { return *text; }
};

template <class V, class R>
requires SameRecord<R, envelopeText>
void jsonFields(R& e, V&& f) {
  f("payload", e.Payload);
  f("sig", e.Sig);
  f("sigs", e.Sigs);
  f("keys", e.Keys);
}

// Checks the envelope's signatures, its own key statement applied first (a manifest signed by a key that the
// statement trusts comes together with it), and decodes the payload with decode.
template <class Envelope, class Decode>
Result<VerifiedManifest> verifyRead(Envelope& env, const KeyTrust& trust, Decode&& decode) {
  KeyTrust now = trust;
  std::optional<SignedStatement> statement;
  if (!env.Keys.Statement.empty() && now.accept(env.Keys)) statement = std::move(env.Keys);
  if (auto st = verifySignatures(env.Sig, env.Sigs, env.Payload, now.ring()); !st) return fail(st.error());
  // Only now, with the signature good, is the payload read at all.
  VerifiedManifest out;
  if (auto st = decode(out.manifest); !st) return fail(errorf("манифест не разобрать: %w", st.error()));
  out.valid = validate(out.manifest);
  out.statement = std::move(statement);
  return out;
}

// The body is released (when owned) once the envelope is read, and the payload once the manifest is: at 200,000
// files each is tens of megabytes.
Result<VerifiedManifest> verify(std::string_view body, std::string* owned, const KeyTrust& trust) {
  envelope env;
  if (auto st = decodeJSON(body, env); !st) return fail(errorf("манифест не разобрать: %w", st.error()));
  if (owned) std::string().swap(*owned);
  return verifyRead(env, trust, [&](Manifest& m) { return decodeManifest(std::move(env.Payload), m); });
}

}  // namespace

Result<VerifiedManifest> verifyEnvelope(std::string&& body, const KeyTrust& trust,
                                        const std::function<Result<std::string>()>& again) {
  envelopeText env;
  const Text whole = env.text->adopt(std::move(body));
  // The arena's copy of the body is its own, not shared: writing into it is decoding it where it stands.
  const std::span<char> text(const_cast<char*>(whole.data()), whole.size());
  if (!json::parseQuickInPlace(text, *json::sinkFor(env))) {
    env = envelopeText();
    auto before = again();
    if (!before) return fail(errorf("манифест не разобрать: %w", before.error()));
    return verify(*before, &*before, trust);
  }
  return verifyRead(env, trust, [&](Manifest& m) {
    m.text = env.text;
    // With the signatures checked, the rest of the body after the payload (what decoding shortened it by, and
    // the signatures) is read no more.
    if (std::span<char> rest = env.text->cutAfter(env.Payload); rest.data()) releasePages(rest.data(), rest.size());
    return decodeInto(env.Payload, m);
  });
}

Result<VerifiedManifest> verifyEnvelope(std::string_view body, const KeyTrust& trust) {
  return verify(body, nullptr, trust);
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, const KeyTrust& trust) {
  return verify(body, &body, trust);
}

Result<VerifiedManifest> verifyEnvelope(std::string_view body, std::span<const unsigned char> key) {
  return verify(body, nullptr, oneKey(key));
}

Result<VerifiedManifest> verifyEnvelope(std::string&& body, std::span<const unsigned char> key) {
  return verify(body, &body, oneKey(key));
}

}  // namespace tarv
