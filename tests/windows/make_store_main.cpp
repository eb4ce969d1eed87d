// tarv-make-store: writes the objects and the signed envelope of a build of a game directory into a store
// directory, signed with the test fixtures' key, for the Windows end-to-end test driven from Linux; with
// --valid-days also an expiry and the timestamp object.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/release_fixture.h"

namespace fs = std::filesystem;
using namespace tarv;
using namespace tarv::test;

namespace {

int usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s --from GAME_DIR --store STORE_DIR --build N [--channel NAME] [--created TEXT] "
               "[--chunk-threshold BYTES] [--valid-days N]\n",
               prog);
  return 2;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace

int main(int argc, char** argv) {
  std::string from, store;
  int64_t chunkThreshold = 0;  // files at least this long get a chunk index; 0: none
  int64_t validDays = 0;       // signed now and current this long, with a timestamp object; 0: no expiry
  BuildOptions opt;
  opt.build = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--from")
      from = v;
    else if (a == "--store")
      store = v;
    else if (a == "--build")
      opt.build = std::atoll(v.c_str());
    else if (a == "--channel")
      opt.channel = v;
    else if (a == "--created")
      opt.created = v;
    else if (a == "--chunk-threshold")
      chunkThreshold = std::atoll(v.c_str());
    else if (a == "--valid-days")
      validDays = std::atoll(v.c_str());
    else
      return usage(argv[0]);
  }
  if (argc % 2 == 0 || from.empty() || store.empty() || opt.build <= 0) return usage(argv[0]);
  try {
    std::vector<StoreFile> files;
    for (const auto& e : fs::recursive_directory_iterator(from)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string content = ss.str();
      bool exec = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      // Small text stays raw, the rest is stored compressed: both encodings get exercised.
      std::string enc = content.size() < 64 ? "raw" : "gz";
      files.emplace_back(fs::relative(e.path(), from).generic_string(), std::move(content), exec, enc);
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    const int64_t now = nowNs() / 1'000'000'000;
    if (validDays > 0) {
      opt.signedAt = formatUTC(now);
      opt.expires = formatUTC(now + validDays * 86400);
      opt.timestamp = true;
    }
    Manifest m = manifestOf(files, opt);
    for (size_t i = 0; i < files.size(); ++i) {
      const StoreFile& f = files[i];
      if (chunkThreshold > 0 && int64_t(f.content.size()) >= chunkThreshold) {
        IndexedObject x = indexedObject(f, opt.enc);
        writeFile(store + objectStorePath(x.entry.SHA256), x.object);
        writeFile(store + objectStorePath(x.entry.Chunks[0].SHA256), x.index);
        (*m.Files)[i] = x.entry;
        continue;
      }
      writeFile(store + objectStorePath(sha256Of(f.content)), objectBytes(f, opt.enc));
    }
    const std::string body = signedEnvelope(m);
    writeFile(store + manifestStorePath(opt.channel, opt.platform), body);
    // After the manifest it names, as a publisher writes it.
    if (validDays > 0)
      writeFile(store + timestampStorePath(opt.channel, opt.platform),
                signedTimestamp(body, opt.build, opt.signedAt, opt.expires));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarv-make-store: %s\n", e.what());
    return 1;
  }
  return 0;
}
