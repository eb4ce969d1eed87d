// tarv-publish: key generation, building a store from a game directory, refreshing its expiry, checking a store.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "manifest/store_layout.h"
#include "platform/crypto.h"

namespace tarv::publish {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the work failed, or check found the store unsound
inline constexpr int kExitUsage = 2;   // the command line was wrong

// The command line after the command name: the values of the flags a command defines (main.cpp), then the
// arguments after the flags.
struct Options {
  std::string game, store, channel, platform = "win", created, product = "Tarvolin", engine, scripts;
  std::vector<std::string> keys;                     // build: private key files, the first one signing sig
  std::vector<std::string> pubkeys;                  // check, prune: public keys
  std::string statement;                             // build: a key statement file to carry in the envelope
  std::vector<std::string> rootKeys, trust, revoke;  // statement: its signers and what it says
  int64_t version = 0;                               // statement: its version, 0: not given
  std::string out;                                   // statement: the file to write
  std::string newKey;                                // build: the public key that the channel changes to, on purpose
  int64_t build = 0;                                 // 0: not given
  int64_t jobs = 0;                                  // 0: not given, one job per processor
  int64_t keep = 2;                                  // prune: builds of each channel and platform whose objects stay
  int64_t graceHours = 24;                           // prune: objects younger than this stay
  bool remove = false;                               // prune: remove rather than list
  int64_t chunkThreshold = 0;                        // build: files this long or longer get a chunk index
  bool noChunks = false;                             // build: no chunk indexes at all
  int64_t validDays = 0;  // build, refresh: days the signed build stays current; 0: not given
  std::vector<std::string> positional;
};

// Messages to standard error, one line each, serialised across threads.
void say(std::string_view line);

// Throttled progress lines on standard error.
class Progress {
 public:
  explicit Progress(std::string what) : what_(std::move(what)) {}
  void add(int64_t files, int64_t bytes);
  void setTotal(int64_t files, int64_t bytes);
  void finish();

 private:
  void print(bool force);
  std::mutex mu_;
  std::string what_;
  int64_t files_ = 0, bytes_ = 0, totalFiles_ = 0, totalBytes_ = 0;
  int64_t lastNs_ = 0;
};

int keygenCommand(const Options& opt);
int buildCommand(const Options& opt);
int checkCommand(const Options& opt);
int pruneCommand(const Options& opt);
int refreshCommand(const Options& opt);

// The envelope of a payload signed with keys (sig by the first, sigs by all), as the store serves it: the
// manifest's, with its key statement, and the timestamp object's.
Result<std::string> signEnvelope(const std::string& payload, std::span<const Ed25519KeyPair> keys,
                                 const SignedStatement& statement = {});

// Writes channels/C/P.timestamp, naming the manifest envelope's bytes body of build, signed at `signedAt` and
// current for validSeconds, with a modification time later than that of the file it replaces.
Result<> writeTimestamp(const Path& store, std::string_view channel, std::string_view platform, std::string_view body,
                        int64_t build, int64_t signedAt, int64_t validSeconds, std::span<const Ed25519KeyPair> keys);
// How long the channel's timestamp object keeps a build current (its expiry less its signed time), none when the
// channel has none; an object that cannot be read is an error.
Result<std::optional<int64_t>> timestampValidity(const Path& store, std::string_view channel,
                                                 std::string_view platform);

int statementCommand(const Options& opt);

// The one way tarv-publish signs: a signature of bytes by each key, in order, each naming its key.
Result<Signatures> signAll(std::span<const Ed25519KeyPair> keys, std::string_view bytes);

// The public keys given to check or prune (--pubkey, repeated) as the signing keys of a keyring; a usage error
// is added for one that is not a key.
Keyring givenKeys(const std::vector<std::string>& pubkeys, std::string& usageError);
// The keys in a message: "K1" or "K1, K2".
std::string keyList(std::span<const PublicKey> keys);
// verifyEnvelope with the given keys; an envelope that reads but whose signatures none of the keys verifies fails
// with "WHAT verifies with none of the given keys (K1, K2): why".
Result<VerifiedManifest> verifyWithKeys(std::string_view body, const Keyring& ring, std::string_view what);

// The current UTC time as the manifest's creation time, e.g. "2024-05-01T12:00:00Z".
std::string nowUTC();

// The private key file: a comment line and the 32-byte seed in standard base64.
Result<Ed25519KeyPair> loadKey(const Path& file);

}  // namespace tarv::publish
