// The store's timestamp object of a channel and platform, and the UTC times that it and the manifest carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tarv {

// The most bytes a timestamp object may take: it holds one digest and two times.
inline constexpr int64_t kTimestampLimit = int64_t(64) << 10;

// The payload of a timestamp object: the SHA-256 of the manifest's envelope exactly as the store serves it, that
// manifest's build, and when the record was signed and until when it vouches that the manifest is current. It is
// re-signed to move the expiry without changing the manifest's bytes, which a big manifest would cost every player.
struct StoreTimestamp {
  std::string SHA256;
  int64_t Build = 0;
  std::string Signed;
  std::string Expires;
};

template <class V, class R>
requires SameRecord<R, StoreTimestamp>
void jsonFields(R& t, V&& f) {
  f("sha", t.SHA256);
  f("build", t.Build);
  f("signed", t.Signed);
  f("expires", t.Expires);
}

// Seconds since the Unix epoch of a UTC time written "2026-12-18T22:00:00Z", exactly that form.
std::optional<int64_t> parseUTC(std::string_view text);
// The same time written in that form.
std::string formatUTC(int64_t seconds);

struct Keyring;

// The timestamp object's record, when its envelope is signed by a signing key of ring (its sig, or an item of its
// sigs) and the record is well-formed.
Result<StoreTimestamp> verifyTimestamp(std::string_view body, const Keyring& ring);
// The same with one trusted signing key.
Result<StoreTimestamp> verifyTimestamp(std::string_view body, std::span<const unsigned char> key);

}  // namespace tarv
