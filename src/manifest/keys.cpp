// Signatures by several keys, key statements and the trust they make.
#include "manifest/keys.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "platform/crypto.h"

namespace tarv {

namespace {

// Takes any value, ignoring what it does not read, so that a malformed signature list or statement reads as an
// empty one rather than failing the envelope.
class lenient : public json::Sink {
 public:
  bool boolean(bool) override { return true; }
  bool integer(int64_t) override { return true; }
  bool string(std::string&) override { return true; }
  bool slice(std::string_view) override { return true; }
  bool beginObject() override { return true; }
  bool beginArray() override { return true; }
};

// A string; any other value leaves it empty.
class lenientString final : public lenient {
 public:
  explicit lenientString(std::string& v) : v_(v) {}
  const char* type() const override { return "string"; }
  // The parser's string is moved out and a slice is copied, so the target owns its text either
  // way.
  bool string(std::string& s) override { return v_ = std::move(s), true; }
  bool slice(std::string_view s) override { return v_.assign(s), true; }

 private:
  std::string& v_;
};

// One item of a signature list: its key and sig when they are strings.
class signatureSink final : public lenient {
 public:
  explicit signatureSink(Signature& v) : v_(v) {}
  const char* type() const override { return "object"; }
  std::unique_ptr<json::Sink> member(std::string_view key) override {
    if (json::sameKeyFolded("key", key)) return std::make_unique<lenientString>(v_.Key);
    if (json::sameKeyFolded("sig", key)) return std::make_unique<lenientString>(v_.Sig);
    return nullptr;
  }

 private:
  Signature& v_;
};

class signaturesSink final : public lenient {
 public:
  explicit signaturesSink(Signatures& v) : v_(v) {}
  const char* type() const override { return "array"; }
  bool null() override { return v_.items.clear(), true; }
  // Clearing first makes a second list replace the first instead of adding to it.
  bool beginArray() override { return v_.items.clear(), true; }
  std::unique_ptr<json::Sink> element() override {
    // A list far longer than any publisher writes costs no more than its first items.
    constexpr size_t kMaxSignatures = 64;
    if (v_.items.size() >= kMaxSignatures) return nullptr;
    // The item is added before its value is read, so a malformed one stays as an empty Signature
    // and counts towards the 64. The sink refers into the vector, so it must be finished with
    // before the next element can make the vector grow.
    return std::make_unique<signatureSink>(v_.items.emplace_back());
  }

 private:
  Signatures& v_;
};

class statementSink final : public lenient {
 public:
  explicit statementSink(SignedStatement& v) : v_(v) {}
  const char* type() const override { return "object"; }
  std::unique_ptr<json::Sink> member(std::string_view key) override {
    if (json::sameKeyFolded("statement", key)) return std::make_unique<lenientString>(v_.Statement);
    if (json::sameKeyFolded("sigs", key)) return v_.Sigs.sink();
    return nullptr;
  }

 private:
  SignedStatement& v_;
};

bool holds(std::span<const PublicKey> keys, const PublicKey& k) { return std::ranges::find(keys, k) != keys.end(); }

void add(std::vector<PublicKey>& keys, const PublicKey& k) {
  if (!holds(keys, k)) keys.push_back(k);
}

}  // namespace

// The length check comes before the copy because k has room for exactly 32 bytes.
std::optional<PublicKey> parsePublicKey(std::string_view base64) {
  auto bytes = decodeBase64(base64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::unique_ptr<json::Sink> Signatures::sink() { return std::make_unique<signaturesSink>(*this); }

std::unique_ptr<json::Sink> SignedStatement::sink() { return std::make_unique<statementSink>(*this); }

void SignedStatement::writeJSON(json::Writer& w) const {
  w.out += "{\"statement\":";
  w.string(Statement);
  w.out += ",\"sigs\":";
  w.value(Sigs);
  w.out += '}';
}

Result<> verifySignatures(std::string_view sig, const Signatures& sigs, std::string_view bytes, const Keyring& ring,
                          KeyRole role) {
  const std::vector<PublicKey>& trusted = role == KeyRole::root ? ring.Root : ring.Signing;
  bool any = false;
  // This signature names no key, so each trusted key is tried in turn. An Ed25519 signature is 64
  // bytes, and any other length counts as none.
  if (auto s = decodeBase64(sig); s && s->size() == 64) {
    any = true;
    for (const PublicKey& k : trusted)
      if (ed25519Verify(k, bytes, *s)) return {};
  }
  for (const Signature& item : sigs.items) {
    auto s = decodeBase64(item.Sig);
    if (!s || s->size() != 64) continue;
    // Set before the key is looked at, so a well-formed signature by an unknown key ends in the
    // mismatch error, not in the one for no signature.
    any = true;
    auto k = parsePublicKey(item.Key);
    // Trust is checked before the costlier verification, which runs at most once per item.
    if (k && holds(trusted, *k) && ed25519Verify(*k, bytes, *s)) return {};
  }
  if (!any) return fail(Error("у манифеста нет подписи"));
  return fail(Error("подпись манифеста не сходится — файл подменён или ключ не тот"));
}

// One bad key rejects the whole statement, which lets accept dereference parsePublicKey's result
// unchecked.
Result<KeyStatement> parseStatement(std::string_view text) {
  KeyStatement s;
  if (auto st = decodeJSON(text, s); !st) return fail(errorf("key statement: %w", st.error()));
  if (s.Version < 1) return fail(Error("key statement: version must be 1 or more"));
  for (const auto* list : {&s.Sign, &s.Revoke})
    for (const std::string& k : *list)
      if (!parsePublicKey(k)) return fail(errorf("key statement: %q is not a public key", k));
  return s;
}

KeyTrust::KeyTrust(Keyring builtIn) : builtIn_(std::move(builtIn)) { settle(); }

// The delegated constructor has already settled the ring, so the first kept statement is checked
// against the built-in root keys and each later one against the ring its predecessors left.
KeyTrust::KeyTrust(Keyring builtIn, std::span<const SignedStatement> kept) : KeyTrust(std::move(builtIn)) {
  for (const SignedStatement& s : kept) (void)accept(s);
}

// Every check comes before the first change, so a refused statement leaves the trust as it was.
// After version 5 is accepted, another 5 or a late 4 returns false.
bool KeyTrust::accept(const SignedStatement& s) {
  auto statement = parseStatement(s.Statement);
  if (!statement || statement->Version <= version_) return false;
  // The signatures cover the statement's text exactly as received, and ring_ is still the one from
  // before it, so a root key may sign its own revocation.
  if (!verifySignatures({}, s.Sigs, s.Statement, ring_, KeyRole::root)) return false;
  for (const std::string& k : statement->Sign) add(trusted_, *parsePublicKey(k));
  for (const std::string& k : statement->Revoke) add(revoked_, *parsePublicKey(k));
  version_ = statement->Version;
  accepted_.push_back(s);
  settle();
  return true;
}

// Rebuilds the ring from nothing, with revocation outranking trust: a revoked key stays out even
// if a later statement signs it again. With signing key A and root R built in, a statement that
// signs B and revokes A gives Signing {R, B} and Root {R}.
void KeyTrust::settle() {
  ring_ = {};
  for (const auto* list : {&builtIn_.Signing, &builtIn_.Root, &trusted_})
    for (const PublicKey& k : *list)
      if (!holds(revoked_, k)) add(ring_.Signing, k);
  // Only built-in keys become roots, so no statement can add one; once all are revoked, no further
  // statement is accepted.
  for (const PublicKey& k : builtIn_.Root)
    if (!holds(revoked_, k)) add(ring_.Root, k);
}

}  // namespace tarv
