// Reading and checking the store's timestamp object; the UTC time form it shares with the manifest.
#include "manifest/timestamp.h"

#include <chrono>
#include <cstdio>

#include "base/encoding.h"
#include "manifest/keys.h"
#include "manifest/manifest.h"

namespace tarv {

namespace {

// The digits of text[at, at + n) as a number, or -1 when any of them is not a digit.
int digits(std::string_view text, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> parseUTC(std::string_view t) {
  using namespace std::chrono;
  // 2026-12-18T22:00:00Z
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2), h = digits(t, 11, 2), mi = digits(t, 14, 2),
            s = digits(t, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return int64_t(sys_days(ymd).time_since_epoch() / seconds(1)) + h * 3600 + mi * 60 + s;
}

std::string formatUTC(int64_t secs) {
  using namespace std::chrono;
  const sys_seconds at{seconds(secs)};
  const auto day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss hms(at - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

Result<StoreTimestamp> verifyTimestamp(std::string_view body, const Keyring& ring) {
  envelope env;
  if (auto st = decodeJSON(body, env); !st)
    return fail(errorf("метку времени склада обновлений не разобрать: %w", st.error()));
  if (auto st = verifySignatures(env.Sig, env.Sigs, env.Payload, ring); !st)
    return fail(errorf("метка времени склада обновлений не годится: %w", st.error()));
  StoreTimestamp t;
  if (auto st = decodeJSON(env.Payload, t); !st)
    return fail(errorf("метку времени склада обновлений не разобрать: %w", st.error()));
  const auto signedAt = parseUTC(t.Signed), expires = parseUTC(t.Expires);
  if (!isSHA256Hex(t.SHA256) || t.Build < 1 || !signedAt || !expires || *expires < *signedAt)
    return fail(Error("метка времени склада обновлений испорчена"));
  return t;
}

Result<StoreTimestamp> verifyTimestamp(std::string_view body, std::span<const unsigned char> key) {
  Keyring ring;
  if (key.size() == 32) std::copy(key.begin(), key.end(), ring.Signing.emplace_back().begin());
  return verifyTimestamp(body, ring);
}

}  // namespace tarv
