// Start-up: flags, game root, configuration, the client and the Updater, the final report.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "main/build_values.h"
#include "main/output.h"
#include "platform/console.h"
#include "update/updater.h"

namespace tarv {

// Stored as config.json in the state directory: the user's choices given by flag.
struct localConfig {
  std::string Server;
  std::string Channel;
};

template <class V, class R>
requires SameRecord<R, localConfig>
void jsonFields(R& c, V&& f) {
  f("server", c.Server, omitEmpty);
  f("channel", c.Channel, omitEmpty);
}

// Shown in human mode before the updater waits for Enter in a console window of its own.
inline constexpr std::string_view kPressEnterLine = "Нажмите Enter, чтобы закрыть окно.";

// On the way out of a run: when the console window would close with the process (a double click), shows
// kPressEnterLine and waits for Enter, so that the report can be read.
void holdOwnConsole(bool machine);

// What run takes from the build and the process; tests replace parts of it.
struct runEnv {
  std::string version = buildVersion;
  std::string key = publicKey;
  std::string signingKeys = tarv::signingKeys;
  std::string rootKeys = tarv::rootKeys;
  std::string server = defaultServer;
  std::string channel = defaultChannel;
  std::chrono::milliseconds bodyIdleTimeout = bodyIdleLimit;
  TextWriter stdoutWriter = writeStdout;
  TextWriter stderrWriter = writeStderr;
  // Runs the update once the Updater is built; the default calls its Run.
  std::function<Result<Manifest>(Updater&, const Context&)> update = [](Updater& u, const Context& ctx) {
    return u.Run(ctx);
  };
  // Called once after the final report, with the machine-mode flag.
  std::function<void(bool machine)> beforeExit = holdOwnConsole;
};

// The whole run of the process; returns the exit status.
int run(int argc, char** argv);
// The same with the arguments after the program name and the given environment.
int runWith(std::string_view program, std::span<const std::string> args, const runEnv& env);

// The absolute game root for the flag root (empty: one level above the executable's directory).
Result<Path> gameRoot(std::string_view flag);
std::string first(std::string_view a, std::string_view b);

}  // namespace tarv
