// Benchmark of envelope verification plus the manifest rules on a generated 50,000-entry manifest.
//
//   bench_manifest [benchmark flags]           in-process timings (MB/s of envelope)
//   bench_manifest --write FILE [ENTRIES]      writes the envelope to FILE, its payload to FILE.payload and
//                                              the public key (base64) to FILE.key
//   bench_manifest --verify FILE KEY           verifies FILE once as the updater does; exit 0 when sound
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"

namespace tarv {
namespace {

// Builds a synthetic manifest, encodes and signs it, and wraps payload and signature in an
// envelope that is then timed, written to disk or checked. The benchmarks share one fixture of
// this many entries, built on first use, and time the whole verification as well as its parts. The
// write mode makes a fixture of its own with a new key, and the verify mode works only on the file
// and key it is given.
constexpr int kEntries = 50000;

// A build that looks like a game's: nested directories, mixed encodings, a few executables.
Manifest generate(int entries) {
  // The fixed seed gives the same sizes and hashes in each run. An entry takes 33 draws, one for
  // its size and 32 for its hash, so adding a draw changes all the entries after it.
  std::mt19937_64 rng(20240501);
  Manifest m;
  m.Format = 1;
  m.Product = "Tarvolin";
  m.Channel = "stable";
  m.Platform = "win";
  m.Build = 1234;
  m.Created = "2024-05-01T12:00:00Z";
  m.Engine = "engine-2024.05";
  m.Scripts = "scripts-2024.05";
  m.Files.emplace();
  m.Files->reserve(entries);
  static constexpr const char* kDirs[] = {"Data/Models", "Data/Textures/HD", "Data/Sounds/Ambient", "mod/base/scripts",
                                          "Локализация/ru"};
  static constexpr const char* kExt[] = {".bin", ".dds", ".ogg", ".lua", ".yaml"};
  for (int i = 0; i < entries; ++i) {
    FileEntry e;
    // kind selects directory, extension and encoding together. For i = 398 it is 3 and the group
    // is 398 % 397 = 1, giving "mod/base/scripts/group001/item_00398.lua" stored as gzip. i is
    // part of the name, so no two paths are equal.
    const int kind = i % 5;
    char name[96];
    std::snprintf(name, sizeof name, "%s/group%03d/item_%05d%s", kDirs[kind], i % 397, i, kExt[kind]);
    e.Path = m.keep(name);
    // Sizes run from 0 to 8388607 bytes, just under 8 MiB.
    e.Size = int64_t(rng() % (8u << 20));
    std::array<unsigned char, 32> sha;
    for (auto& b : sha) b = static_cast<unsigned char>(rng());
    e.SHA256 = m.keep(hexLower(sha));
    e.Enc = kind % 2 ? kEncGzip : kEncRaw;
    e.Stored = e.Enc == "gz" ? e.Size / 2 : e.Size;
    // One entry in 1000 is executable, 50 of the default 50,000. Multiples of 1000 have kind 0, so
    // these are all raw files in Data/Models.
    e.Exec = i % 1000 == 0;
    m.Files->push_back(std::move(e));
  }
  return m;
}

// payload is the exact text that was signed, and body is the envelope around that same text.
struct Fixture {
  Ed25519KeyPair key;
  std::string payload;
  std::string body;
};

// The order matters: the signature covers the bytes of the encoded payload, so the payload is
// encoded once and the same string is signed and then placed in the envelope. The key pair is new
// on each call, so signatures differ between runs although the manifest does not.
Fixture makeFixture(int entries) {
  auto key = ed25519Generate();
  if (!key) std::abort();
  Fixture f{*key, encodeJSON(generate(entries)), {}};
  auto sig = ed25519Sign(f.key, f.payload);
  if (!sig) std::abort();
  f.body = encodeJSON(envelope{f.payload, encodeBase64(*sig)});
  return f;
}

const Fixture& fixture() {
  // Built once, by the first benchmark that asks. The benchmarks call this before their timed
  // loops, so generating and signing stay out of the figures.
  static const Fixture f = makeFixture(kEntries);
  return f;
}

void BM_VerifyEnvelopeAndValidate(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto r = verifyEnvelope(f.body, f.key.publicKey);
    // Two results have to hold: r itself, and r->valid, which is reported separately inside it.
    if (!r || !r->valid) state.SkipWithError("the envelope did not verify");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.body.size()));
  state.counters["envelope_MB"] = double(f.body.size()) / 1e6;
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_VerifyEnvelopeAndValidate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts, to see where the time goes.
void BM_DecodeEnvelopeOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    envelope e;
    benchmark::DoNotOptimize(decodeJSON(f.body, e));
  }
  // The rate counts envelope bytes here, while the signature and manifest benchmarks count payload
  // bytes. Compare the times, not the MB/s, to see each part's share.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.body.size()));
}
BENCHMARK(BM_DecodeEnvelopeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignatureOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  // Signing and the base64 round trip happen once, before the loop, so only the verification is
  // timed.
  auto sig = decodeBase64(encodeBase64(*ed25519Sign(f.key, f.payload)));
  for (auto _ : state) benchmark::DoNotOptimize(ed25519Verify(f.key.publicKey, f.payload, *sig));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.payload.size()));
}
BENCHMARK(BM_SignatureOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeManifestOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    Manifest m;
    benchmark::DoNotOptimize(decodeJSON(f.payload, m));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.payload.size()));
}
BENCHMARK(BM_DecodeManifestOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateOnly(benchmark::State& state) {
  Manifest m;
  // Decoded once outside the loop; validate then runs on the same manifest each time. No byte
  // count is set, so only times are reported.
  if (!decodeJSON(fixture().payload, m)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(validate(m));
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

int writeMode(const std::string& file, int entries) {
  Fixture f = makeFixture(entries);
  // Only the public key is written. The private one is gone when this function returns, so a
  // changed payload needs a whole new set of files.
  const std::string key = encodeBase64(f.key.publicKey);
  // The views point into f and key, which must outlive the loop below.
  const std::pair<std::string, std::string_view> outputs[] = {
      {file, f.body}, {file + ".payload", f.payload}, {file + ".key", key}};
  for (const auto& [path, data] : outputs) {
    // The first failure ends the run with 1; files written before it stay in place.
    if (auto st = writeFileAtomic(pathFromUTF8(path), data); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "%s: %d entries, envelope %zu bytes, payload %zu bytes\n", file.c_str(), entries, f.body.size(),
               f.payload.size());
  return 0;
}

int verifyMode(const std::string& file, std::string_view keyText) {
  auto key = decodeBase64(keyText);
  // keyText is the base64 text itself, not the name of a key file. A bad key exits with 2, an
  // unreadable or rejected envelope with 1.
  if (!key || key->size() != 32) {
    std::fprintf(stderr, "the key must be 32 bytes in standard base64\n");
    return 2;
  }
  auto body = readFileText(pathFromUTF8(file));
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().message().c_str());
    return 1;
  }
  auto r = verifyEnvelope(*body, *key);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  if (!r->valid) {
    std::fprintf(stderr, "%s\n", r->valid.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tarv

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0)
    return tarv::writeMode(argv[2], argc >= 4 ? std::atoi(argv[3]) : tarv::kEntries);
  // Any other number of arguments falls through to the benchmark library, which reports --verify
  // as unrecognized, and the program exits with 1.
  if (argc == 4 && std::strcmp(argv[1], "--verify") == 0) return tarv::verifyMode(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
