// Fetching the channel's signed manifest from the update store, conditionally when a verified copy is kept.
#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/json_file.h"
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

// The manifest an envelope carries, when it is signed by a trusted key, valid and meant for this channel and
// platform. A key statement that counted for it is kept first, on disk before anything relies on the keys it
// trusts.
Result<Manifest> checkManifest(Result<VerifiedManifest> verified, const KeyTrust& trust, const Updater& u) {
  if (!verified) return fail(verified.error());
  if (!verified->valid) return fail(verified->valid.error());
  Manifest& m = verified->manifest;
  if (m.Channel != u.Channel || m.Platform != u.Platform)
    return fail(errorf("манифест для %s/%s, а нужен %s/%s", m.Channel, m.Platform, u.Channel, u.Platform));
  if (verified->statement && !u.Root.empty()) {
    std::vector<SignedStatement> kept = trust.accepted();
    kept.push_back(std::move(*verified->statement));
    if (auto st = writeJSON(u.dir({stateDir::kKeys}), kept); !st) return fail(st.error());
  }
  return std::move(m);
}

// The same for a body read from a file, which gives it again should decoding it in place spoil it.
Result<Manifest> checkEnvelope(std::string&& body, const std::function<Result<std::string>()>& again,
                               const Updater& u) {
  const KeyTrust trust = u.trust();
  return checkManifest(verifyEnvelope(std::move(body), trust, again), trust, u);
}

Result<Manifest> checkEnvelope(std::string_view body, const Updater& u) {
  const KeyTrust trust = u.trust();
  return checkManifest(verifyEnvelope(body, trust), trust, u);
}

// The head line of the kept file.
std::string headLine(const storedEnvelope& s, size_t bodySize) {
  // The JSON writer escapes every line break, so the first one ends the head.
  std::string text = encodeJSON(envelopeHead{s.URL, s.ETag, s.LastModified, int64_t(bodySize)});
  text += '\n';
  return text;
}

// The kept file's text as the writer takes it: the head line, then the body as it is, never the two joined.
PieceWriter storedPieces(const storedEnvelope& s, std::string_view body) {
  return [&s, body](const auto& put) {
    if (put(headLine(s, body.size()))) (void)put(body);
  };
}

// Replaces the kept file. A failed write costs the next run only its validators: the old file is replaced whole
// or not at all.
void keepEnvelope(const Path& keep, const storedEnvelope& s, std::string_view body) {
  if (!writeFileAtomicPieces(keep, storedPieces(s, body))) {
    Path tmp = keep;
    (void)removePath(tmp += ".tmp");
  }
}

// The kept file as the next request needs it: its address and validators (Body left empty), and where its body
// lies, read only when the store answers that it has not changed.
struct heldEnvelope {
  storedEnvelope head;
  uint64_t bodyAt = 0;
  int64_t size = 0;
};

// The kept file's head, when the whole file has the form that decodeStoredEnvelope accepts.
std::optional<heldEnvelope> readHeld(const Path& keep) {
  auto f = File::open(keep, File::Mode::read);
  if (!f) return std::nullopt;
  std::string line;
  size_t eol = std::string::npos;
  std::span<char> buf = scratchBuffer();
  while (eol == std::string::npos) {
    auto n = f->read(buf);
    if (!n || *n == 0) return std::nullopt;
    const size_t from = line.size();
    line.append(buf.data(), *n);
    eol = line.find('\n', from);
  }
  envelopeHead head;
  if (!decodeJSON(std::string_view(line).substr(0, eol), head)) return std::nullopt;
  auto info = statPath(keep);
  if (!info || head.Size < 0 || uint64_t(head.Size) != uint64_t(info->size) - eol - 1) return std::nullopt;
  return heldEnvelope{
      {std::move(head.URL), std::move(head.ETag), std::move(head.LastModified), {}}, eol + 1, head.Size};
}

