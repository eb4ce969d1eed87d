// tarv-publish check: verify a store, local or over HTTP, the way the updater would read it.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "base/cancel.h"
#include "base/encoding.h"
#include "base/gzip.h"
#include "manifest/manifest.h"
#include "platform/http_client.h"
#include "publish/publish.h"

namespace tarv::publish {
namespace {

constexpr int64_t kManifestLimit = int64_t(64) << 20;
constexpr unsigned kWorkers = 4;

class Store {
 public:
  explicit Store(std::string where) : where_(std::move(where)) {
    remote_ = where_.starts_with("http://") || where_.starts_with("https://");
    if (remote_) {
      while (where_.ends_with('/')) where_.pop_back();
      client_ = newHttpClient();
    }
  }

  // A byte stream of one file of the store.
  Result<std::unique_ptr<Reader>> open(const std::string& rel) const {
    if (!remote_) {
      auto f = File::open(pathFromUTF8(where_) / pathFromUTF8(rel), File::Mode::read);
      if (!f) return fail(f.error());
      return std::unique_ptr<Reader>(std::make_unique<File>(std::move(*f)));
    }
    const std::string url = where_ + "/" + rel;
    auto resp = client_->get(ctx_, HttpRequest{url, {}});
    if (!resp) return fail(errorf("GET %s: %w", url, resp.error()));
    if (resp->status != 200) return fail(errorf("GET %s: %s", url, resp->statusLine));
    return std::unique_ptr<Reader>(std::move(resp->body));
  }

  Result<std::string> readAll(const std::string& rel, int64_t limit) const {
    auto src = open(rel);
    if (!src) return fail(src.error());
    std::string out;
    auto n = copy(
        **src,
        [&](std::span<const char> chunk) -> Result<> {
          out.append(chunk.data(), chunk.size());
          if (int64_t(out.size()) > limit) return fail(errorf("%s is larger than %d bytes", rel, limit));
          return {};
        },
        scratchBuffer());
    if (!n) return fail(n.error());
    return out;
  }

 private:
  std::string where_;
  bool remote_ = false;
  std::unique_ptr<HttpClient> client_;
  Context ctx_;
};

// One distinct object and the first entry that names it.
struct Wanted {
  const FileEntry* entry;
};

// Reads one object through; returns what is wrong with it, empty when it is sound.
std::string checkObject(const Store& store, const FileEntry& e, std::span<char> buf, Progress& progress) {
  auto src = store.open(objectStorePath(e.SHA256));
  if (!src) return src.error().message();
  Sha256 h;
  GzipDecoder dec;
  int64_t decoded = 0;
  std::string decodeError;
  const bool gz = e.Enc == "gz";
  auto stored = copy(
      **src,
      [&](std::span<const char> chunk) -> Result<> {
        progress.add(0, int64_t(chunk.size()));
        if (!gz) {
          h.update(chunk);
          decoded += int64_t(chunk.size());
        } else if (decodeError.empty()) {
          auto st = dec.feed(chunk, [&](std::span<const char> out) -> Result<> {
            h.update(out);
            decoded += int64_t(out.size());
            return {};
          });
          if (!st) decodeError = st.error().message();
        }
        return {};
      },
      buf);
  if (!stored) return "read: " + stored.error().message();
  if (*stored != e.Stored) return format("stored size is %d bytes, the manifest says %d", *stored, e.Stored);
  if (gz && decodeError.empty())
    if (auto st = dec.finish(); !st) decodeError = st.error().message();
  if (!decodeError.empty()) return "cannot be decoded: " + decodeError;
  if (decoded != e.Size) return format("holds %d bytes of content, the manifest says %d", decoded, e.Size);
  if (const std::string sha = h.hexDigest(); sha != e.SHA256) return "its content has SHA-256 " + sha;
  return {};
}

}  // namespace

int checkCommand(const Options& opt) {
  std::string usageError;
  for (auto [name, value] : {std::pair{"store", &opt.store}, {"channel", &opt.channel}, {"pubkey", &opt.pubkey}})
    if (value->empty()) usageError += format("--%s is required\n", name);
  if (!opt.positional.empty()) usageError += format("unexpected argument %q\n", opt.positional[0]);
  const std::string& channel = opt.channel;
  const std::string& platform = opt.platform;
  if (!channel.empty() && !safeStoreName(channel)) usageError += format("--channel %q is not a valid name\n", channel);
  if (!safeStoreName(platform)) usageError += format("--platform %q is not a valid name\n", platform);
  auto key = decodeBase64(opt.pubkey);
  if (!opt.pubkey.empty() && (!key || key->size() != 32))
    usageError += "--pubkey must be 32 bytes in standard base64 (44 characters)\n";
  if (!usageError.empty()) {
    say(usageError + "usage: tarv-publish check --store DIR|URL --channel C --pubkey BASE64 [--platform win]");
    return kExitUsage;
  }

  Store store(opt.store);
  const std::string manifestRel = manifestStorePath(channel, platform);
  auto body = store.readAll(manifestRel, kManifestLimit);
  if (!body) {
    say("manifest " + manifestRel + ": " + body.error().message());
    return kExitFailed;
  }
  auto verified = verifyEnvelope(*body, *key);
  if (!verified) {
    say("manifest " + manifestRel + ": " + verified.error().message());
    return kExitFailed;
  }
  if (!verified->valid) {
    say("manifest " + manifestRel + ": " + verified->valid.error().message());
    return kExitFailed;
  }
  const Manifest& m = verified->manifest;
  int problems = 0;
  if (m.Channel != channel || m.Platform != platform) {
    say(format("manifest %s: it says channel %q and platform %q", manifestRel, m.Channel, m.Platform));
    ++problems;
  }

  // Each object once; entries that share one must agree on how it is stored.
  std::map<std::string, const FileEntry*> objects;
  int64_t totalStored = 0;
  for (const FileEntry& e : m.files()) {
    auto [at, fresh] = objects.emplace(e.SHA256, &e);
    if (fresh) {
      totalStored += e.Stored;
    } else if (at->second->Size != e.Size || at->second->Stored != e.Stored || at->second->Enc != e.Enc) {
      say(format("%s and %s share the object %s but disagree on its sizes or encoding", at->second->Path, e.Path,
                 e.SHA256));
      ++problems;
    }
  }
  std::vector<const FileEntry*> work;
  for (const auto& [sha, e] : objects) work.push_back(e);
  std::sort(work.begin(), work.end(), [](auto* a, auto* b) { return a->Stored > b->Stored; });

  Progress progress("checking objects");
  progress.setTotal(int64_t(work.size()), totalStored);
  std::atomic<size_t> next{0};
  std::atomic<int> bad{0};
  auto worker = [&] {
    const std::span<char> buf = scratchBuffer();
    for (size_t i; (i = next++) < work.size();) {
      const FileEntry& e = *work[i];
      if (std::string why = checkObject(store, e, buf, progress); !why.empty()) {
        say(format("%s (object %s): %s", e.Path, objectStorePath(e.SHA256), why));
        ++bad;
      }
      progress.add(1, 0);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < std::min<size_t>(kWorkers, std::max<size_t>(work.size(), 1)); ++t)
      threads.emplace_back(worker);
  }
  progress.finish();
  problems += bad;
  say(format("build %d on %s/%s: %d files, %d objects (%.1f MiB stored) checked, problems found: %d", m.Build, channel,
             platform, int64_t(m.files().size()), int64_t(work.size()), double(totalStored) / (1 << 20), problems));
  return problems ? kExitFailed : kExitOk;
}

}  // namespace tarv::publish
