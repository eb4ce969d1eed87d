// Several signing keys, root keys and key statements: which envelopes a keyring accepts, and the statements kept in
// the state directory.
#include "manifest/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

constexpr std::string_view kNoSig = "у манифеста нет подписи";
constexpr std::string_view kBadSig = "подпись манифеста не сходится — файл подменён или ключ не тот";

// A key pair of its own for each role in the tables, the same in every run.
Ed25519KeyPair keyOf(unsigned char n) {
  std::vector<unsigned char> seed(32, n);
  auto k = ed25519FromSeed(seed);
  if (!k) throw std::runtime_error("test key: " + k.error().message());
  return *k;
}

struct roles {
  Ed25519KeyPair trusted = keyOf(1), second = keyOf(2), unknown = keyOf(3), revoked = keyOf(4), root = keyOf(5),
                 fresh = keyOf(6);
};
const roles& keys() {
  static const roles r;
  return r;
}

std::string b64(const Ed25519KeyPair& k) { return encodeBase64(k.publicKey); }

std::string sigOf(const Ed25519KeyPair& k, std::string_view bytes) {
  auto sig = ed25519Sign(k, bytes);
  EXPECT_TRUE(sig);
  return encodeBase64(*sig);
}

Signatures signedBy(std::string_view bytes, std::initializer_list<const Ed25519KeyPair*> keys) {
  Signatures out;
  for (const Ed25519KeyPair* k : keys) out.items.push_back({b64(*k), sigOf(*k, bytes)});
  return out;
}

SignedStatement statementBy(const KeyStatement& s, std::initializer_list<const Ed25519KeyPair*> keys) {
  SignedStatement out;
  out.Statement = encodeJSON(s);
  out.Sigs = signedBy(out.Statement, keys);
  return out;
}

// Built in: keys().trusted and keys().revoked sign, keys().root is the root key; a kept statement of keys().root
// revokes keys().revoked.
Keyring builtIn() { return Keyring{{keys().trusted.publicKey, keys().revoked.publicKey}, {keys().root.publicKey}}; }
SignedStatement revokesRevoked() { return statementBy({1, {}, {b64(keys().revoked)}}, {&keys().root}); }
KeyTrust keptTrust() {
  const SignedStatement kept[] = {revokesRevoked()};
  return KeyTrust(builtIn(), kept);
}

std::string payloadOf(int64_t build) {
  Manifest m = test::manifestOf({{"Data/a.txt", "a"}});
  m.Build = build;
  return encodeJSON(m);
}

TEST(KeyEnvelope, WhichSignaturesAndStatementsCount) {
  const std::string payload = payloadOf(5);
  struct Case {
    const char* name;
    std::function<envelope()> make;
    std::string_view error;  // empty: accepted
    bool statementKept = false;
  } cases[] = {
      {"sig by a trusted key",
       [&] {
         return envelope{payload, sigOf(keys().trusted, payload)};
       },
       ""},
      {"sig by an unknown key",
       [&] {
         return envelope{payload, sigOf(keys().unknown, payload)};
       },
       kBadSig},
      {"sigs by an unknown key and a trusted one, sig by the unknown one",
       [&] {
         return envelope{payload, sigOf(keys().unknown, payload),
                         signedBy(payload, {&keys().unknown, &keys().trusted})};
       },
       ""},
      {"a revoked key beside a good one",
       [&] {
         return envelope{payload, sigOf(keys().revoked, payload),
                         signedBy(payload, {&keys().revoked, &keys().trusted})};
       },
       ""},
      {"a revoked key alone, in sig and in sigs",
       [&] {
         return envelope{payload, sigOf(keys().revoked, payload), signedBy(payload, {&keys().revoked})};
       },
       kBadSig},
      {"sigs naming a trusted key over a signature by another",
       [&] {
         Signatures lying = signedBy(payload, {&keys().unknown});
         lying.items[0].Key = b64(keys().trusted);
         return envelope{payload, "", lying};
       },
       kBadSig},
      {"no signature that decodes anywhere",
       [&] {
         return envelope{payload, "", Signatures{{{b64(keys().trusted), "!!"}, {"", ""}}}};
       },
       kNoSig},
      {"a statement signed by a signing key that is no root key, the manifest only by the key it trusts",
       [&] {
         return envelope{payload, "", signedBy(payload, {&keys().fresh}),
                         statementBy({2, {b64(keys().fresh)}, {}}, {&keys().trusted})};
       },
       kBadSig},
      {"a statement signed by the root key, the manifest only by the key it trusts",
       [&] {
         return envelope{payload, "", signedBy(payload, {&keys().fresh}),
                         statementBy({2, {b64(keys().fresh)}, {}}, {&keys().unknown, &keys().root})};
       },
       "", true},
      {"a root statement no newer than the kept one",
       [&] {
         return envelope{payload, "", signedBy(payload, {&keys().fresh}),
                         statementBy({1, {b64(keys().fresh)}, {}}, {&keys().root})};
       },
       kBadSig},
      {"a root statement that revokes the key of sig, beside a good one",
       [&] {
         return envelope{payload, sigOf(keys().trusted, payload), signedBy(payload, {&keys().trusted, &keys().second}),
                         statementBy({2, {b64(keys().second)}, {b64(keys().trusted)}}, {&keys().root})};
       },
       "", true},
      {"a root statement that revokes the only signing key",
       [&] {
         return envelope{
             payload, sigOf(keys().trusted, payload), {}, statementBy({2, {}, {b64(keys().trusted)}}, {&keys().root})};
       },
       kBadSig},
      {"a statement whose text was changed after signing",
       [&] {
         SignedStatement s = statementBy({2, {b64(keys().fresh)}, {}}, {&keys().root});
         s.Statement = encodeJSON(KeyStatement{3, {b64(keys().fresh)}, {}});
         return envelope{payload, "", signedBy(payload, {&keys().fresh}), s};
       },
       kBadSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = encodeJSON(c.make());
    auto r = verifyEnvelope(body, keptTrust());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->valid);
    EXPECT_EQ(r->manifest.Build, 5);
    EXPECT_EQ(r->statement.has_value(), c.statementKept);
    // Only the statement that counted comes back, exactly as signed.
    if (c.statementKept) {
      EXPECT_EQ(encodeJSON(*r->statement), encodeJSON(c.make().Keys));
    }
  }
}