// The kept file's body, which must still be all there.
Result<std::string> readHeldBody(const Path& keep, const heldEnvelope& held) {
  auto f = File::open(keep, File::Mode::read);
  if (!f) return fail(f.error());
  std::string body(size_t(held.size), '\0');
  for (size_t done = 0; done < body.size();) {
    auto n = f->readAt(held.bodyAt + done, std::span<char>(body.data() + done, body.size() - done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error("stored envelope: the body is cut short"));
    done += *n;
  }
  return body;
}

// Whether the kept file holds exactly this envelope: its address, validators and body.
bool holdsEnvelope(const Path& keep, const heldEnvelope& held, const storedEnvelope& s, std::string_view body) {
  if (held.head.URL != s.URL || held.head.ETag != s.ETag || held.head.LastModified != s.LastModified ||
      uint64_t(held.size) != body.size())
    return false;
  auto f = File::open(keep, File::Mode::read);
  if (!f) return false;
  std::span<char> buf = scratchBuffer();
  for (size_t done = 0; done < body.size();) {
    auto n = f->readAt(held.bodyAt + done, buf.first(std::min(buf.size(), body.size() - done)));
    if (!n || *n == 0 || body.substr(done, *n) != std::string_view(buf.data(), *n)) return false;
    done += *n;
  }
  return true;
}

// Whether a request for url goes with the kept copy's validators: only those kept for that very address, and never
// for a run that verifies everything.
bool asksIfChanged(const std::optional<heldEnvelope>& held, const std::string& url, bool verify) {
  return held && !verify && held->head.URL == url && !(held->head.ETag.empty() && held->head.LastModified.empty());
}

// The request for url, conditional on the kept copy when asked.
HttpRequest requestFor(const std::string& url, const std::optional<heldEnvelope>& held, bool conditional) {
  HttpRequest req{url, {{"Cache-Control", "no-cache"}}};
  if (conditional) {
    if (!held->head.ETag.empty()) req.headers.emplace_back("If-None-Match", held->head.ETag);
    if (!held->head.LastModified.empty()) req.headers.emplace_back("If-Modified-Since", held->head.LastModified);
  }
  return req;
}

}  // namespace

std::string encodeStoredEnvelope(const storedEnvelope& s) { return headLine(s, s.Body.size()) + s.Body; }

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

KeyTrust Updater::trust() const {
  Keyring builtIn = Keys;
  if (Key.size() == 32) {
    PublicKey k;
    std::ranges::copy(Key, k.begin());
    if (std::ranges::find(builtIn.Signing, k) == builtIn.Signing.end())
      builtIn.Signing.insert(builtIn.Signing.begin(), k);
  }
  std::vector<SignedStatement> kept;
  // A missing or damaged record leaves the built-in keys.
  if (!Root.empty()) (void)readJSON(dir({stateDir::kKeys}), kept);
  return KeyTrust(std::move(builtIn), kept);
}

Result<Manifest> Updater::keptManifest() const {
  auto body = [this]() -> Result<std::string> {
    auto text = readFileText(dir({stateDir::kEnvelope}));
    if (!text) return fail(text.error());
    auto kept = decodeStoredEnvelope(std::move(*text));
    if (!kept) return fail(kept.error());
    return std::move(kept->Body);
  };
  auto first = body();
  if (!first) return fail(first.error());
  return checkEnvelope(std::move(*first), body, *this);
}

