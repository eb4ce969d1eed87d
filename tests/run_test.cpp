// Start-up in-process: flags, version, key, config.json, the Updater handed to the engine and the outcome.
#include "main/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/self_path.h"
#include "support/temp_dir.h"

namespace tarv {
namespace {

using test::TempDir;
using Args = std::vector<std::string>;

std::string base64Of(size_t n) {
  std::vector<unsigned char> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i + 1);
  return encodeBase64(b);
}

// What the engine was handed; the fields that matter to start-up.
struct Seen {
  Path root;
  std::string server, channel, platform;
  Keyring keys;
  int workers = 0;
  bool verify = false, client = false, progress = false, status = false;
};

// One in-process run with captured output and a stand-in engine.
struct Runner {
  TempDir dir;
  runEnv env;
  std::string out, err;
  std::optional<Seen> seen;
  std::vector<bool> exits;  // the machine flag of each call of the exit hook
  // What the stand-in engine does with the Updater; by default it succeeds with build 7.
  std::function<Result<Manifest>(Updater&)> engine = [](Updater&) {
    Manifest m;
    m.Build = 7;
    m.Created = "2024-05-01";
    return Result<Manifest>(m);
  };

  Runner() {
    env.version = "0123456789ab";
    env.key = base64Of(32);
    // The lists of this build's configure stay out of the tests.
    env.signingKeys.clear();
    env.rootKeys.clear();
    env.server = "https://default.example/store";
    env.channel = "stable";
    env.stdoutWriter = [this](std::string_view s) { out += s; };
    env.stderrWriter = [this](std::string_view s) { err += s; };
    env.beforeExit = [this](bool machine) { exits.push_back(machine); };
    env.update = [this](Updater& u, const Context&) {
      seen = Seen{u.Root,    u.Server, u.Channel,           u.Platform,       u.Keys,
                  u.Workers, u.Verify, u.Client != nullptr, bool(u.Progress), bool(u.Status)};
      return engine(u);
    };
  }

