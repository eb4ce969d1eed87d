// Serves releases built by release_fixture.h from a loopback TestStore, and updaters that talk to it.
#pragma once

#include <memory>

#include "support/game_fixture.h"
#include "support/release_fixture.h"
#include "support/test_store.h"

namespace tarv::test {

// Serves the objects and the signed envelope of a build from store; returns its manifest.
Manifest publish(TestStore& store, const std::vector<StoreFile>& files, const BuildOptions& opt = {});

// An updater on root that talks to store with client and trusts the fixture key.
Updater updaterFor(const Path& root, const TestStore& store, HttpClient* client);
// Points an updater at store through client, trusting the fixture key.
void pointAt(Updater& u, const TestStore& store, HttpClient* client);

// A game root and its recording Updater, pointed at a loopback store through a real HTTP client.
class StoreGameTest : public GameTest {
 protected:
  StoreGameTest() : client(newHttpClient()) { pointAt(u, store, client.get()); }

  // Requests for objects the store has seen.
  size_t objectRequests() const {
    size_t n = 0;
    for (const auto& r : store.requests()) n += r.path.starts_with("/objects/");
    return n;
  }

  TestStore store;
  std::unique_ptr<HttpClient> client;
  Context ctx;
};

}  // namespace tarv::test
