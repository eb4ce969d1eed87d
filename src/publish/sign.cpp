// Signing with several keys, the public keys given on the command line, and tarv-publish statement.
#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "publish/publish.h"

namespace tarv::publish {

// Signs bytes with several private keys, turns public keys given as text into a keyring, and
// verifies envelopes against that ring. The statement command checks its whole command line first,
// then loads the root keys, signs the encoded statement through the same signing helper the header
// declares, and writes the result. Signing stops at the first key that fails and returns no
// partial set.
Result<Signatures> signAll(std::span<const Ed25519KeyPair> keys, std::string_view bytes) {
  Signatures out;
  for (const Ed25519KeyPair& k : keys) {
    auto sig = ed25519Sign(k, bytes);
    if (!sig) return fail(sig.error());
    out.items.push_back({encodeBase64(k.publicKey), encodeBase64(*sig)});
  }
  return out;
}

// A bad key is skipped so that the rest are still checked, which can leave the ring short or
// empty: callers must look at usageError before they use it.
Keyring givenKeys(const std::vector<std::string>& pubkeys, std::string& usageError) {
  Keyring ring;
  for (const std::string& text : pubkeys) {
    auto k = parsePublicKey(text);
    if (!k) {
      usageError += "--pubkey must be 32 bytes in standard base64 (44 characters)\n";
      continue;
    }
    ring.Signing.push_back(*k);
  }
  return ring;
}

std::string keyList(std::span<const PublicKey> keys) {
  std::string out;
  for (const PublicKey& k : keys) out += (out.empty() ? "" : ", ") + encodeBase64(k);
  return out;
}

// Success here means the envelope was accepted under the ring; the result's own `valid` can still
// hold an error, which prune tests separately.
Result<VerifiedManifest> verifyWithKeys(std::string_view body, const Keyring& ring, std::string_view what) {
  auto v = verifyEnvelope(body, KeyTrust(ring));
  if (v) return v;
  envelope env;
  // A body that does not even decode keeps its original error, so a damaged file is not blamed on
  // the choice of keys.
  if (!decodeJSON(body, env)) return v;
  return fail(errorf("%s verifies with none of the given keys (%s): %w", what, keyList(ring.Signing), v.error()));
}

int statementCommand(const Options& opt) {
  std::string usageError;
  if (opt.rootKeys.empty()) usageError += "--root-key is required\n";
  if (opt.version == 0) usageError += "--version is required\n";
  if (opt.out.empty()) usageError += "--out is required\n";
  if (opt.trust.empty() && opt.revoke.empty()) usageError += "--trust or --revoke is required\n";
  if (!opt.positional.empty()) usageError += format("unexpected argument %q\n", opt.positional[0]);
  for (const auto& [flag, list] : {std::pair{"trust", &opt.trust}, {"revoke", &opt.revoke}})
    for (const std::string& k : *list)
      if (!parsePublicKey(k)) usageError += format("--%s %q is not a public key (44 characters of base64)\n", flag, k);
  // With --trust A, --trust B and --revoke B, both lists pass the format check above, and B is
  // reported here.
  for (const std::string& k : opt.trust)
    if (std::ranges::find(opt.revoke, k) != opt.revoke.end())
      usageError += format("%s is both trusted and revoked\n", k);
  if (!usageError.empty()) {
    say(usageError +
        "usage: tarv-publish statement --root-key KEYFILE [--root-key KEYFILE2] --version N [--trust PUBLIC_KEY] "
        "[--revoke PUBLIC_KEY] --out FILE");
    return kExitUsage;
  }
  std::vector<Ed25519KeyPair> roots;
  for (const std::string& file : opt.rootKeys) {
    auto k = loadKey(pathFromUTF8(file));
    if (!k) {
      say("tarv-publish: " + k.error().message());
      return kExitFailed;
    }
    roots.push_back(*k);
  }
  SignedStatement s;
  // The signatures cover this exact string, which is stored as it stands: encoding it again or
  // changing it after signAll would invalidate them.
  s.Statement = encodeJSON(KeyStatement{opt.version, opt.trust, opt.revoke});
  auto sigs = signAll(roots, s.Statement);
  if (!sigs) {
    say("tarv-publish: " + sigs.error().message());
    return kExitFailed;
  }
  s.Sigs = std::move(*sigs);
  // Reached only once every root key has loaded and signed, so an earlier failure leaves the
  // output file untouched. The added newline lies outside the signed text.
  if (auto st = writeFileAtomic(pathFromUTF8(opt.out), encodeJSON(s) + "\n"); !st) {
    say("tarv-publish: " + st.error().message());
    return kExitFailed;
  }
  std::vector<PublicKey> signers;
  for (const Ed25519KeyPair& k : roots) signers.push_back(k.publicKey);
  say(format("key statement version %d written to %s, signed by %s: give it to build with --statement", opt.version,
             opt.out, keyList(signers)));
  return kExitOk;
}

}  // namespace tarv::publish
