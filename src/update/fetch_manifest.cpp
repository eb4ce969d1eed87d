// Fetching the channel's signed manifest from the update store.
#include "update/updater.h"

namespace tarv {

namespace {

// A manifest larger than this is cut off here and then fails to parse.
constexpr size_t kManifestLimit = size_t(64) << 20;

}  // namespace

Result<Manifest> Updater::fetchManifest(const Context& ctx) const {
  std::string url = manifestURL(Server, Channel, Platform);
  if (!Client) return fail(errorf("%w: %v", errOffline, Error("no HTTP client")));
  HttpRequest req{url, {{"Cache-Control", "no-cache"}}};
  auto resp = Client->get(ctx, req);
  // Whatever kept the response from arriving (cancellation included) counts as being offline.
  if (!resp) return fail(errorf("%w: %v", errOffline, resp.error()));
  if (resp->status != 200) return fail(errorf("%w: %s ответил %s", errOffline, url, resp->statusLine));
  if (!resp->body) return fail(errorf("%w: %v", errOffline, Error("response without a body")));

  std::string body;
  // Address space only: pages are touched as bytes arrive, and the text is never moved while it grows.
  body.reserve(kManifestLimit);
  auto append = [&](std::span<const char> chunk) {
    body.append(chunk.data(), chunk.size());
    return Result<>{};
  };
  if (auto n = copy(*resp->body, append, scratchBuffer(), int64_t(kManifestLimit)); !n)
    return fail(errorf("%w: %v", errOffline, n.error()));
  resp->body.reset();

  auto verified = verifyEnvelope(body, Key);
  if (!verified) return fail(verified.error());
  if (!verified->valid) return fail(verified->valid.error());
  Manifest& m = verified->manifest;
  if (m.Channel != Channel || m.Platform != Platform)
    return fail(errorf("манифест для %s/%s, а нужен %s/%s", m.Channel, m.Platform, Channel, Platform));
  return std::move(m);
}

}  // namespace tarv
