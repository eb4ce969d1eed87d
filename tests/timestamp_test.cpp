// Signed times and expiry: the UTC form, the timestamp object's checks, and "now" against a clock that lies.
#include "manifest/timestamp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/encoding.h"
#include "manifest/keys.h"
#include "support/release_fixture.h"
#include "update/updater.h"

namespace tarv {
namespace {

// Checks signed times from the bottom up: the text form of a time, the judgement of freshness from
// plain numbers, then the timestamp object and the manifest members that carry such times. The
// freshness cases pass the clock in as a value, so nothing here depends on the real time. The
// signed objects come from the release fixture and are verified against its public key, with other
// keys made from constant seeds where a signature must not match.
TEST(UTCTime, ExactlyOneFormRoundTrips) {
  EXPECT_EQ(parseUTC("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parseUTC("2026-12-18T22:00:00Z"), 1797631200);
  // The last second of a leap day: one second more, 1835481600, is midnight on 1 March.
  EXPECT_EQ(parseUTC("2028-02-29T23:59:59Z"), 1835481599);
  // The last value is above 2147483647, so a time squeezed through a signed 32-bit integer would
  // not come back.
  for (int64_t t : {int64_t(0), int64_t(1797631200), int64_t(1835481599), int64_t(4102444800)})
    EXPECT_EQ(parseUTC(formatUTC(t)), t) << formatUTC(t);
  EXPECT_EQ(formatUTC(1797631200), "2026-12-18T22:00:00Z");
  // Near misses of the one accepted form: no zone, a blank for T, an offset, a fraction, lowercase
  // letters, and fields out of range. 2027 is no leap year, and second 60 is refused even though
  // leap seconds exist.
  for (const char* bad :
       {"", "2026-12-18T22:00:00", "2026-12-18 22:00:00Z", "2026-12-18T22:00:00+00:00", "2026-12-18T22:00:00.5Z",
        "2026-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "2026-12-18T24:00:00Z", "2026-12-18T22:60:00Z",
        "2026-12-18T22:00:60Z", "2026-12-1xT22:00:00Z", "2026-12-18t22:00:00z"})
    EXPECT_FALSE(parseUTC(bad)) << bad;
}

constexpr int64_t kHour = 3600, kDay = 24 * kHour;
constexpr int64_t kT = 1797631200;  // 2026-12-18T22:00:00Z

// "now" is the later of the clock and every signed time seen, a signed time counting at most the allowance past the
// clock; a build past its expiry is out of date.
TEST(Freshness, ClockSignedTimesAndExpiry) {
  // Here seen is the latest signed time remembered from before, and wantSeen is what should be
  // remembered afterwards. The allowance caps only the newly signed time: with the clock 30 days
  // behind a remembered kT, now is still the full kT, which is past an expiry of kT - 20 days.
  struct Case {
    const char* name;
    int64_t clock, seen;
    std::optional<int64_t> signedAt, expires;
    int64_t wantSeen, wantNow;
    bool expired;
  } cases[] = {
      {"no expiry at all", kT, 0, std::nullopt, std::nullopt, 0, kT, false},
      {"before the expiry", kT, 0, kT - kDay, kT + kDay, kT - kDay, kT, false},
      {"at the expiry", kT, 0, kT - kDay, kT, kT - kDay, kT, false},
      {"after the expiry", kT + 1, 0, kT - kDay, kT, kT - kDay, kT + 1, true},
      {"signed ahead of the clock, inside the allowance", kT, 0, kT + 5 * kHour, kT + 5 * kHour + kDay, kT + 5 * kHour,
       kT + 5 * kHour, false},
      {"signed far ahead: it counts only the allowance", kT, 0, kT + 30 * kDay, kT + 31 * kDay,
       kT + kClockAllowanceSeconds, kT + kClockAllowanceSeconds, false},
      {"a later build after one signed far ahead: not expired by it", kT, kT + kClockAllowanceSeconds, kT,
       kT + 7 * kDay, kT + kClockAllowanceSeconds, kT + kClockAllowanceSeconds, false},
      {"the allowance does not stretch an expiry", kT, 0, kT - 2 * kHour, kT - kHour, kT - 2 * kHour, kT, true},
      {"clock set back: the time seen before still counts", kT - 30 * kDay, kT, kT - 40 * kDay, kT - 20 * kDay, kT, kT,
       true},
      {"clock set back, seen before the expiry", kT - 30 * kDay, kT - 25 * kDay, kT - 40 * kDay, kT - 20 * kDay,
       kT - 25 * kDay, kT - 25 * kDay, false},
      {"an older signed time never lowers the one seen", kT, kT, kT - kDay, kT + kDay, kT, kT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const freshness f = judgeFreshness(c.clock, c.seen, c.signedAt, c.expires);
    // The clock never enters the remembered time: in the first case it stays 0 while now is kT.
    EXPECT_EQ(f.seen, c.wantSeen);
    EXPECT_EQ(f.now, c.wantNow);
    // Expiry is strict: with expires at kT, a clock of kT is still in date and kT + 1 is not.
    EXPECT_EQ(f.expired, c.expired);
  }
}

TEST(TimestampObject, VerifiedOnlyWhenSignedAndWellFormed) {
  const std::string manifest = test::signedEnvelope(test::manifestOf({{"a.txt", "a"}}));
  const std::string signedAt = "2026-12-18T22:00:00Z", expires = "2026-12-25T22:00:00Z";
  // A valid key pair that the verifier is not told about, so its signatures are sound but not
  // accepted.
  auto other = ed25519FromSeed(std::vector<unsigned char>(32, 9));
  ASSERT_TRUE(other);
  std::string tampered = test::signedTimestamp(manifest, 3, signedAt, expires);
  // The payload is JSON held in a JSON string, so its quotes appear escaped. The pattern is 11
  // characters long and its replacement is too; only the digit changes, the envelope still parses,
  // and the signature is what fails.
  tampered.replace(tampered.find("\\\"build\\\":3"), 11, "\\\"build\\\":4");
  // Expected for records whose signature holds but whose members break a rule: build 0, a time in
  // another form, or an expiry before the signing.
  const char kDamaged[] = "метка времени склада обновлений испорчена";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: verified
  } cases[] = {
      {"good", test::signedTimestamp(manifest, 3, signedAt, expires), ""},
      {"signed with another key", test::signedTimestamp(manifest, 3, signedAt, expires, *other),
       "метка времени склада обновлений не годится: подпись манифеста не сходится — файл подменён или ключ не тот"},
      {"changed after signing", tampered,
       "метка времени склада обновлений не годится: подпись манифеста не сходится — файл подменён или ключ не тот"},
      {"no signature", R"({"payload":"{}"})", "метка времени склада обновлений не годится: у манифеста нет подписи"},
      {"not JSON", "<html>", "метку времени склада обновлений не разобрать: "},
      {"no build", test::signedTimestamp(manifest, 0, signedAt, expires), kDamaged},
      {"time in another form", test::signedTimestamp(manifest, 3, "2026-12-18 22:00", expires), kDamaged},
      {"expiry before the signed time", test::signedTimestamp(manifest, 3, expires, signedAt), kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = verifyTimestamp(c.body, test::fixturePublicKey());
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().message();
      // The digest must match the envelope text as served, not the payload inside it.
      EXPECT_EQ(t->SHA256, test::sha256Of(manifest));
      EXPECT_EQ(t->Build, 3);
      EXPECT_EQ(t->Signed, signedAt);
      EXPECT_EQ(t->Expires, expires);
    } else {
      ASSERT_FALSE(t);
      // Only the start is compared, because the message for a body that is not JSON goes on with
      // details after its colon.
      EXPECT_TRUE(t.error().message().starts_with(c.error)) << t.error().message();
    }
  }
  // A damaged digest is damage too.
  envelope env;
  // Unpacks both layers, envelope and then record, so that one member can be spoiled and the rest
  // kept.
  ASSERT_TRUE(decodeJSON(test::signedTimestamp(manifest, 3, signedAt, expires), env));
  StoreTimestamp rec;
  ASSERT_TRUE(decodeJSON(env.Payload, rec));
  // Leaves 63 of the 64 hex digits. The record is signed again below, so the signature holds and
  // only the digest's form can be refused.
  rec.SHA256.pop_back();
  env.Payload = encodeJSON(rec);
  env.Sig = encodeBase64(*ed25519Sign(test::fixtureKey(), env.Payload));
  auto t = verifyTimestamp(encodeJSON(env), test::fixturePublicKey());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), kDamaged);

  // Signed as a key rotation signs it: sig by the old key, sigs by both. A keyring that trusts only the new key
  // takes it from its sigs; one that trusts neither does not.
  rec.SHA256 = test::sha256Of(manifest);
  // The payload has to be encoded with the restored digest before any of the signatures below are
  // made over it.
  env.Payload = encodeJSON(rec);
  env.Sig = encodeBase64(*ed25519Sign(test::fixtureKey(), env.Payload));
  // The cast gives both pointers the same const type, which the braced list needs for its element
  // type to be deduced. Each item pairs a public key with that key's signature.
  for (const Ed25519KeyPair* k : {&test::fixtureKey(), static_cast<const Ed25519KeyPair*>(&*other)})
    env.Sigs.items.push_back({encodeBase64(k->publicKey), encodeBase64(*ed25519Sign(*k, env.Payload))});
  Keyring newOnly, neither;
  // The single sig is by the fixture key, which this keyring lacks, so success can come only from
  // the list of signatures.
  newOnly.Signing.push_back(other->publicKey);
  // A third key that signed nothing here, so neither sig nor sigs can satisfy this keyring.
  neither.Signing.push_back(ed25519FromSeed(std::vector<unsigned char>(32, 7))->publicKey);
  EXPECT_TRUE(verifyTimestamp(encodeJSON(env), newOnly));
  EXPECT_FALSE(verifyTimestamp(encodeJSON(env), neither));
}

// The signed members come after every member of today, and only when set, so a manifest without an expiry is
// written as before; a signed time in another form makes the manifest damaged.
TEST(ManifestSignedTime, MembersAndRule) {
  test::BuildOptions opt;
  const Manifest plain = test::manifestOf({{"a.txt", "a"}}, opt);
  // The closing characters are those of the last file entry, the file list and the manifest, so a
  // member written after the list would show up here.
  EXPECT_TRUE(encodeJSON(plain).ends_with("}]}")) << encodeJSON(plain);
  opt.signedAt = "2026-12-18T22:00:00Z";
  opt.expires = "2026-12-25T22:00:00Z";
  opt.timestamp = true;
  const Manifest timed = test::manifestOf({{"a.txt", "a"}}, opt);
  const std::string text = encodeJSON(timed);
  // Pins the order of the members as well as their values, since the signature is made over this
  // exact text.
  EXPECT_TRUE(
      text.ends_with(R"(}],"signed":"2026-12-18T22:00:00Z","expires":"2026-12-25T22:00:00Z","timestamp":true})"))
      << text;
  Manifest back;
  ASSERT_TRUE(decodeJSON(text, back));
  EXPECT_EQ(back.Signed, opt.signedAt);
  EXPECT_EQ(back.Expires, opt.expires);
  EXPECT_TRUE(back.Timestamp);
  // Shows that the manifest is valid before it is spoiled, so the failures below come from the
  // changed member alone.
  EXPECT_TRUE(validate(back));
  for (const char* bad : {"2026-12-18", "soon"}) {
    SCOPED_TRACE(bad);
    Manifest m = back;
    // Only the expiry is changed, and the signed time stays good: a date without a time of day is
    // refused just like a plain word.
    m.Expires = bad;
    auto st = validate(m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "время подписи в манифесте испорчено");
  }
}

}  // namespace
}  // namespace tarv