// Items of sigs that are no signatures at all, beside a good one, are ignored; an envelope without any good one
// says which message applies, as one with sig alone always has.
TEST(KeyEnvelope, MalformedSigsItemsAreIgnored) {
  const std::string payload = payloadOf(5);
  const std::string good =
      R"({"key":")" + b64(keys().trusted) + R"(","sig":")" + sigOf(keys().trusted, payload) + R"("})";
  struct Case {
    const char* name;
    std::string sigs, keys;
    std::string_view error;
  } cases[] = {
      {"items of every other type", R"([5,"x",null,true,[1],{"key":7,"sig":{}},)" + good + "]", "null", ""},
      {"member names in another letter case, as every member of the system's JSON",
       R"([{"KEY":")" + b64(keys().trusted) + R"(","Sig":")" + sigOf(keys().trusted, payload) + R"("}])", "null", ""},
      {"sigs a string", R"("x")", "null", kNoSig},
      {"sigs an object", R"({"key":"a"})", R"({"statement":5})", kNoSig},
      {"keys of another type beside a good one", "[" + good + "]", R"([1,2])", ""},
      {"keys with a statement that is no JSON", "[" + good + "]", R"({"statement":"{","sigs":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = encodeJSON(envelope{payload, ""});
    body.pop_back();
    body += R"(,"sigs":)" + c.sigs + R"(,"keys":)" + c.keys + "}";
    auto r = verifyEnvelope(body, keptTrust());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->statement);
    }
  }
}

