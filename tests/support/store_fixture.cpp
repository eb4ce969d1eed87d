// Releases served from a loopback TestStore.
#include "support/store_fixture.h"

namespace tarv::test {

// Puts a build's objects into the store before the envelope that names them, and sets up updaters
// with that store's address and the fixture key, which is the key the envelope is signed with.
Manifest publish(TestStore& store, const std::vector<StoreFile>& files, const BuildOptions& opt) {
  Manifest m = manifestOf(files, opt);
  // The path carries the digest of the plain content even when the body is gzip.
  for (const StoreFile& f : files) store.put(objectStorePath(sha256Of(f.content)), objectBytes(f, opt.enc));
  store.put(manifestStorePath(opt.channel, opt.platform), signedEnvelope(m));
  return m;
}

Updater updaterFor(const Path& root, const TestStore& store, HttpClient* client) {
  Updater u;
  u.Root = root;
  pointAt(u, store, client);
  return u;
}

void pointAt(Updater& u, const TestStore& store, HttpClient* client) {
  u.Server = store.url();
  u.Channel = "stable";
  u.Platform = "win";
  u.Key = fixturePublicKey();
  u.Client = client;
  // Retries in tests need no real pauses.
  u.sleep = [](const Context& ctx, std::chrono::nanoseconds) { return !ctx.cancelled(); };
}

}  // namespace tarv::test