Result<Manifest> Updater::fetchManifest(const Context& ctx, std::string* servedSHA) const {
  std::string url = manifestURL(Server, Channel, Platform);
  if (!Client) return fail(errorf("%w: %v", errOffline, Error("no HTTP client")));

  // Without a game root there is no state directory to keep the envelope in.
  const Path keep = Root.empty() ? Path() : dir({stateDir::kEnvelope});
  Path keepTmp = keep;
  keepTmp += ".tmp";
  std::optional<heldEnvelope> held;
  if (!keep.empty()) held = readHeld(keep);
  // Validators kept for another address (server, channel or platform) say nothing about this one.
  bool conditional = asksIfChanged(held, url, Verify);

  for (;;) {
    auto resp = Client->get(ctx, requestFor(url, held, conditional));
    // Whatever kept the response from arriving (cancellation included) counts as being offline.
    if (!resp) return fail(errorf("%w: %v", errOffline, resp.error()));
    if (conditional && resp->status == 304) {
      resp->body.reset();
      // "Not modified" vouches only that the copy is the store's current one: it is checked as if it had just
      // arrived, and a copy that fails is dropped and the whole envelope asked for once more.
      auto again = [&] { return readHeldBody(keep, *held); };
      if (auto body = again()) {
        if (servedSHA) *servedSHA = sha256Hex(*body);
        if (resp->redirects == 0) {
          auto m = checkEnvelope(std::move(*body), again, *this);
          if (m) return m;
        } else {
          // The store sends the manifest elsewhere now: the validators just went along the chain, and are not
          // kept to go again.
          auto m = checkEnvelope(std::string_view(*body), *this);
          if (m) {
            keepEnvelope(keep, storedEnvelope{held->head.URL, "", "", {}}, *body);
            return m;
          }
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

    // Validators belong to the host that answered: a redirect target's would go to the address asked and along
    // its whole next chain, so a redirected manifest is kept without them.
    storedEnvelope fresh{url, "", "", {}};
    if (resp->redirects == 0) {
      fresh.ETag = resp->header("ETag");
      fresh.LastModified = resp->header("Last-Modified");
    }
    if (servedSHA) *servedSHA = sha256Hex(body);
    // The body is written out beside the kept file before it is read, which decodes it where it stands (and so
    // spoils it); the staged copy replaces the kept file only if the manifest passes every check, and it, or the
    // kept file when that holds the same envelope, gives the body again should the reader need it as it was.
    Path from = keep;
    std::optional<heldEnvelope> source;
    bool staged = false;
    if (!keep.empty()) {
      if (held && holdsEnvelope(keep, *held, fresh, body)) {
        source = held;
      } else if (stageFile(keep, storedPieces(fresh, body))) {
        staged = true;
        from = keepTmp;
        source = heldEnvelope{{}, headLine(fresh, body.size()).size(), int64_t(body.size())};
      } else {
        (void)removePath(keepTmp);
      }
    }
    const KeyTrust trust = this->trust();
    auto verified = source ? verifyEnvelope(std::move(body), trust, [&] { return readHeldBody(from, *source); })
                           : verifyEnvelope(std::move(body), trust);
    auto m = checkManifest(std::move(verified), trust, *this);
    if (staged && (!m || !publishStaged(keep))) (void)removePath(keepTmp);
    return m;
  }
}

namespace {

// The kept manifest, when it was fetched from this address and its envelope's bytes have the SHA-256 sha.
std::optional<Manifest> keptNamed(const Updater& u, std::string_view sha) {
  if (u.Root.empty()) return std::nullopt;
  const Path keep = u.dir({stateDir::kEnvelope});
  auto held = readHeld(keep);
  if (!held || held->head.URL != manifestURL(u.Server, u.Channel, u.Platform)) return std::nullopt;
  auto again = [&] { return readHeldBody(keep, *held); };
  auto body = again();
  if (!body || sha256Hex(*body) != sha) return std::nullopt;
  auto m = checkEnvelope(std::move(*body), again, u);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Statuses by which a store says that it holds no timestamp object; object storage that may not list its
// keys answers 403 for a missing one.
bool absent(int status) { return status == 404 || status == 410 || status == 403; }

}  // namespace

Result<std::optional<StoreTimestamp>> Updater::fetchTimestamp(const Context& ctx) const {
  const std::string url = timestampURL(Server, Channel, Platform);
  if (!Client) return fail(errorf("%w: %v", errOffline, Error("no HTTP client")));
  const Path keep = Root.empty() ? Path() : dir({stateDir::kTimestamp});
  std::optional<heldEnvelope> held;
  if (!keep.empty()) held = readHeld(keep);
  bool conditional = asksIfChanged(held, url, Verify);
  for (;;) {
    auto resp = Client->get(ctx, requestFor(url, held, conditional));
    if (!resp) return fail(errorf("%w: %v", errOffline, resp.error()));
    if (conditional && resp->status == 304) {
      resp->body.reset();
      // As for the manifest: the kept copy is checked as if it had just arrived, and one that fails is dropped
      // and the whole object asked for again.
      if (auto body = readHeldBody(keep, *held)) {
        if (auto t = verifyTimestamp(*body, trust().ring())) {
          if (resp->redirects != 0) keepEnvelope(keep, storedEnvelope{held->head.URL, "", "", {}}, *body);
          return std::optional<StoreTimestamp>(std::move(*t));
        }
      }
      (void)removePath(keep);
      held.reset();
      conditional = false;
      continue;
    }
    if (absent(resp->status)) {
      resp->body.reset();
      if (held) (void)removePath(keep);
      return std::optional<StoreTimestamp>();
    }
    if (resp->status != 200) return fail(errorf("%w: %s ответил %s", errOffline, url, resp->statusLine));
    if (!resp->body) return fail(errorf("%w: %v", errOffline, Error("response without a body")));
    std::string body;
    auto append = [&](std::span<const char> chunk) {
      body.append(chunk.data(), chunk.size());
      return Result<>{};
    };
    if (auto n = copy(*resp->body, append, scratchBuffer(), kTimestampLimit); !n)
      return fail(errorf("%w: %v", errOffline, n.error()));
    resp->body.reset();
    auto t = verifyTimestamp(body, trust().ring());
    if (!t) return fail(t.error());
    if (!keep.empty()) {
      // Validators only from the address asked, as for the manifest.
      storedEnvelope fresh{url, "", "", {}};
      if (resp->redirects == 0) {
        fresh.ETag = resp->header("ETag");
        fresh.LastModified = resp->header("Last-Modified");
      }
      keepEnvelope(keep, fresh, body);
    }
    return std::optional<StoreTimestamp>(std::move(*t));
  }
}

Result<currentRelease> Updater::fetchCurrent(const Context& ctx) const {
  auto ts = fetchTimestamp(ctx);
  if (!ts) return fail(ts.error());
  currentRelease out;
  if (!*ts) {
    auto m = fetchManifest(ctx);
    if (!m) return fail(m.error());
    // A store that promised a timestamp object and lost it looks like one held still on an old build.
    if (m->Timestamp)
      return fail(errorf("%w: манифест обещает метку времени, а склад её не отдаёт — склад не обновляется или подменён",
                         errStaleStore));
    out.signedAt = parseUTC(m->Signed);
    out.expires = parseUTC(m->Expires);
    out.manifest = std::move(*m);
    return out;
  }
  const StoreTimestamp& t = **ts;
  // The usual run: the timestamp names the manifest kept from an earlier one, which is not asked for again.
  std::optional<Manifest> m;
  if (!Verify) m = keptNamed(*this, t.SHA256);
  if (!m) {
    std::string sha;
    auto fetched = fetchManifest(ctx, &sha);
    if (!fetched) return fail(fetched.error());
    if (sha != t.SHA256)
      return fail(
          errorf("%w: метка времени склада называет сборку %d, а склад отдал другой манифест (сборку %d) — "
                 "склад, видимо, обновляется; повторите позже",
                 errStaleStore, t.Build, fetched->Build));
    m = std::move(*fetched);
  }
  if (m->Build != t.Build)
    return fail(errorf("%w: метка времени склада называет сборку %d, а её манифест — сборку %d", errStaleStore, t.Build,
                       m->Build));
  // The timestamp's expiry governs; the later of the two signed times moves "now".
  out.signedAt = parseUTC(t.Signed);
  if (auto own = parseUTC(m->Signed); own && *own > *out.signedAt) out.signedAt = own;
  out.expires = parseUTC(t.Expires);
  out.manifest = std::move(*m);
  return out;
}

}  // namespace tarv
