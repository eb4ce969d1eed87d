// The keys a signed document is checked with: signatures by several keys, signing and root keys, and the key
// statements that root keys sign to trust or revoke signing keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tarv {

// An Ed25519 public key: its identity is these 32 bytes.
using PublicKey = std::array<unsigned char, 32>;

// A key as written everywhere (standard base64 of the 32 bytes), when it is one.
std::optional<PublicKey> parsePublicKey(std::string_view base64);

// One signature of a document's list: the key that made it and the signature, both in standard base64.
struct Signature {
  std::string Key;
  std::string Sig;

  bool operator==(const Signature&) const = default;
};

template <class V, class R>
requires SameRecord<R, Signature>
void jsonFields(R& s, V&& f) {
  f("key", s.Key);
  f("sig", s.Sig);
}

// A document's list of signatures. It reads leniently: an item that is not an object of two strings, or a list
// that is no list, leaves items that verify nothing instead of spoiling the document, since a good signature
// beside it is enough.
struct Signatures {
  std::vector<Signature> items;

  bool operator==(const Signatures&) const = default;
  std::unique_ptr<json::Sink> sink();
  void writeJSON(json::Writer& w) const { w.value(items); }
};

// The keys trusted to sign documents and the root keys trusted to sign key statements.
struct Keyring {
  std::vector<PublicKey> Signing;
  std::vector<PublicKey> Root;

  bool operator==(const Keyring&) const = default;
};

enum class KeyRole { signing, root };

// The one check of a signed document: true when one of its signatures (sig, tried with every trusted key of the
// role, or an item of sigs whose key is trusted) verifies over bytes with a key of ring of that role. Signatures
// by other keys and malformed ones are ignored. Fails with "у манифеста нет подписи" when no signature decodes at
// all, otherwise with "подпись манифеста не сходится — файл подменён или ключ не тот".
Result<> verifySignatures(std::string_view sig, const Signatures& sigs, std::string_view bytes, const Keyring& ring,
                          KeyRole role = KeyRole::signing);

// A key statement: signing keys to trust from now on and keys revoked, in base64. Versions grow from 1.
struct KeyStatement {
  int64_t Version = 0;
  std::vector<std::string> Sign;
  std::vector<std::string> Revoke;
};

template <class V, class R>
requires SameRecord<R, KeyStatement>
void jsonFields(R& s, V&& f) {
  f("version", s.Version);
  f("sign", s.Sign);
  f("revoke", s.Revoke);
}

// A key statement as signed: its JSON text and the signatures over that text. Reads leniently, as Signatures.
struct SignedStatement {
  std::string Statement;
  Signatures Sigs;

  bool operator==(const SignedStatement&) const = default;
  std::unique_ptr<json::Sink> sink();
  void writeJSON(json::Writer& w) const;
};

// The statement's text decoded and its keys checked: version 1 or more, every key a key.
Result<KeyStatement> parseStatement(std::string_view text);

// The trust of one run: the built-in keys, changed by the key statements accepted so far.
class KeyTrust {
 public:
  explicit KeyTrust(Keyring builtIn);
  // The built-in keys and the statements kept from earlier runs, each verified again as if it had just arrived,
  // in order; one that fails is dropped.
  KeyTrust(Keyring builtIn, std::span<const SignedStatement> kept);

  // Verifies a statement with the trusted root keys and applies it when its version is higher than every
  // accepted one's. False when it does not count (which is never fatal).
  bool accept(const SignedStatement& s);

  // The keys to check with: signing keys are the built-in signing and root keys and those the statements trust,
  // root keys the built-in ones, and every key that a statement revokes is neither.
  const Keyring& ring() const { return ring_; }
  // The statements accepted, in order.
  const std::vector<SignedStatement>& accepted() const { return accepted_; }
  int64_t version() const { return version_; }

 private:
  void settle();

  Keyring builtIn_;
  std::vector<PublicKey> trusted_, revoked_;
  std::vector<SignedStatement> accepted_;
  int64_t version_ = 0;
  Keyring ring_;
};

}  // namespace tarv