// What the trust of a run is made of: the built-in lists, changed by the statements in order.
TEST(KeyTrustOfARun, StatementsTrustAndRevokeInOrder) {
  const SignedStatement trustsNew = statementBy({2, {b64(keys().fresh)}, {}}, {&keys().root});
  const SignedStatement revokesTrusted = statementBy({3, {}, {b64(keys().trusted)}}, {&keys().root});
  const SignedStatement revokesRoot = statementBy({4, {}, {b64(keys().root)}}, {&keys().root});
  const SignedStatement afterRoot = statementBy({5, {b64(keys().unknown)}, {}}, {&keys().root});
  const SignedStatement retrustsRevoked = statementBy({6, {b64(keys().revoked)}, {}}, {&keys().root});
  auto keysOf = [](const std::vector<PublicKey>& keys) {
    std::vector<std::string> out;
    for (const PublicKey& k : keys) out.push_back(encodeBase64(k));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<SignedStatement> kept;
    std::vector<std::string> signing, root;
    int64_t version;
  } cases[] = {
      {"none", {}, {b64(keys().trusted), b64(keys().revoked), b64(keys().root)}, {b64(keys().root)}, 0},
      {"one revoking a built-in key",
       {revokesRevoked()},
       {b64(keys().trusted), b64(keys().root)},
       {b64(keys().root)},
       1},
      {"then one trusting a new key",
       {revokesRevoked(), trustsNew},
       {b64(keys().trusted), b64(keys().root), b64(keys().fresh)},
       {b64(keys().root)},
       2},
      {"then one revoking the first built-in key",
       {revokesRevoked(), trustsNew, revokesTrusted},
       {b64(keys().root), b64(keys().fresh)},
       {b64(keys().root)},
       3},
      {"the same out of order: an older version after a newer is dropped",
       {trustsNew, revokesRevoked()},
       {b64(keys().trusted), b64(keys().revoked), b64(keys().root), b64(keys().fresh)},
       {b64(keys().root)},
       2},
      {"the root key revoked: later statements by it are dropped",
       {trustsNew, revokesRoot, afterRoot},
       {b64(keys().trusted), b64(keys().revoked), b64(keys().fresh)},
       {},
       4},
      {"a revoked key trusted again by a later statement stays revoked",
       {revokesRevoked(), retrustsRevoked},
       {b64(keys().trusted), b64(keys().root)},
       {b64(keys().root)},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyTrust t(builtIn(), c.kept);
    EXPECT_EQ(keysOf(t.ring().Signing), c.signing);
    EXPECT_EQ(keysOf(t.ring().Root), c.root);
    EXPECT_EQ(t.version(), c.version);
  }
}

// The record of accepted statements in the state directory: verified again at every run, and the built-in lists
// when it is missing or damaged.
TEST(KeyRecord, DamagedOrRemovedFallsBackToTheBuiltInKeys) {
  const SignedStatement trustsNew = statementBy({2, {b64(keys().fresh)}, {}}, {&keys().root});
  const std::string good = encodeJSON(std::vector<SignedStatement>{revokesRevoked(), trustsNew});
  std::string forged = good;
  forged.replace(forged.find(R"(\"version\":2)"), 13, R"(\"version\":7)");
  const SignedStatement byAnother = statementBy({2, {b64(keys().fresh)}, {}}, {&keys().trusted});
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no file
    bool newTrusted, revokedTrusted;
  } cases[] = {
      {"as written", good, true, false},
      {"removed", std::nullopt, false, true},
      {"cut short", good.substr(0, good.size() / 2), false, true},
      {"not a list", R"({"statement":"x"})", false, true},
      {"a statement changed after signing", forged, false, false},
      {"a statement signed by a signing key", encodeJSON(std::vector<SignedStatement>{revokesRevoked(), byAnother}),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    Updater u;
    u.Root = root.path();
    u.Keys = builtIn();
    if (c.record) root.write(std::string(stateDir::kDir) + "/" + std::string(stateDir::kKeys), *c.record);
    const KeyTrust t = u.trust();
    const std::string payload = payloadOf(3);
    auto byNew = verifyEnvelope(encodeJSON(envelope{payload, sigOf(keys().fresh, payload)}), t);
    auto byRevoked = verifyEnvelope(encodeJSON(envelope{payload, sigOf(keys().revoked, payload)}), t);
    auto byTrusted = verifyEnvelope(encodeJSON(envelope{payload, sigOf(keys().trusted, payload)}), t);
    EXPECT_EQ(bool(byNew), c.newTrusted);
    EXPECT_EQ(bool(byRevoked), c.revokedTrusted);
    EXPECT_TRUE(byTrusted);
  }
}

// Key, the one built-in key of updaters and tests from before key lists, joins the built-in signing keys.
TEST(KeyRecord, TheSingleKeyIsABuiltInSigningKey) {
  test::TempDir root;
  Updater u;
  u.Root = root.path();
  u.Key.assign(keys().second.publicKey.begin(), keys().second.publicKey.end());
  u.Keys = builtIn();
  const std::string payload = payloadOf(3);
  EXPECT_TRUE(verifyEnvelope(encodeJSON(envelope{payload, sigOf(keys().second, payload)}), u.trust()));
  EXPECT_TRUE(verifyEnvelope(encodeJSON(envelope{payload, sigOf(keys().trusted, payload)}), u.trust()));
  // Revoked by a kept statement, it is trusted no more.
  root.write(std::string(stateDir::kDir) + "/" + std::string(stateDir::kKeys),
             encodeJSON(std::vector<SignedStatement>{statementBy({1, {}, {b64(keys().second)}}, {&keys().root})}));
  EXPECT_FALSE(verifyEnvelope(encodeJSON(envelope{payload, sigOf(keys().second, payload)}), u.trust()));
}

}  // namespace
}  // namespace tarv
