// The key pair of the publisher, store names, and the messages and progress lines of tarv-publish.
#include <cstdio>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/console.h"
#include "publish/publish.h"

namespace tarv::publish {

namespace {

// Writes and reads the publisher's private key file, and puts messages and progress on standard
// error. keygenCommand stores a '#' line and the base64 seed; loadKey reads them back, checks the
// file's mode and derives the key pair from the seed. Progress lines and keygen's messages go
// through say, where sayMu keeps lines of different threads apart. Progress calls say with its own
// mutex held, so say must never call back into Progress.
std::mutex sayMu;
constexpr std::string_view kKeyComment = "# tarv-publish Ed25519 private key: keep it secret, never commit it";

// A path as one word of a POSIX shell command line.
std::string shellWord(const std::string& s) {
  // A name of these characters passes unchanged. Any other goes in single quotes, and a quote
  // inside it closes them, adds an escaped one and opens them again: it's.key becomes
  // 'it'\''s.key'.
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:,@=%") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void say(std::string_view line) {
  std::lock_guard lock(sayMu);
  writeStderr(std::string(line) + "\n");
}

void Progress::setTotal(int64_t files, int64_t bytes) {
  std::lock_guard lock(mu_);
  totalFiles_ = files;
  totalBytes_ = bytes;
}

void Progress::add(int64_t files, int64_t bytes) {
  std::lock_guard lock(mu_);
  files_ += files;
  bytes_ += bytes;
  print(false);
}

void Progress::finish() {
  std::lock_guard lock(mu_);
  print(true);
}

// Callers hold mu_. Without force, a line due less than two seconds after the last is dropped, but
// its counts stay and show in the next one.
void Progress::print(bool force) {
  const int64_t now = nowNs();
  if (!force && now - lastNs_ < 2'000'000'000) return;
  lastNs_ = now;
  say(format("%s: %d/%d files, %.1f/%.1f MiB", what_, files_, totalFiles_, double(bytes_) / (1 << 20),
             double(totalBytes_) / (1 << 20)));
}

Result<Ed25519KeyPair> loadKey(const Path& file) {
  auto text = readFileText(file);
  if (!text) return fail(errorf("cannot read the private key: %w", text.error()));
  const std::string name = pathUTF8(file);
  const std::string_view what = "a '#' line, then the private key in base64, as keygen writes it";
  std::string_view rest = *text;
  bool comment = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      comment = true;
      continue;
    }
    auto seed = decodeBase64(line);
    // Seed and public key are both 32 bytes, so length cannot tell them apart; the '#' line does.
    // A line that is no such key ends in the general error below.
    if (!seed || seed->size() != 32) break;
    // keygen prints the public key as this very line, without the comment: such a file is the public key.
    if (!comment)
      return fail(
          errorf("%s holds a bare 44-character key, with no '#' line before it, as keygen prints the public key: "
                 "--key takes the private key file (%s)",
                 name, what));
    auto mode = permissionBits(file);
    if (!mode) return fail(errorf("cannot read the private key: %w", mode.error()));
    // Mode 0640 & 077 is 040, so the file is refused; 0600 gives 0 and passes. An empty optional,
    // meaning no mode to judge, skips the test.
    if (*mode && (**mode & 077) != 0) {
      char bits[16];
      std::snprintf(bits, sizeof bits, "%04o", **mode);
      return fail(
          errorf("%s is open to its group or others (mode %s): a private key must be readable by its owner "
                 "only; fix it with: chmod 600 %s",
                 name, bits, shellWord(name)));
    }
    return ed25519FromSeed(*seed);
  }
  return fail(errorf("%s is not a tarv-publish private key file (%s)", name, what));
}

int keygenCommand(const Options& opt) {
  if (opt.positional.size() != 1) {
    say("usage: tarv-publish keygen KEYFILE");
    return kExitUsage;
  }
  const Path file = pathFromUTF8(opt.positional[0]);
  auto key = ed25519Generate();
  if (!key) {
    say("tarv-publish: " + key.error().message());
    return kExitFailed;
  }
  std::string text = std::string(kKeyComment) + "\n" + encodeBase64(key->seed) + "\n";
  auto st = createPrivateFile(file, text);
  std::fill(text.begin(), text.end(), '\0');
  if (!st) {
    say("tarv-publish: " + st.error().message());
    return kExitFailed;
  }
  say(format("private key written to %s (readable by its owner only); the public key follows", pathUTF8(file)));
  // Comes after the private file is written, so a failed write prints no public key. It is alone
  // on standard output and can be captured without the messages.
  writeStdout(encodeBase64(key->publicKey) + "\n");
  return kExitOk;
}

}  // namespace tarv::publish
