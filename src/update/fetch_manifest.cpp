// Fetching the channel's signed manifest from the update store, conditionally when a verified copy is kept.
#include <optional>

#include "base/json.h"
#include "manifest/store_layout.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

namespace {

// The first line of the stored envelope file.
struct envelopeHead {
  std::string URL;
  std::string ETag;
  std::string LastModified;
  int64_t Size = -1;
};

template <class V, class R>
requires SameRecord<R, envelopeHead>
void jsonFields(R& h, V&& f) {
  f("url", h.URL);
  f("etag", h.ETag);
  f("lastModified", h.LastModified);
  f("size", h.Size);
}

// The manifest an envelope carries, when it is signed by the key, valid and meant for this channel and platform.
template <class Body>
Result<Manifest> checkEnvelope(Body&& body, const Updater& u) {
  auto verified = verifyEnvelope(std::forward<Body>(body), u.Key);
  if (!verified) return fail(verified.error());
  if (!verified->valid) return fail(verified->valid.error());
  Manifest& m = verified->manifest;
  if (m.Channel != u.Channel || m.Platform != u.Platform)
    return fail(errorf("манифест для %s/%s, а нужен %s/%s", m.Channel, m.Platform, u.Channel, u.Platform));
  return std::move(m);
}

// Replaces the kept file. A failed write costs the next run only its validators: the old file is replaced whole
// or not at all.
void keepEnvelope(const Path& keep, const storedEnvelope& s) {
  if (!writeFileAtomic(keep, encodeStoredEnvelope(s))) {
    Path tmp = keep;
    (void)removePath(tmp += ".tmp");
  }
}

}  // namespace

std::string encodeStoredEnvelope(const storedEnvelope& s) {
  // The JSON writer escapes every line break, so the first one ends the head.
  std::string text = encodeJSON(envelopeHead{s.URL, s.ETag, s.LastModified, int64_t(s.Body.size())});
  text += '\n';
  text += s.Body;
  return text;
}

Result<storedEnvelope> decodeStoredEnvelope(std::string text) {
  size_t eol = text.find('\n');
  if (eol == std::string::npos) return fail(Error("stored envelope: no head line"));
  envelopeHead head;
  if (auto r = decodeJSON(std::string_view(text).substr(0, eol), head); !r)
    return fail(errorf("stored envelope: %w", r.error()));
  if (head.Size < 0 || uint64_t(head.Size) != text.size() - eol - 1)
    return fail(Error("stored envelope: the body is not the size its head gives"));
  text.erase(0, eol + 1);
  return storedEnvelope{std::move(head.URL), std::move(head.ETag), std::move(head.LastModified), std::move(text)};
}

Result<Manifest> Updater::keptManifest() const {
  auto text = readFileText(dir({stateDir::kEnvelope}));
  if (!text) return fail(text.error());
  auto kept = decodeStoredEnvelope(std::move(*text));
  if (!kept) return fail(kept.error());
  return checkEnvelope(std::move(kept->Body), *this);
}

Result<Manifest> Updater::fetchManifest(const Context& ctx) const {
  std::string url = manifestURL(Server, Channel, Platform);
  if (!Client) return fail(errorf("%w: %v", errOffline, Error("no HTTP client")));

  // Without a game root there is no state directory to keep the envelope in.
  const Path keep = Root.empty() ? Path() : dir({stateDir::kEnvelope});
  std::optional<storedEnvelope> held;
  if (!keep.empty())
    if (auto text = readFileText(keep))
      if (auto s = decodeStoredEnvelope(std::move(*text))) held = std::move(*s);
  // Validators kept for another address (server, channel or platform) say nothing about this one.
  bool conditional = held && !Verify && held->URL == url && !(held->ETag.empty() && held->LastModified.empty());

  for (;;) {
    HttpRequest req{url, {{"Cache-Control", "no-cache"}}};
    if (conditional) {
      if (!held->ETag.empty()) req.headers.emplace_back("If-None-Match", held->ETag);
      if (!held->LastModified.empty()) req.headers.emplace_back("If-Modified-Since", held->LastModified);
    }
    auto resp = Client->get(ctx, req);
    // Whatever kept the response from arriving (cancellation included) counts as being offline.
    if (!resp) return fail(errorf("%w: %v", errOffline, resp.error()));
    if (conditional && resp->status == 304) {
      resp->body.reset();
      // "Not modified" vouches only that the copy is the store's current one: it is checked as if it had just
      // arrived, and a copy that fails is dropped and the whole envelope asked for once more.
      if (resp->redirects == 0) {
        auto m = checkEnvelope(std::move(held->Body), *this);
        if (m) return m;
      } else {
        // The store sends the manifest elsewhere now: the validators just went along the chain, and are not
        // kept to go again.
        auto m = checkEnvelope(std::string_view(held->Body), *this);
        if (m) {
          held->ETag.clear();
          held->LastModified.clear();
          keepEnvelope(keep, *held);
          return m;
        }
      }
      (void)removePath(keep);
      held.reset();
      conditional = false;
      continue;
    }
    if (resp->status != 200) return fail(errorf("%w: %s ответил %s", errOffline, url, resp->statusLine));
    if (!resp->body) return fail(errorf("%w: %v", errOffline, Error("response without a body")));

    std::string body;
    // Address space only: pages are touched as bytes arrive, and the text is never moved while it grows.
    body.reserve(size_t(kManifestLimit));
    auto append = [&](std::span<const char> chunk) {
      body.append(chunk.data(), chunk.size());
      return Result<>{};
    };
    if (auto n = copy(*resp->body, append, scratchBuffer(), kManifestLimit); !n)
      return fail(errorf("%w: %v", errOffline, n.error()));
    resp->body.reset();

    auto m = checkEnvelope(std::string_view(body), *this);
    if (!m) return m;
    if (!keep.empty()) {
      // Validators belong to the host that answered: a redirect target's would go to the address asked and along
      // its whole next chain, so a redirected manifest is kept without them.
      storedEnvelope fresh{url, "", "", std::move(body)};
      if (resp->redirects == 0) {
        fresh.ETag = resp->header("ETag");
        fresh.LastModified = resp->header("Last-Modified");
      }
      if (!held || *held != fresh) keepEnvelope(keep, fresh);
    }
    return m;
  }
}

}  // namespace tarv
