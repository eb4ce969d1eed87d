// Process entry of tarv-publish: the command line, the help text and the exit statuses.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/flags.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "publish/chunks.h"
#include "publish/publish.h"

namespace tarv::publish {
namespace {

// run prints this text exactly as it stands here, on standard output when help is asked for and on
// standard error when no command is given. Some defaults and limits are written out in it, such as
// 4194304 for --chunk-threshold, which is kDefaultChunkThreshold (4 << 20), so a change to the
// constant must be made here too. The raw literal ends at the first closing parenthesis directly
// followed by a double quote, so the text itself must not hold that pair.
constexpr std::string_view kUsage = R"(tarv-publish: publishes builds of the game to an update store for tarv-update.

Usage:
  tarv-publish keygen KEYFILE
      Makes an Ed25519 key pair. The private key goes to KEYFILE, a new file readable by its owner
      only (never printed); the public key is printed as standard base64, the value for the
      updater's TARV_PUBLIC_KEY.

  tarv-publish build --game DIR --store DIR --channel C --build N --key KEYFILE [--key KEYFILE2]
                     [--statement FILE] [--platform win] [--created TEXT] [--product NAME] [--engine TEXT]
                     [--scripts TEXT] [--jobs N] [--chunk-threshold BYTES] [--no-chunks]
                     [--new-key PUBLIC_KEY] [--valid-days N]
      Hashes every file of the game directory (N files at once, by default one per processor),
      writes each distinct content once under objects/xx/<sha256> (gzip when that saves space,
      raw otherwise; an object already in the store is never rewritten), keeps the signed manifest
      in the build history as channels/C/builds/PLATFORM/N.json (for prune), and writes it as
      channels/C/PLATFORM.json last, by an atomic rename, with a modification time later than that
      of the file it replaces. Every object it names, also one already in the store, gets the current
      time as its modification time before that (for prune's grace period). The player's files
      (userdata/, .tarv-update/, mod/mp_session.yaml), links and special files are left out, each
      with a message.
      Chunk indexes: a file of --chunk-threshold bytes or more (default 4194304, 4 MiB) is cut into
      content-defined chunks of 16 to 256 KiB, and its index (each chunk's length, stored length and
      digest) is stored as an object of its own, named in the file's entry ("cx"), so that an updater
      holding an older copy fetches only the chunks it lacks, as byte ranges of the object. Such a gzip
      object is written one gzip member per chunk, which still decodes whole as one stream. An object
      already in the store keeps its bytes: it takes up an index that a manifest of the store names for
      it, or gets one where its bytes allow (raw, or gzip one member per chunk). Updaters that know no
      indexes ignore them. --no-chunks publishes without them.
      A name the updater refuses stops the build: control characters, < > " | ? * \ :, a name ending
      in a dot or a blank, device names (CON, AUX, NUL, COM1, LPT1, aux.txt...), short-name shapes
      (PROGRA~1), and two names that differ only in letter case.
      Executables: on Linux a file with any execute bit set is marked executable; a build made
      on Windows marks none. The build number must be higher than the one published on that
      channel and platform. --created defaults to the current UTC time.
      The key: KEYFILE is the file keygen wrote, not the public key; on Linux a KEYFILE that its
      group or others may open is refused (chmod 600 fixes it). The manifest published on
      the channel now must verify with KEYFILE's public key, since the updaters in players' hands
      verify the next one with the key they hold; --new-key PUBLIC_KEY changes the channel's key on
      purpose (PUBLIC_KEY is KEYFILE's own, as keygen printed it; updaters built with the old key
      then refuse this build and every later one). Whatever is refused, the store stays as it was.
      Several keys: --key repeated signs with each (the envelope's "sigs", one per key) and the first
      also signs "sig", the one signature that updaters from before key lists read; the current
      manifest must verify with one of them. --statement FILE carries a key statement that the
      statement command wrote; without it, the statement of the current manifest is carried on, so
      that an updater that missed that build still learns it.
      Expiry: --valid-days N signs the build's time and an expiry N days later into the manifest, and
      writes channels/C/PLATFORM.timestamp after it: a small signed record of the manifest's SHA-256,
      build, signed time and expiry. Updaters install no build past its expiry (a frozen store or
      mirror is noticed); refresh moves it. On a channel that has a timestamp object, a build without
      --valid-days keeps that object's validity and rewrites it to name the new manifest.

  tarv-publish refresh --store DIR --channel C --key KEYFILE [--key KEYFILE2] --valid-days N
                       [--platform win]
      Re-signs channels/C/PLATFORM.timestamp with the current time and an expiry N days later, naming
      the manifest published there now, which stays as it is: an unchanged player's run costs one
      small request. The manifest must verify with one of the keys; the timestamp is signed with each,
      as build signs the manifest. Run it (from cron) well within N days; a store whose expiry passes
      reads to every player as frozen.

  tarv-publish statement --root-key KEYFILE [--root-key KEYFILE2] --version N
                         [--trust PUBLIC_KEY ...] [--revoke PUBLIC_KEY ...] --out FILE
      Writes a key statement signed by the root keys: the signing keys that updaters built with one
      of these root keys (TARV_ROOT_KEYS) trust from now on, and the keys they never trust again,
      built-in ones included. An updater takes a statement whose version is higher than every one
      it has taken and keeps it. Publish it with build --statement FILE.

  tarv-publish check --store DIR|URL --channel C --pubkey BASE64 [--pubkey BASE64] [--platform win]
      Verifies the signed manifest with the updater's own code and rules, then every object:
      present, of the stored size, decodable, and of the size and SHA-256 that the manifest gives;
      and every chunk index an entry names: present, of its SHA-256, decodable, of the entry's sizes,
      and each chunk's stored bytes in the object decoding alone to the chunk its digest names; and
      the timestamp object, where there is one (or the manifest declares one): signed with one of the
      keys, naming the manifest served, and not expired. The manifest must verify with one of the keys
      given.

  tarv-publish prune --store DIR --pubkey BASE64 [--pubkey BASE64] [--keep 2] [--grace-hours 24] [--delete]
      Lists on standard output, with their sizes in bytes, the objects (and temporaries of interrupted
      builds) that no manifest of the store names; with --delete it removes them. Kept are the objects,
      chunk indexes included, of every channel's current manifests, of the last --keep builds of each channel and platform in
      the build history (the previous build too by default, for the updaters still fetching it), and
      every file younger than --grace-hours (the objects of a build being made meanwhile). A manifest
      that cannot be read or verifies with none of the keys stops it before anything is removed, and so
      does a directory it walks (objects, objects/xx, channels, their history) that is a symbolic link
      or junction, which may lead into another store.

build, refresh and prune hold the lock file .tarv-publish.lock at the store's root while they run: a second one on
the same store stops at once with status 1. The lock ends with the process that holds it, however it ends;
the file stays (leave it out of copies of the store). check takes no lock.

Exit statuses:
  0  done; for check: the store is sound
  1  failed; for check: the store is not sound (every problem is listed on standard error)
  2  the command line is wrong

Progress and messages go to standard error; keygen prints the public key, prune the objects it lists or
removes on standard output.
)";

// The flags of one command, spelled with two dashes (one works too), in a set that stops at the first argument
// that is not a flag and fails on a flag the command does not take.
void defineFlags(const std::string& cmd, Options& o, FlagSet& flags) {
  // Each branch registers its own command's flags only, which is what makes a flag of another
  // command fail in parse. keygen matches no branch: its set stays empty and its KEYFILE arrives
  // as a positional argument.
  if (cmd == "build") {
    // Set before the flags are parsed, so that a --created on the command line replaces it and its
    // absence leaves the time at which the command line was read.
    o.created = nowUTC();
    flags.stringVar(&o.game, "game", "game directory");
    flags.stringVar(&o.store, "store", "store directory");
    flags.stringVar(&o.channel, "channel", "release channel");
    // Zero and negative numbers fall outside the range. That the number is higher than the
    // published one cannot be judged here, since nothing in this function reads the store.
    flags.intVar(&o.build, "build", "build number", 1, std::numeric_limits<int64_t>::max());
    // A repeatable flag, collected in a list. The order on the command line matters: the help text
    // promises that the first key also makes the single signature that older updaters read.
    flags.stringsVar(&o.keys, "key", "private key file");
    flags.stringVar(&o.statement, "statement", "key statement file");
    flags.stringVar(&o.platform, "platform", "platform");
    flags.stringVar(&o.created, "created", "creation time");
    flags.stringVar(&o.product, "product", "product name");
    flags.stringVar(&o.engine, "engine", "engine version");
    flags.stringVar(&o.scripts, "scripts", "scripts version");
    // No default is assigned here, so without the flag the field keeps what Options starts with.
    flags.intVar(&o.jobs, "jobs", "files hashed at once", 1, 256);
    // Assigned in this branch only, since build alone takes the threshold. It is inclusive: by
    // default a file of 4194304 bytes gets an index and one of 4194303 does not.
    o.chunkThreshold = kDefaultChunkThreshold;
    // The lower bound of 1 keeps 0 from serving as a way to turn indexes off; --no-chunks is the
    // flag for that.
    flags.intVar(&o.chunkThreshold, "chunk-threshold", "size in bytes from which a file gets a chunk index", 1,
                 std::numeric_limits<int64_t>::max());
    flags.boolVar(&o.noChunks, "no-chunks", "publish without chunk indexes");
    flags.stringVar(&o.newKey, "new-key", "public key that the channel changes to");
    // 3650 is ten years of 365 days. refresh registers the same field with the same range in its
    // own branch, so the two bounds have to be changed together.
    flags.intVar(&o.validDays, "valid-days", "days the signed build stays current", 1, 3650);
  } else if (cmd == "refresh") {
    // No --build or --created in this branch: refresh signs a new timestamp for the manifest
    // already published, whose number and creation time stay as they are.
    flags.stringVar(&o.store, "store", "store directory");
    flags.stringVar(&o.channel, "channel", "release channel");
    flags.stringsVar(&o.keys, "key", "private key file");
    flags.stringVar(&o.platform, "platform", "platform");
    flags.intVar(&o.validDays, "valid-days", "days the signed build stays current", 1, 3650);
  } else if (cmd == "check") {
    // The same field that holds a directory for the other commands may hold a URL here. It is
    // taken as plain text, and telling the two apart is left to the command.
    flags.stringVar(&o.store, "store", "store directory or URL");
    flags.stringVar(&o.channel, "channel", "release channel");
    // Public keys given as text go to a list apart from the private key files in keys, so check
    // and prune run without any private key.
    flags.stringsVar(&o.pubkeys, "pubkey", "public key");
    flags.stringVar(&o.platform, "platform", "platform");
  } else if (cmd == "prune") {
    flags.stringVar(&o.store, "store", "store directory");
    flags.stringsVar(&o.pubkeys, "pubkey", "public key");
    // At least 1, so prune cannot be told to keep no build of the history at all.
    flags.intVar(&o.keep, "keep", "builds kept of each channel and platform", 1, 1'000'000);
    // Longer than any build takes from its first object to its manifest; a day late costs only disk space.
    flags.intVar(&o.graceHours, "grace-hours", "age in hours under which every object stays", 1, 24 * 365 * 100);
    // The field has another name than the flag because delete is a keyword of C++.
    flags.boolVar(&o.remove, "delete", "remove what is listed");
  } else if (cmd == "statement") {
    // Root keys have a list of their own, so a key that signs statements is never mixed up with
    // the keys that build and refresh read from --key.
    flags.stringsVar(&o.rootKeys, "root-key", "root private key file");
    flags.intVar(&o.version, "version", "statement version", 1, std::numeric_limits<int64_t>::max());
    // trust and revoke are both repeatable and fill separate lists, in the order given.
    flags.stringsVar(&o.trust, "trust", "public key to trust");
    flags.stringsVar(&o.revoke, "revoke", "public key to revoke");
    flags.stringVar(&o.out, "out", "statement file to write");
  }
}

}  // namespace

// Returns the exit status of the process. The command line is judged in full, first the command's
// name and then its flags, before any command starts, so a mistake in it ends with kExitUsage and
// no work begun.
int run(int argc, char** argv) {
  const std::vector<std::string> args = commandLineArgs(argc, argv);
  // The size is tested first, so that args[1] is not read when there is none. With the program's
  // name alone the usage goes to standard error; with "help" after it, to standard output.
  if (args.size() < 2 || args[1] == "-h" || args[1] == "--help" || args[1] == "-help" || args[1] == "help") {
    (args.size() < 2 ? writeStderr : writeStdout)(kUsage);
    // The same test as above picks the status: a bare call counts as a wrong command line, while
    // help that was asked for is a success.
    return args.size() < 2 ? kExitUsage : kExitOk;
  }
  // A reference into args, which is const and lives until run returns, so it stays valid through
  // the dispatch below.
  const std::string& cmd = args[1];
  // A new command needs its name here, its flags in defineFlags and its call in the dispatch
  // below. Without the first it is refused at this point, before the other two are reached.
  if (cmd != "keygen" && cmd != "build" && cmd != "check" && cmd != "prune" && cmd != "refresh" && cmd != "statement") {
    writeStderr("tarv-publish: unknown command " + quote(cmd) +
                " (keygen, build, refresh, check, prune, statement; --help explains them)\n");
    return kExitUsage;
  }
  // Declared before flags, which is given pointers to its fields, so that the fields outlive the
  // set that writes to them.
  Options opt;
  FlagSet flags("tarv-publish", "--");
  defineFlags(cmd, opt, flags);
  // Skips the program's name and the command: "tarv-publish check --store s" leaves "--store s".
  // At least two arguments are certain here, so with exactly two the span is empty and still in
  // range.
  if (auto st = flags.parse(std::span(args).subspan(2)); !st) {
    // A request for help after a command comes back from parse as an error, but it is no failure:
    // it gets the usage on standard output and status 0, unlike the errors below.
    if (st.error().is(errHelp)) {
      writeStdout(kUsage);
      return kExitOk;
    }
    writeStderr("tarv-publish: " + st.error().message() + "\n");
    return kExitUsage;
  }
  // What is left from the first argument that is not a flag. "keygen my.key" leaves "my.key";
  // "check x --store s" leaves all three words, so that --store is not read as a flag.
  opt.positional = flags.args();
  // Done once for all commands, before any of them can hash or sign, and after the returns for
  // help and for a wrong command line, which need no cryptography.
  cryptoInit();
  // From here on the status is the command's own and is passed on unchanged.
  if (cmd == "keygen") return keygenCommand(opt);
  if (cmd == "build") return buildCommand(opt);
  if (cmd == "prune") return pruneCommand(opt);
  if (cmd == "refresh") return refreshCommand(opt);
  if (cmd == "statement") return statementCommand(opt);
  // Only "check" is left by now. A name accepted by the test above but given no line here would
  // run as check.
  return checkCommand(opt);
}

}  // namespace tarv::publish

// The language wants main in the global namespace, so it only hands its arguments to run and
// returns the status.
int main(int argc, char** argv) { return tarv::publish::run(argc, argv); }
