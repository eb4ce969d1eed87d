// tarv-publish: key generation, building a store from a game directory, checking a store.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "manifest/store_layout.h"
#include "platform/crypto.h"

namespace tarv::publish {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the work failed, or check found the store unsound
inline constexpr int kExitUsage = 2;   // the command line was wrong

// Command-line options: "--name value", "--name=value" or the same with one dash; the rest are positional.
struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  bool help = false;  // -h, -help, --help
  std::string get(const std::string& name, std::string def = {}) const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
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

// The private key file: a comment line and the 32-byte seed in standard base64.
Result<Ed25519KeyPair> loadKey(const Path& file);

// Channel and platform names become directory and file names in the store.
bool safeStoreName(std::string_view s);

}  // namespace tarv::publish
