// Process entry of tarv-publish: the command line, the help text and the exit statuses.
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "publish/publish.h"

namespace tarv::publish {
namespace {

constexpr std::string_view kUsage = R"(tarv-publish: publishes builds of the game to an update store for tarv-update.

Usage:
  tarv-publish keygen KEYFILE
      Makes an Ed25519 key pair. The private key goes to KEYFILE, a new file readable by its owner
      only (never printed); the public key is printed as standard base64, the value for the
      updater's TARV_PUBLIC_KEY.

  tarv-publish build --game DIR --store DIR --channel C --build N --key KEYFILE
                     [--platform win] [--created TEXT] [--product NAME] [--engine TEXT]
                     [--scripts TEXT] [--jobs N]
      Hashes every file of the game directory (N files at once, by default one per processor),
      writes each distinct content once under objects/xx/<sha256> (gzip when that saves space,
      raw otherwise; an object already in the store is never rewritten), and writes the signed
      manifest channels/C/PLATFORM.json last, by an atomic rename. The player's files (userdata/,
      .tarv-update/, mod/mp_session.yaml), links and special files are left out, each with a message.
      A name the updater refuses stops the build: control characters, < > " | ? * \ :, a name ending
      in a dot or a blank, device names (CON, AUX, NUL, COM1, LPT1, aux.txt...), short-name shapes
      (PROGRA~1), and two names that differ only in letter case.
      Executables: on Linux a file with any execute bit set is marked executable; a build made
      on Windows marks none. The build number must be higher than the one published on that
      channel and platform. --created defaults to the current UTC time.

  tarv-publish check --store DIR|URL --channel C --pubkey BASE64 [--platform win]
      Verifies the signed manifest with the updater's own code and rules, then every object:
      present, of the stored size, decodable, and of the size and SHA-256 that the manifest gives.

Exit statuses:
  0  done; for check: the store is sound
  1  failed; for check: the store is not sound (every problem is listed on standard error)
  2  the command line is wrong

Progress and messages go to standard error; keygen prints the public key on standard output.
)";

// Parses "--name value", "--name=value" (one or two dashes); a lone "--" ends the options.
Result<Options> parseOptions(const std::vector<std::string>& args, size_t from) {
  Options o;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      o.positional.insert(o.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      o.positional.push_back(a);
      continue;
    }
    std::string_view name(a);
    name.remove_prefix(a[1] == '-' ? 2 : 1);
    if (name == "h" || name == "help") {
      o.help = true;
      continue;
    }
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      o.values[std::string(name.substr(0, eq))] = std::string(name.substr(eq + 1));
      continue;
    }
    if (i + 1 >= args.size()) return fail(errorf("flag needs a value: %s", a));
    o.values[std::string(name)] = args[++i];
  }
  return o;
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args = commandLineArgs(argc, argv);
  if (args.size() < 2 || args[1] == "-h" || args[1] == "--help" || args[1] == "-help" || args[1] == "help") {
    (args.size() < 2 ? writeStderr : writeStdout)(kUsage);
    return args.size() < 2 ? kExitUsage : kExitOk;
  }
  auto opt = parseOptions(args, 2);
  if (!opt) {
    writeStderr("tarv-publish: " + opt.error().message() + "\n");
    return kExitUsage;
  }
  if (opt->help) {
    writeStdout(kUsage);
    return kExitOk;
  }
  cryptoInit();
  const std::string& cmd = args[1];
  if (cmd == "keygen") return keygenCommand(*opt);
  if (cmd == "build") return buildCommand(*opt);
  if (cmd == "check") return checkCommand(*opt);
  writeStderr("tarv-publish: unknown command " + quote(cmd) + " (keygen, build, check; --help explains them)\n");
  return kExitUsage;
}

}  // namespace tarv::publish

int main(int argc, char** argv) { return tarv::publish::run(argc, argv); }