  std::string root() const { return pathUTF8(dir.path()); }
  // Runs with "-root <temp dir>" in front of args.
  int operator()(Args args) {
    out.clear();
    err.clear();
    seen.reset();
    exits.clear();
    args.insert(args.begin(), {"-root", root()});
    return runWith("tarv-update", args, env);
  }
  std::string config() const { return dir.read(".tarv-update/config.json"); }
};

const std::string kUsage =
    "Usage of tarv-update:\n"
    "  -channel string\n    \tканал выпусков\n"
    "  -machine\n    \tвывод для окна запуска\n"
    "  -root string\n    \tкаталог игры (по умолчанию — на уровень выше каталога апдейтера)\n"
    "  -server string\n    \tадрес склада обновлений\n"
    "  -verify\n    \tпересчитать хэши всех файлов\n"
    "  -version\n    \tверсия апдейтера\n";

TEST(Run, FlagErrorsAndHelp) {
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {"undefined flag", {"-machine", "-bogus"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {"undefined flag after -version", {"-version", "-bogus"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {"malformed flag", {"---machine"}, 2, "bad flag syntax: ---machine\n" + kUsage},
      {"missing value", {"-server"}, 2, "flag needs an argument: -server\n" + kUsage},
      {"bad boolean", {"-verify=yes"}, 2, "invalid boolean value \"yes\" for -verify: parse error\n" + kUsage},
      {"help", {"-machine", "-h"}, 0, kUsage},
      {"long help", {"--help"}, 0, kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    EXPECT_EQ(r(c.args), c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.seen);
    EXPECT_FALSE(r.dir.exists(".tarv-update"));
  }
}

TEST(Run, LeftoverArgumentsAreRefused) {
  struct Case {
    const char* name;
    Args args;
    std::string first;  // the argument named
  } cases[] = {
      {"a word", {"stray"}, "stray"},
      {"a path with a blank, unquoted",
       {"-root", "games/My", "Game", "-server", "http://a.example", "-machine"},
       "Game"},
      {"after --", {"-machine", "--", "x"}, "x"},
      {"a lone dash", {"-machine", "-"}, "-"},
      {"with -version", {"-version", "x"}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    EXPECT_EQ(r(c.args), 2);
    EXPECT_EQ(r.err,
              "лишний аргумент " + quote(c.first) + " после флагов — путь с пробелами возьмите в кавычки\n" + kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.seen);
    EXPECT_FALSE(r.dir.exists(".tarv-update"));
  }
  // A lone "--" with nothing after it leaves nothing over.
  Runner r;
  EXPECT_EQ(r({"-machine", "--"}), 0);
  EXPECT_EQ(r.out, "OK 7\n");
}

const std::string kScheme = "адрес должен начинаться с http:// или https://";
const std::string kBlank = "в адресе не должно быть пробелов и управляющих символов";
const std::string kPort = "порт должен быть числом от 1 до 65535";
const std::string kNoHost = "в адресе нет имени сервера";
const std::string kChannelChars =
    "в имени канала допустимы только латинские буквы, цифры, точка, дефис и подчёркивание";
const std::string kChannelDots = "имя канала не может быть «.» или «..»";

// Values of -server and -channel; an empty reason means the value is taken.
struct valueCase {
  std::string flag, value, reason;
};
const valueCase kValueCases[] = {
    {"server", "http://127.0.0.1:47180/game", ""},
    {"server", "https://updates.example/game/", ""},
    {"server", "HTTPS://updates.example", ""},
    {"server", "http://[::1]:8080/store", ""},
    {"server", "http://user:secret@h.example:1/x", ""},
    {"server", "http://h.example:65535", ""},
    {"server", "http://h.example/a%20b/channels/", ""},
    {"server", "http://h.example/game/channels/stable", ""},
    {"server", "127.0.0.1:47180/game", kScheme},
    {"server", "ftp://h.example/game", kScheme},
    {"server", "file:///srv/store", kScheme},
    {"server", "http:/h.example", kScheme},
    {"server", "http://h.example:99999/game", kPort},
    {"server", "http://h.example:0/game", kPort},
    {"server", "http://h.example:/game", kPort},
    {"server", "http://h.example:8o/game", kPort},
    {"server", "http://h.example:+80/game", kPort},
    {"server", " http://h.example/game", kBlank},
    {"server", "http://h.example/my game", kBlank},
    {"server", "http://h.example/game\n", kBlank},
    {"server", "http://h.example/game\x7f", kBlank},
    {"server", "http://h.example/game?x=1", "в адресе склада не бывает запроса («?…»)"},
    {"server", "http://h.example/game#top", "в адресе склада не бывает фрагмента («#…»)"},
    {"server", "http:///game", kNoHost},
    {"server", "https://", kNoHost},
    {"server", "http://:80/game", kNoHost},
    {"server", "http://user@/game", kNoHost},
    {"server", "http://h.example/%zz", "за «%» в адресе должны идти две шестнадцатеричные цифры"},
    {"server", "http://h.example/a%2", "за «%» в адресе должны идти две шестнадцатеричные цифры"},
    {"server", "http://[::1/game", "в адресе не закрыта скобка «]» после адреса IPv6"},
    {"server", "http://[::1]x/game", "после «]» в адресе может идти только порт"},
    {"server", "http://h.example/game/channels/stable/win.json",
     "это адрес файла канала, а нужен адрес склада — без /channels/… в конце"},
    {"channel", "beta", ""},
    {"channel", "Beta-2_x.1", ""},
    {"channel", "../../b1/channels/stable", kChannelChars},
    {"channel", "beta test", kChannelChars},
    {"channel", "бета", kChannelChars},
    {"channel", "a\\b", kChannelChars},
    {"channel", "stable?x=1", kChannelChars},
    {"channel", "..", kChannelDots},
    {"channel", ".", kChannelDots},
};

TEST(Run, ServerAndChannelFlagsAreCheckedBeforeTheyAreStored) {
  const std::string stored = R"({"server":"http://kept.example/s","channel":"kept"})";
  for (const auto& c : kValueCases) {
    SCOPED_TRACE(c.flag + " " + quote(c.value));
    for (bool withConfig : {false, true}) {
      Runner r;
      if (withConfig) r.dir.write(".tarv-update/config.json", stored);
      int st = r({"-" + c.flag, c.value, "-machine"});
      if (c.reason.empty()) {
        EXPECT_EQ(st, 0) << r.err;
        ASSERT_TRUE(r.seen);
        EXPECT_EQ(c.flag == "server" ? r.seen->server : r.seen->channel, c.value);
        EXPECT_NE(r.config().find(quote(c.value)), std::string::npos) << r.config();
        continue;
      }
      EXPECT_EQ(st, 2);
      EXPECT_EQ(r.err,
                "недопустимое значение " + quote(c.value) + " флага -" + c.flag + ": " + c.reason + "\n" + kUsage);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(r.seen);
      if (withConfig)
        EXPECT_EQ(r.config(), stored);
      else
        EXPECT_FALSE(r.dir.exists(".tarv-update"));
    }
  }
  // A refused value refuses the whole line, whatever else it asks for.
  Runner r;
  EXPECT_EQ(r({"-server", "ftp://h.example", "-version"}), 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r({"-server", "http://good.example", "-channel", "a/b"}), 2);
  EXPECT_FALSE(r.dir.exists(".tarv-update"));
}

// What an older updater stored unchecked ends the run as an unreachable store does: no request is sent, and the
// launcher may still start the installed game.
TEST(Run, StoredValuesThatFailTheCheckEndTheRunAsOffline) {
  for (const auto& c : kValueCases) {
    if (c.reason.empty()) continue;
    SCOPED_TRACE(c.flag + " " + quote(c.value));
    for (bool installed : {true, false}) {
      Runner r;
      localConfig cfg;
      (c.flag == "server" ? cfg.Server : cfg.Channel) = c.value;
      const std::string stored = encodeJSON(cfg);
      r.dir.write(".tarv-update/config.json", stored);
      if (installed) r.dir.write(".tarv-update/installed.json", "{}");
      r.engine = [](Updater& u) { return u.fetchManifest(Context()); };
      const std::string what = c.flag == "server" ? "адрес склада обновлений" : "канал";
      const std::string message = "нет связи с сервером обновлений: в " +
                                  pathUTF8(r.dir.path() / ".tarv-update" / "config.json") + " записан недопустимый " +
                                  what + " " + quote(c.value) + ": " + c.reason + " — задайте верный флагом -" + c.flag;
      EXPECT_EQ(r({"-machine"}), installed ? 2 : 1);
      EXPECT_EQ(r.out, (installed ? "OFFLINE " : "E ") + oneLine(message) + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.config(), stored);
      // Human mode says the same.
      EXPECT_EQ(r({}), installed ? 2 : 1);
      EXPECT_EQ(installed ? r.out : r.err,
                installed ? message + "\nЗапускаю то, что уже стоит.\n" : "Ошибка: " + message + "\n");
    }
  }
  // A good value given by flag replaces the bad one, and the run goes on.
  Runner r;
  r.dir.write(".tarv-update/config.json", R"({"server":"ftp://old.example"})");
  EXPECT_EQ(r({"-server", "https://new.example/game", "-machine"}), 0);
  EXPECT_EQ(r.config(), R"({"server":"https://new.example/game"})");
  EXPECT_EQ(r.out, "OK 7\n");
}

TEST(Run, VersionPrintsOnlyTheVersion) {
  Runner r;
  r.env.key = "not a key";
  EXPECT_EQ(r({"-server", "https://x.example", "-channel", "beta", "-machine", "-verify", "-version"}), 0);
  EXPECT_EQ(r.out, "0123456789ab\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.seen);
  EXPECT_FALSE(r.dir.exists(".tarv-update"));
  // -version=false is an ordinary run.
  r.env.key = base64Of(32);
  EXPECT_EQ(r({"-version=false", "-machine"}), 0);
  EXPECT_EQ(r.out, "OK 7\n");
}

TEST(Run, KeyMustDecodeToExactly32Bytes) {
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"31 bytes", base64Of(31)},
      {"33 bytes", base64Of(33)},
      {"not base64", "!!!!" + base64Of(32).substr(4)},
      {"missing padding", base64Of(32).substr(0, 43)},
  };
  for (const auto& c : cases) {
    for (bool machine : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (machine ? " (machine)" : " (human)"));
      Runner r;
      r.env.key = c.key;
      Args args = {"-server", "https://x.example"};
      if (machine) args.push_back("-machine");
      EXPECT_EQ(r(args), 1);
      if (machine) {
        EXPECT_EQ(r.out, "E апдейтер собран без ключа подписи\n");
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Ошибка: апдейтер собран без ключа подписи\n");
      }
      EXPECT_FALSE(r.seen);
      // The key is checked before the flags are stored.
      EXPECT_FALSE(r.dir.exists(".tarv-update/config.json"));
    }
  }
}

TEST(Run, BuiltInKeyListsMakeTheKeyring) {
  const std::string a = encodeBase64(std::vector<unsigned char>(32, 'a')),
                    b = encodeBase64(std::vector<unsigned char>(32, 'b')),
                    c = encodeBase64(std::vector<unsigned char>(32, 'c'));
  struct Case {
    const char* name;
    std::string key, signing, root;
    std::vector<std::string> wantSigning, wantRoot;  // both empty: refused
  } cases[] = {
      {"the public key alone", a, "", "", {a}, {}},
      {"the public key and two signing keys", a, b + ";" + c, "", {a, b, c}, {}},
      {"signing keys without the public key", "", b + ";" + c, "", {b, c}, {}},
      {"a root key alone", "", "", c, {}, {c}},
      {"every list", a, b, c, {a, b}, {c}},
      {"a list item that is no key", a, b + ";not a key", "", {}, {}},
      {"a root item that is no key", a, "", base64Of(31), {}, {}},
      {"no key at all", "", "", "", {}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Runner r;
    r.env.key = k.key;
    r.env.signingKeys = k.signing;
    r.env.rootKeys = k.root;
    const int status = r({"-server", "https://x.example", "-machine"});
    if (k.wantSigning.empty() && k.wantRoot.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(r.out, "E апдейтер собран без ключа подписи\n");
      EXPECT_FALSE(r.seen);
      continue;
    }
    EXPECT_EQ(status, 0) << r.out;
    ASSERT_TRUE(r.seen);
    std::vector<std::string> signing, root;
    for (const PublicKey& key : r.seen->keys.Signing) signing.push_back(encodeBase64(key));
    for (const PublicKey& key : r.seen->keys.Root) root.push_back(encodeBase64(key));
    EXPECT_EQ(signing, k.wantSigning);
    EXPECT_EQ(root, k.wantRoot);
  }
}

TEST(Run, UpdaterFromFlagsAndDefaults) {
  Runner r;
  ASSERT_EQ(r({"-machine"}), 0);
  ASSERT_TRUE(r.seen);
  EXPECT_EQ(r.seen->root, r.dir.path());
  EXPECT_EQ(r.seen->server, "https://default.example/store");
  EXPECT_EQ(r.seen->channel, "stable");
  EXPECT_EQ(r.seen->platform, "win");
  ASSERT_EQ(r.seen->keys.Signing.size(), 1u);
  EXPECT_EQ(encodeBase64(r.seen->keys.Signing[0]), base64Of(32));
  EXPECT_TRUE(r.seen->keys.Root.empty());
  EXPECT_EQ(r.seen->workers, 4);
  EXPECT_FALSE(r.seen->verify);
  EXPECT_TRUE(r.seen->client);
  EXPECT_TRUE(r.seen->progress);
  EXPECT_TRUE(r.seen->status);
  // Defaults are not stored.
  EXPECT_FALSE(r.dir.exists(".tarv-update/config.json"));

  ASSERT_EQ(r({"-verify", "-machine"}), 0);
  EXPECT_TRUE(r.seen->verify);
}

TEST(Run, BuiltInDefaults) {
  // The build fixes the channel "stable" and the server and version it was configured with.
  const runEnv built;
  EXPECT_EQ(built.channel, "stable");
  EXPECT_EQ(built.server, TARV_DEFAULT_SERVER);
  EXPECT_EQ(built.version, TARV_BUILD_VERSION);
  // Without config.json and flags, the run takes them.
  Runner r;
  r.env.server = "https://built-in.example/store";
  r.env.channel = "built-in";
  ASSERT_EQ(r({}), 0);
  ASSERT_TRUE(r.seen);
  EXPECT_EQ(r.seen->channel, "built-in");
  EXPECT_EQ(r.seen->server, "https://built-in.example/store");
}

TEST(Run, ConfigPersistsFlags) {
  Runner r;
  // The server given once is stored and used by later runs without flags.
  ASSERT_EQ(r({"-server", "http://a.example/s"}), 0);
  EXPECT_EQ(r.config(), R"({"server":"http://a.example/s"})");
  ASSERT_EQ(r({}), 0);
  EXPECT_EQ(r.seen->server, "http://a.example/s");
  EXPECT_EQ(r.seen->channel, "stable");

  // A channel joins the stored server.
  ASSERT_EQ(r({"--channel=beta"}), 0);
  EXPECT_EQ(r.config(), R"({"server":"http://a.example/s","channel":"beta"})");
  EXPECT_EQ(r.seen->channel, "beta");

  // An empty flag never clears a stored value.
  ASSERT_EQ(r({"-channel", "", "-server", "http://b.example"}), 0);
  EXPECT_EQ(r.config(), R"({"server":"http://b.example","channel":"beta"})");
  EXPECT_EQ(r.seen->server, "http://b.example");
  EXPECT_EQ(r.seen->channel, "beta");

  // Only empty flags: nothing is written (the hand-made layout survives).
  r.dir.write(".tarv-update/config.json", "{ \"Channel\": \"dev\" }\n");
  ASSERT_EQ(r({"-channel=", "-server="}), 0);
  EXPECT_EQ(r.config(), "{ \"Channel\": \"dev\" }\n");
  EXPECT_EQ(r.seen->channel, "dev");
  EXPECT_EQ(r.seen->server, "https://default.example/store");
}

TEST(Run, BrokenConfigCountsAsEmpty) {
  for (std::string text : {"", "{", "[1,2]", "{\"server\":5}", "null", "{\"server\":\"\"}"}) {
    SCOPED_TRACE(text);
    Runner r;
    r.dir.write(".tarv-update/config.json", text);
    ASSERT_EQ(r({}), 0);
    EXPECT_EQ(r.seen->server, "https://default.example/store");
    EXPECT_EQ(r.seen->channel, "stable");
    // Given a flag, the file is rewritten from what could be read.
    ASSERT_EQ(r({"-channel", "beta"}), 0);
    EXPECT_EQ(r.config(), R"({"channel":"beta"})");
  }
}

TEST(Run, UnwritableConfigFailsBeforeTheEngine) {
  for (bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "machine" : "human");
    Runner r;
    r.dir.write(".tarv-update", "a file where the state directory belongs");
    Args args = {"-server", "http://a.example"};
    if (machine) args.push_back("-machine");
    EXPECT_EQ(r(args), 1);
    EXPECT_FALSE(r.seen);
    std::string path = pathUTF8(r.dir.path() / ".tarv-update" / "config.json");
    if (machine) {
      EXPECT_TRUE(r.out.starts_with("E ")) << r.out;
      EXPECT_NE(r.out.find(path), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("Ошибка: ")) << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
  }
}

TEST(Run, NoServerAnywhere) {
  Runner r;
  r.env.server = "";
  EXPECT_EQ(r({"-machine", "-channel", "beta"}), 1);
  EXPECT_EQ(r.out, "E не задан адрес склада обновлений\n");
  EXPECT_FALSE(r.seen);
}

TEST(Run, Outcomes) {
  Manifest ok;
  ok.Build = 12;
  ok.Created = "2024-06-01 10:00";
  Error offline = errorf("%w: Get \"http://x/channels/stable/win.json\": refused", errOffline);
  Error other = errorf("не скачать %s: %w", "Data/a.dat", errCorrupt);
  Error stale =
      errorf("%w: срок её подписи истёк 2026-12-17T22:00:00Z — склад не обновляется или подменён", errStaleStore);
  const std::string staleText =
      "подписанная сборка на складе обновлений устарела: срок её подписи истёк 2026-12-17T22:00:00Z — склад не "
      "обновляется или подменён";
  struct Case {
    const char* name;
    Result<Manifest> result;
    bool installed;  // installed.json present
    bool machine;
    int status;
    std::string out, err;
  } cases[] = {
      {"done, machine", ok, false, true, 0, "OK 12\n", ""},
      {"done, human", ok, false, false, 0, "Готово: сборка 12 (2024-06-01 10:00)\n", ""},
      {"offline with installation, machine", fail(offline), true, true, 2,
       "OFFLINE нет связи с сервером обновлений: Get \"http://x/channels/stable/win.json\": refused\n", ""},
      {"offline with installation, human", fail(offline), true, false, 2,
       "нет связи с сервером обновлений: Get \"http://x/channels/stable/win.json\": refused\n"
       "Запускаю то, что уже стоит.\n",
       ""},
      {"offline wrapped once more", fail(errorf("a: %w", offline)), true, true, 2,
       "OFFLINE a: нет связи с сервером обновлений: Get \"http://x/channels/stable/win.json\": refused\n", ""},
      {"offline without installation, machine", fail(offline), false, true, 1,
       "E нет связи с сервером обновлений: Get \"http://x/channels/stable/win.json\": refused\n", ""},
      {"offline without installation, human", fail(offline), false, false, 1, "",
       "Ошибка: нет связи с сервером обновлений: Get \"http://x/channels/stable/win.json\": refused\n"},
      {"same text without the identity", fail(Error(offline.message())), true, true, 1,
       "E нет связи с сервером обновлений: Get \"http://x/channels/stable/win.json\": refused\n", ""},
      // An out-of-date store lets the installed game be played, with its own message.
      {"out of date with installation, machine", fail(stale), true, true, 2, "OFFLINE " + staleText + "\n", ""},
      {"out of date with installation, human", fail(stale), true, false, 2,
       staleText + "\nЗапускаю то, что уже стоит.\n", ""},
      {"out of date without installation", fail(stale), false, true, 1, "E " + staleText + "\n", ""},
      {"other error with installation", fail(other), true, true, 1,
       "E не скачать Data/a.dat: скачанное не сходится с манифестом\n", ""},
      {"multi-line error, machine", fail(Error("a\r\nb")), false, true, 1, "E a  b\n", ""},
      {"multi-line error, human", fail(Error("a\r\nb")), false, false, 1, "", "Ошибка: a\r\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    if (c.installed) r.dir.write(".tarv-update/installed.json", "{}");
    r.engine = [&](Updater&) { return c.result; };
    EXPECT_EQ(r(c.machine ? Args{"-machine"} : Args{}), c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The exit hook (which holds a console window of the updater's own) runs once, after the final report, on every
// way out that has a reporter, and never when nothing was run.
TEST(Run, ExitHookRunsOnceAfterTheFinalReport) {
  struct Case {
    const char* name;
    Args args;
    bool offline;    // the engine reports the store unreachable
    bool installed;  // installed.json present
    std::vector<bool> exits;
  } cases[] = {
      {"done, human", {}, false, false, {false}},
      {"done, machine", {"-machine"}, false, false, {true}},
      {"offline with installation, human", {}, true, true, {false}},
      {"failure, machine", {"-machine"}, true, false, {true}},
      {"failure, human", {}, true, false, {false}},
      {"version", {"-version"}, false, false, {}},
      {"help", {"-h"}, false, false, {}},
      {"bad flag", {"-bogus"}, false, false, {}},
      {"leftover argument", {"x"}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    if (c.installed) r.dir.write(".tarv-update/installed.json", "{}");
    if (c.offline) r.engine = [](Updater&) -> Result<Manifest> { return fail(errorf("%w: refused", errOffline)); };
    // The final report must already be written when the hook runs.
    std::string reportAtExit = "unset";
    r.env.beforeExit = [&](bool machine) {
      r.exits.push_back(machine);
      reportAtExit = r.out + r.err;
    };
    r(c.args);
    EXPECT_EQ(r.exits, c.exits);
    if (!c.exits.empty()) {
      EXPECT_EQ(reportAtExit, r.out + r.err);
      EXPECT_NE(reportAtExit, "");
    }
  }
}

TEST(Run, EngineReportsReachTheReporter) {
  for (bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "machine" : "human");
    Runner r;
    r.engine = [](Updater& u) {
      u.status("Проверка обновлений");
      u.progress("apply", 1, 2);
      u.progress("apply", 2, 2);
      Manifest m;
      m.Build = 3;
      m.Created = "c";
      return Result<Manifest>(m);
    };
    EXPECT_EQ(r(machine ? Args{"-machine"} : Args{}), 0);
    EXPECT_EQ(r.out, machine ? "S Проверка обновлений\nP apply 1 2\nP apply 2 2\nOK 3\n"
                             : "Проверка обновлений\n\r  установка:  50.0%   \r  установка: 100.0%   \n"
                               "Готово: сборка 3 (c)\n");
  }
}

TEST(Run, GameRootAndFirst) {
  auto abs = gameRoot("some/game");
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_EQ(*abs, std::filesystem::current_path() / "some/game");
  EXPECT_TRUE(abs->is_absolute());

  // Without the flag: one level above the directory of the running executable.
  auto fromExe = gameRoot("");
  ASSERT_TRUE(fromExe) << fromExe.error().message();
  EXPECT_TRUE(fromExe->is_absolute());
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*fromExe, exe->parent_path().parent_path());

  EXPECT_EQ(first("a", "b"), "a");
  EXPECT_EQ(first("", "b"), "b");
  EXPECT_EQ(first("", ""), "");
}

}  // namespace
}  // namespace tarv
