// tarv-publish refresh, and the timestamp object that build and refresh write beside a channel's manifest.
#include "manifest/timestamp.h"

#include <optional>

#include "base/encoding.h"
#include "base/json.h"
#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "publish/publish.h"
#include "publish/store_lock.h"

namespace tarv::publish {

Result<> writeTimestamp(const Path& store, std::string_view channel, std::string_view platform, std::string_view body,
                        int64_t build, int64_t signedAt, int64_t validSeconds, std::span<const Ed25519KeyPair> keys) {
  const StoreTimestamp t{sha256Hex(body), build, formatUTC(signedAt), formatUTC(signedAt + validSeconds)};
  auto signedBody = signEnvelope(encodeJSON(t), keys);
  if (!signedBody) return fail(signedBody.error());
  // What the updater will do with it, before anyone can fetch it: every signature verifies.
  for (const Ed25519KeyPair& k : keys)
    if (auto check = verifyTimestamp(*signedBody, k.publicKey); !check)
      return fail(errorf("the timestamp object would be refused: %w", check.error()));
  const Path file = store / pathFromUTF8(timestampStorePath(channel, platform));
  // A later time than the object it replaces, so that a server's validators change with it.
  return writeFileAtomicLater(file, *signedBody);
}

Result<std::optional<int64_t>> timestampValidity(const Path& store, std::string_view channel,
                                                 std::string_view platform) {
  const Path file = store / pathFromUTF8(timestampStorePath(channel, platform));
  if (!statPath(file)) return std::optional<int64_t>();
  auto text = readFileText(file);
  if (!text) return fail(text.error());
  envelope env;
  StoreTimestamp t;
  if (auto st = decodeJSON(*text, env); !st) return fail(errorf("%s: %w", pathUTF8(file), st.error()));
  if (auto st = decodeJSON(env.Payload, t); !st) return fail(errorf("%s: %w", pathUTF8(file), st.error()));
  const auto signedAt = parseUTC(t.Signed), expires = parseUTC(t.Expires);
  if (!signedAt || !expires || *expires <= *signedAt)
    return fail(errorf("%s: its signed and expiry times are damaged", pathUTF8(file)));
  return std::optional<int64_t>(*expires - *signedAt);
}

int refreshCommand(const Options& opt) {
  std::string usageError;
  for (auto [name, value] : {std::pair{"store", &opt.store}, {"channel", &opt.channel}})
    if (value->empty()) usageError += format("--%s is required\n", name);
  if (opt.keys.empty()) usageError += "--key is required\n";
  if (opt.validDays == 0) usageError += "--valid-days is required\n";
  if (!opt.positional.empty()) usageError += format("unexpected argument %q\n", opt.positional[0]);
  if (!opt.channel.empty() && !safeStoreName(opt.channel))
    usageError += format("--channel %q: use letters, digits, '-', '_' and '.'\n", opt.channel);
  if (!safeStoreName(opt.platform))
    usageError += format("--platform %q: use letters, digits, '-', '_' and '.'\n", opt.platform);
  if (!usageError.empty()) {
    say(usageError +
        "usage: tarv-publish refresh --store DIR --channel C --key KEYFILE [--key KEYFILE2] --valid-days N "
        "[--platform win]");
    return kExitUsage;
  }
  auto run = [&]() -> Result<> {
    std::vector<Ed25519KeyPair> keys;
    Keyring ring;
    for (const std::string& file : opt.keys) {
      auto key = loadKey(pathFromUTF8(file));
      if (!key) return fail(key.error());
      ring.Signing.push_back(key->publicKey);
      keys.push_back(std::move(*key));
    }
    const Path store = pathFromUTF8(opt.store);
    const Path manifestFile = store / pathFromUTF8(manifestStorePath(opt.channel, opt.platform));
    if (!statPath(manifestFile))
      return fail(errorf("%s: no manifest is published on %s/%s", pathUTF8(manifestFile), opt.channel, opt.platform));
    // Held to the end: a build meanwhile would publish a manifest that this timestamp does not name.
    auto lock = StoreLock::take(store);
    if (!lock) return fail(lock.error());
    auto body = readFileText(manifestFile);
    if (!body) return fail(body.error());
    // The timestamp vouches for the manifest to the updaters that verify both with the keys they hold.
    auto verified = verifyWithKeys(*body, ring, pathUTF8(manifestFile));
    if (!verified) return fail(errorf("%v; nothing was changed", verified.error()));
    if (!verified->valid)
      return fail(errorf("%s: %v; nothing was changed", pathUTF8(manifestFile), verified->valid.error()));
    const int64_t now = nowNs() / 1'000'000'000, valid = opt.validDays * 86400;
    if (auto st = writeTimestamp(store, opt.channel, opt.platform, *body, verified->manifest.Build, now, valid, keys);
        !st)
      return st;
    say(format("refreshed %s: build %d current until %s", timestampStorePath(opt.channel, opt.platform),
               verified->manifest.Build, formatUTC(now + valid)));
    return {};
  };
  if (auto st = run(); !st) {
    say("tarv-publish: " + st.error().message());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace tarv::publish
