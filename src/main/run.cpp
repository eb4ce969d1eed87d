// Start-up: flags, game root, configuration, the client and the Updater, the final report.
#include "main/run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/json_file.h"
#include "manifest/store_layout.h"
#include "platform/args.h"
#include "platform/http_client.h"
#include "platform/interrupt.h"
#include "platform/self_path.h"
#include "update/state_dir.h"

namespace tarv {

std::string first(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

namespace {

// Stands in for the store when config.json holds an address or channel that cannot be used: every request fails
// with why, so the run ends as it does when the store cannot be reached, and an interrupted install is still
// settled first.
class refusingClient final : public HttpClient {
 public:
  explicit refusingClient(Error why) : why_(std::move(why)) {}
  Result<HttpResponse> get(const Context&, const HttpRequest&) override { return fail(why_); }

 private:
  Error why_;
};

// Calls the run's exit hook when the scope ends, after whatever the return statement reported.
class exitHook {
 public:
  exitHook(const runEnv& env, bool machine) : env_(env), machine_(machine) {}
  exitHook(const exitHook&) = delete;
  exitHook& operator=(const exitHook&) = delete;
  ~exitHook() {
    if (env_.beforeExit) env_.beforeExit(machine_);
  }

 private:
  const runEnv& env_;
  bool machine_;
};

// The keys built in: the public key and the signing keys as signing keys, the root keys as root keys. None when a
// key does not decode or there is no key to check a manifest with at all.
std::optional<Keyring> builtInKeys(const runEnv& env) {
  Keyring ring;
  auto add = [](std::vector<PublicKey>& to, std::string_view list) {
    for (size_t at = 0; at <= list.size();) {
      size_t end = std::min(list.find(';', at), list.size());
      if (end > at) {
        auto k = parsePublicKey(list.substr(at, end - at));
        if (!k) return false;
        to.push_back(*k);
      }
      at = end + 1;
    }
    return true;
  };
  if (!add(ring.Signing, env.key) || !add(ring.Signing, env.signingKeys) || !add(ring.Root, env.rootKeys) ||
      (ring.Signing.empty() && ring.Root.empty()))
    return std::nullopt;
  return ring;
}

}  // namespace

void holdOwnConsole(bool machine) {
  if (!waitsBeforeClosing(probeConsole(), machine)) return;
  writeStdout(std::string(kPressEnterLine) + "\n");
  waitForEnter();
}

Result<Path> gameRoot(std::string_view flag) {
  if (!flag.empty()) return absolutePath(pathFromUTF8(flag));
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  // The updater lives in a subdirectory of the game.
  return parentDir(parentDir(*exe));
}

int run(int argc, char** argv) {
  std::vector<std::string> args = commandLineArgs(argc, argv);
  if (args.empty()) return runWith("", {}, runEnv{});
  return runWith(args[0], std::span(args).subspan(1), runEnv{});
}

int runWith(std::string_view program, std::span<const std::string> args, const runEnv& env) {
  std::string rootFlag, channelFlag, serverFlag;
  bool verify = false, machine = false, version = false;
  FlagSet flags{std::string(program)};
  flags.stringVar(&rootFlag, "root", "каталог игры (по умолчанию — на уровень выше каталога апдейтера)");
  flags.stringVar(&channelFlag, "channel", "канал выпусков");
  flags.stringVar(&serverFlag, "server", "адрес склада обновлений");
  flags.boolVar(&verify, "verify", "пересчитать хэши всех файлов");
  flags.boolVar(&machine, "machine", "вывод для окна запуска");
  flags.boolVar(&version, "version", "версия апдейтера");
  if (int st = flags.parseOrStatus(args, env.stderrWriter); st >= 0) return st;
  // A value that cannot work is refused before it is used or stored: remembered, it would break every later run.
  auto badCommandLine = [&](const std::string& line) {
    env.stderrWriter(line + "\n" + flags.usage());
    return 2;
  };
  // Whatever follows the flags was not meant as the updater reads it (a path with a blank, not quoted).
  if (!flags.args().empty())
    return badCommandLine(
        format("лишний аргумент %q после флагов — путь с пробелами возьмите в кавычки", flags.args().front()));
  if (!serverFlag.empty())
    if (auto st = checkStoreAddress(serverFlag); !st)
      return badCommandLine(format("недопустимое значение %q флага -server: %v", serverFlag, st.error()));
  if (!channelFlag.empty())
    if (auto st = checkChannelName(channelFlag); !st)
      return badCommandLine(format("недопустимое значение %q флага -channel: %v", channelFlag, st.error()));

  if (version) {
    env.stdoutWriter(std::string(env.version) + "\n");
    return 0;
  }

  auto out = newOutput(machine);
  out->stdoutWriter = env.stdoutWriter;
  out->stderrWriter = env.stderrWriter;
  // Declared before the interrupt guard, so that Ctrl+C while waiting for Enter closes the window as usual.
  exitHook hold(env, machine);

  auto root = gameRoot(rootFlag);
  if (!root) return out->fail(root.error());

  auto keys = builtInKeys(env);
  if (!keys) return out->fail(Error("апдейтер собран без ключа подписи"));

  // A missing or broken config.json counts as empty.
  Path configPath = *root / stateDir::kDir / stateDir::kConfig;
  localConfig cfg;
  (void)readJSON(configPath, cfg);
  if (!channelFlag.empty() || !serverFlag.empty()) {
    // A flag left empty keeps what is stored.
    if (!serverFlag.empty()) cfg.Server = serverFlag;
    if (!channelFlag.empty()) cfg.Channel = channelFlag;
    (void)makeDirs(configPath.parent_path());
    if (auto st = writeJSON(configPath, cfg); !st) return out->fail(st.error());
  }

  HttpClientOptions clientOpts;
  clientOpts.bodyIdleTimeout = env.bodyIdleTimeout;
  std::unique_ptr<HttpClient> client = newHttpClient(clientOpts);
  // An older updater stored flags unchecked.
  if (!cfg.Server.empty())
    if (auto st = checkStoreAddress(cfg.Server); !st)
      client = std::make_unique<refusingClient>(
          errorf("в %s записан недопустимый адрес склада обновлений %q: %v — задайте верный флагом -server",
                 pathUTF8(configPath), cfg.Server, st.error()));
  if (!cfg.Channel.empty())
    if (auto st = checkChannelName(cfg.Channel); !st)
      client = std::make_unique<refusingClient>(
          errorf("в %s записан недопустимый канал %q: %v — задайте верный флагом -channel", pathUTF8(configPath),
                 cfg.Channel, st.error()));

  Updater u;
  u.Root = *root;
  u.Server = first(cfg.Server, env.server);
  u.Channel = first(cfg.Channel, env.channel);
  u.Platform = "win";
  u.Keys = std::move(*keys);
  u.Client = client.get();
  u.Progress = [o = out.get()](std::string_view phase, int64_t done, int64_t total) {
    o->progress(phase, done, total);
  };
  u.Status = [o = out.get()](std::string_view message) { o->status(message); };
  u.Workers = 4;
  u.Verify = verify;

  if (u.Server.empty()) return out->fail(Error("не задан адрес склада обновлений"));

  // Declared after everything the report uses, so the interrupt stays absorbed until the
  // final report is written and the default handling returns only on the way out.
  Context ctx;
  InterruptGuard guard(ctx);

  auto m = env.update(u, ctx);
  if (!m) {
    // A store whose signed build is out of date is as good as unreachable: the installed game may still be played.
    if ((m.error().is(errOffline) || m.error().is(errStaleStore)) && statPath(u.dir({stateDir::kInstalled}))) {
      out->offline(m.error());
      return 2;
    }
    return out->fail(m.error());
  }
  out->done(*m);
  return 0;
}

}  // namespace tarv
