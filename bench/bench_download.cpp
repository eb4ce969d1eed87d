// Benchmark driver: the updater's download phase (fetch, unpack, verify) for every file of a manifest.
#include <cstdio>

#include "base/cancel.h"
#include "base/json.h"
#include "base/json_file.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "update/updater.h"

// Passes the full file list of a manifest to Updater::download with no comparison first, so
// nothing is filtered out here. MANIFEST.json is the bare manifest, not a signed envelope.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_download SERVER MANIFEST.json ROOT\n");
    return 2;
  }
  tarv::cryptoInit();
  tarv::Manifest m;
  if (auto st = tarv::readJSON(tarv::pathFromUTF8(argv[2]), m); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  auto client = tarv::newHttpClient();
  tarv::Updater u;
  u.Root = tarv::pathFromUTF8(argv[3]);
  u.Server = argv[1];
  // The updater gets a plain pointer; client keeps the ownership to the end of main.
  u.Client = client.get();
  tarv::Context ctx;
  if (auto st = u.download(ctx, m.files()); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
