// End-to-end: the real executables against a loopback store, their output through pipes and their exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/probes.h"
#include "support/process_posix.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tarv::test {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Both paths come from the build as macros. Tests that expect an update to succeed run
// kTestKeyUpdater, whose key matches the fixture's; this one serves the flag tests and the run
// without a key.
const std::string kUpdater = TARV_UPDATE_EXE;
const std::string kTestKeyUpdater = TARV_UPDATE_TESTKEY_EXE;

// Silent output gives "" here, so a caller's comparison fails with a readable message instead of
// reading back() of an empty vector.
std::string lastLine(const std::string& s) {
  auto lines = linesOf(s);
  return lines.empty() ? "" : lines.back();
}

// Every line is one of the protocol's, and exactly the last is a final one.
void expectProtocol(const std::vector<std::string>& lines) {
  // Both counts may be negative. "P download 10 200" matches; "P verify 1 2" does not, since the
  // phase must be one of these three.
  static const std::regex progress(R"(P (check|download|apply) -?\d+ -?\d+)");
  static const std::regex final(R"((OK -?\d+|OFFLINE .*|E .*))");
  // In a helper ASSERT leaves the helper, not the test that called it. A caller that goes on to
  // read an element of lines needs its own check for emptiness.
  ASSERT_FALSE(lines.empty());
  // The loop stops one short of the end, so a final line that comes early fails: with "OK 5", "OK
  // 5" the first is neither progress nor an "S " line.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& l = lines[i];
    EXPECT_TRUE(std::regex_match(l, progress) || l.starts_with("S ")) << "line " << i << ": " << l;
  }
  EXPECT_TRUE(std::regex_match(lines.back(), final)) << lines.back();
}

// Tests pick these by position, so the order matters: kBuild[0] is stored gzip-compressed and
// compresses well, kBuild[1] is stored raw and is 12 bytes long, six Cyrillic letters of two bytes
// each.
const std::vector<StoreFile> kBuild = {
    {"Data/a.dat", std::string(300000, 'a'), false, ""},
    {"Data/Тексты/readme.txt", "привет", false, "raw"},
    {"engine/openmw.exe", "MZ engine", true, ""},
};

// A store with a published build and a game root to update.
struct Fixture {
  // Each Fixture has a directory and a store of its own, so request counts and files left by one
  // test do not reach another.
  TempDir dir;
  TestStore store;
  Manifest m;
  // The default build number is the one the tests look for in "OK 5" and in the closing line of
  // human mode.
  Fixture(int64_t build = 5) {
    BuildOptions opt;
    opt.build = build;
    opt.created = "2024-05-01 12:00";
    m = publish(store, kBuild, opt);
  }
  std::string root() const { return pathUTF8(dir.path()); }
  // The extra flags follow -root and -server. Tests about the stored address or about finding the
  // root build their own list instead, because these two flags would hide what they check.
  Args args(Args more = {}) const {
    Args a = {"-root", root(), "-server", store.url()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// Checked apart from the updates, so that a test key out of step with the fixture shows by itself
// and not as a row of failed runs.
TEST(E2E, TestKeyMatchesTheFixture) { EXPECT_EQ(encodeBase64(fixturePublicKey()), TARV_TEST_PUBLIC_KEY); }

TEST(E2E, VersionOnly) {
  for (const auto& exe : {kUpdater, kTestKeyUpdater}) {
    SCOPED_TRACE(exe);
    TempDir dir;
    // The address is one where no store has been started: -version has to answer without one, and
    // it takes precedence over the other flags.
    auto p = runExe(exe, {"-root", pathUTF8(dir.path()), "-server", "http://127.0.0.1:1", "-machine", "-version"});
    EXPECT_EQ(p.status, 0);
    // Even with -machine the version stands alone on its line, without a protocol prefix.
    EXPECT_EQ(p.out, std::string(TARV_BUILD_VERSION) + "\n");
    EXPECT_EQ(p.err, "");
    EXPECT_FALSE(dir.exists(".tarv-update"));
  }
}

TEST(E2E, FlagErrorsAndHelp) {
  // Complaints about flags go to stderr even in machine mode, so a reader of stdout gets no line
  // that is outside the protocol.
  auto bad = runExe(kUpdater, {"-machine", "-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // The usage header repeats the path the program was started by, hence the whole of kUpdater.
  // Only the start is compared, as the list of flags follows.
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of " + kUpdater + ":\n")) << bad.err;
  auto help = runExe(kUpdater, {"-help"});
  // Help that was asked for ends with 0, where a wrong flag ends with 2; the text goes to stderr
  // in both cases.
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with("Usage of " + kUpdater + ":\n  -channel string\n")) << help.err;
}

// A command line that does not say what was meant does nothing: status 2, no protocol line, no request, nothing
// stored.
TEST(E2E, CommandLineThatCannotBeParsedDoesNothing) {
  Fixture f;
  struct Case {
    const char* name;
    Args args;
    // The first line expected on stderr; the usage text must follow directly after it.
    std::string line;
  } cases[] = {
      {"a game path with a blank, unquoted",
       {"-root", f.root() + "/My", "Game", "-server", f.store.url(), "-machine"},
       "лишний аргумент \"Game\" после флагов — путь с пробелами возьмите в кавычки"},
      {"a server without a scheme",
       {"-root", f.root(), "-server", f.store.url().substr(std::string("http://").size()), "-machine"},
       "недопустимое значение \"" + f.store.url().substr(7) +
           "\" флага -server: адрес должен начинаться с http:// или https://"},
      {"a channel that climbs out",
       {"-root", f.root(), "-channel", "../../b1/channels/stable", "-machine"},
       "недопустимое значение \"../../b1/channels/stable\" флага -channel: в имени канала допустимы только латинские "
       "буквы, цифры, точка, дефис и подчёркивание"},
  };
  // The test-key updater is used so that a missing signing key cannot be the reason for the
  // refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = runExe(kTestKeyUpdater, c.args);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with(c.line + "\nUsage of " + kTestKeyUpdater + ":\n")) << p.err;
    EXPECT_EQ(f.store.requests().size(), 0u);
    EXPECT_FALSE(f.dir.exists(".tarv-update"));
    // In the first case the root is cut off at the blank, to "My". A run that went ahead with it
    // could leave a directory of that name.
    EXPECT_FALSE(f.dir.exists("My"));
  }
}

// A server address that an older updater stored unchecked: no request goes out, and the run ends as offline.
TEST(E2E, StoredServerThatFailsTheCheck) {
  Fixture f;
  // A complete first run leaves an installation behind, which is what makes the later failure an
  // OFFLINE with status 2 and not an E with status 1.
  ASSERT_EQ(runExe(kTestKeyUpdater, f.args({"-machine"})).status, 0);
  const std::string stored = "{\"server\":\"" + f.store.url() + "?x=1\"}";
  f.dir.write(".tarv-update/config.json", stored);
  // Counted after the first run, whose own requests are already in the list.
  const size_t before = f.store.requests().size();
  // There is no -server here, so the address has to come from config.json.
  auto p = runExe(kTestKeyUpdater, {"-root", f.root(), "-machine"});
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(lastLine(p.out), "OFFLINE нет связи с сервером обновлений: в " + f.root() +
                                 "/.tarv-update/config.json записан недопустимый адрес склада обновлений \"" +
                                 f.store.url() +
                                 "?x=1\": в адресе склада не бывает запроса («?…») — задайте верный "
                                 "флагом -server");
  expectProtocol(linesOf(p.out));
  EXPECT_EQ(f.store.requests().size(), before);
  // The bad address stays in the file byte for byte: the run reports it and does not rewrite it.
  EXPECT_EQ(f.dir.read(".tarv-update/config.json"), stored);
}

// Only another updater is "another window"; a lock file that cannot be opened says where and why.
TEST(E2E, LockMessages) {
  Fixture f;
  ASSERT_EQ(runExe(kTestKeyUpdater, f.args({"-machine"})).status, 0);
  {
    // The test process itself plays the other updater. lockDir gives back a callable that releases
    // the lock, and it is called before the lock file is replaced below.
    auto held = lockDir(f.dir.path() / ".tarv-update" / "lock");
    ASSERT_TRUE(held) << held.error().message();
    auto p = runExe(kTestKeyUpdater, f.args({"-machine"}));
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "E обновление уже идёт в другом окне\n");
    (*held)();
  }
  // A directory where the lock file belongs: it stops root too, where a read-only directory would not.
  std::filesystem::remove(f.dir.path() / ".tarv-update" / "lock");
  // The file has to be removed first, since a directory cannot be made while a file holds its
  // name.
  std::filesystem::create_directories(f.dir.path() / ".tarv-update" / "lock");
  auto p = runExe(kTestKeyUpdater, f.args({"-machine"}));
  EXPECT_EQ(p.status, 1);
  // "Is a directory" is the system's own text for EISDIR, the error for opening a directory to
  // write.
  EXPECT_EQ(p.out, "E не открыть файл блокировки в каталоге " + f.root() +
                       "/.tarv-update: Is a directory — каталог игры должен быть доступен для записи\n");
  // The same failure without -machine: the status is unchanged, but the text goes to stderr and
  // has a prefix for people.
  auto human = runExe(kTestKeyUpdater, f.args());
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.err, "Ошибка: не открыть файл блокировки в каталоге " + f.root() +
                           "/.tarv-update: Is a directory — каталог игры должен быть доступен для записи\n");
}

TEST(E2E, MachineModeUpdateAndRecheck) {
  Fixture f;
  auto p = runExe(kTestKeyUpdater, f.args({"-machine"}));
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(p.err, "");
  auto lines = linesOf(p.out);
  expectProtocol(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "S Проверка обновлений");
  EXPECT_EQ(lines.back(), "OK 5");
  // Each phase has to show up at least once; their order is not checked here.
  for (const auto& phase : {"check", "download", "apply"}) {
    bool seen = false;
    for (const auto& l : lines) seen = seen || l.starts_with(std::string("P ") + phase + " ");
    EXPECT_TRUE(seen) << phase;
  }
  EXPECT_EQ(f.dir.read("Data/Тексты/readme.txt"), "привет");
  EXPECT_TRUE(f.dir.exists(".tarv-update/installed.json"));
  // The address given by -server is remembered, and the second run below depends on it.
  EXPECT_EQ(f.dir.read(".tarv-update/config.json"), "{\"server\":\"" + f.store.url() + "\"}");

  // The stored server serves the next run, which finds everything in place.
  auto again = runExe(kTestKeyUpdater, {"-root", f.root(), "-machine"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  auto relines = linesOf(again.out);
  expectProtocol(relines);
  EXPECT_EQ(relines.back(), "OK 5");
  // Progress of the other phases may still appear; only a download would mean that files in place
  // were fetched again.
  for (const auto& l : relines) EXPECT_FALSE(l.starts_with("P download")) << l;
}

TEST(E2E, HumanModeThroughAPipe) {
  Fixture f;
  auto p = runExe(kTestKeyUpdater, f.args());
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(p.out.starts_with("Проверка обновлений\n")) << p.out;
  EXPECT_TRUE(p.out.ends_with("Готово: сборка 5 (2024-05-01 12:00)\n")) << p.out;
  // Progress is redrawn over itself with a carriage return even when stdout is a pipe, so it is
  // searched for inside the output and not compared by lines.
  EXPECT_NE(p.out.find("\r  загрузка: 100.0%"), std::string::npos) << p.out;
  // The last redraw ends with a newline, so the closing message starts on a line of its own.
  EXPECT_NE(p.out.find("\r  установка: 100.0%   \n"), std::string::npos) << p.out;
}

TEST(E2E, OfflineOutcomes) {
  // A store that went away, and one that does not deliver the manifest.
  std::string goneURL;
  {
    // The store lives only in this block. Its address is copied out first, and once the block ends
    // nothing of the store is left to answer there.
    TestStore gone;
    goneURL = gone.url();
  }
  struct Case {
    const char* name;
    bool refuse;  // the store answers 404 instead of being gone
    bool installed;
    int status;
    std::string prefix;
  } cases[] = {
      {"gone, installed", false, true, 2, "OFFLINE нет связи с сервером обновлений"},
      {"gone, fresh", false, false, 1, "E нет связи с сервером обновлений"},
      {"refused, installed", true, true, 2, "OFFLINE нет связи с сервером обновлений"},
      {"refused, fresh", true, false, 1, "E нет связи с сервером обновлений"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A store is started only for the rows that need an answer. Nothing is published in it, so the
    // manifest is not found.
    std::optional<TestStore> empty;
    if (c.refuse) empty.emplace();
    // An installed.json holding just "{}" is enough to count as an installation. Its presence
    // alone turns status 1 and "E" into status 2 and "OFFLINE".
    if (c.installed) dir.write(".tarv-update/installed.json", "{}");
    auto p = runExe(kTestKeyUpdater,
                    {"-root", pathUTF8(dir.path()), "-server", c.refuse ? empty->url() : goneURL, "-machine"});
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.err, "");
    auto lines = linesOf(p.out);
    expectProtocol(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "S Проверка обновлений");
    EXPECT_TRUE(lines.back().starts_with(c.prefix)) << lines.back();
  }
}

TEST(E2E, OfflineHumanMode) {
  TempDir dir;
  TestStore empty;
  dir.write(".tarv-update/installed.json", "{}");
  auto p = runExe(kTestKeyUpdater, {"-root", pathUTF8(dir.path()), "-server", empty.url()});
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(p.out.starts_with("Проверка обновлений\nнет связи с сервером обновлений")) << p.out;
  // With something installed, being offline is not reported as an error: the whole message is on
  // stdout and stderr stays empty.
  EXPECT_TRUE(p.out.ends_with("\nЗапускаю то, что уже стоит.\n")) << p.out;

  // The subdirectory has no installed.json, so the one written above does not count for this run.
  auto fresh = runExe(kTestKeyUpdater, {"-root", pathUTF8(dir.path() / "fresh"), "-server", empty.url()});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.out, "Проверка обновлений\n");
  EXPECT_TRUE(fresh.err.starts_with("Ошибка: нет связи с сервером обновлений")) << fresh.err;
}

TEST(E2E, ProductWithoutKeyRefusesEveryRun) {
  // The key counts as present at 44 characters, the base64 length of 32 bytes. With any other
  // length, empty included, the test runs.
  if (std::string(TARV_PRODUCT_PUBLIC_KEY).size() == 44) GTEST_SKIP() << "this build has a signing key";
  Fixture f;
  // The flags and the store are in order, so the refusal can only come from the key, and it has to
  // come before any request or file.
  auto p = runExe(kUpdater, f.args({"-machine"}));
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "E апдейтер собран без ключа подписи\n");
  EXPECT_EQ(f.store.requests().size(), 0u);
  EXPECT_FALSE(f.dir.exists(".tarv-update"));
}

TEST(E2E, InterruptWhileTheManifestStalls) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "fresh");
    Fixture f;
    TestStore::Fault stall;
    stall.stall = true;
    // No byte of the body is sent before the stall, so the updater is left waiting for the
    // manifest.
    stall.dropAfter = 0;
    f.store.fault(manifestStorePath(), stall);
    if (installed) f.dir.write(".tarv-update/installed.json", "{}");
    auto p = runExe(kTestKeyUpdater, f.args({"-machine"}), {.whileRunning = [&](pid_t pid) {
                      // The signal waits until the store has seen the request; sent earlier, it
                      // could hit the updater while it is still starting. The 30 seconds keep the
                      // loop from running forever if no request comes, and the signal is then sent
                      // anyway.
                      for (auto until = std::chrono::steady_clock::now() + 30s;
                           f.store.count(manifestStorePath()) == 0 && std::chrono::steady_clock::now() < until;)
                        std::this_thread::sleep_for(10ms);
                      kill(pid, SIGINT);
                    }});
    // The updater has to catch the signal and finish by itself: a process killed by it would leave
    // no final protocol line.
    EXPECT_EQ(p.status, installed ? 2 : 1) << p.out << p.err;
    auto lines = linesOf(p.out);
    expectProtocol(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(installed ? "OFFLINE нет связи с сервером обновлений"
                                                   : "E нет связи с сервером обновлений"))
        << lines.back();
  }
}

TEST(E2E, InterruptWhileAnObjectStalls) {
  // Cancelled downloads are a failure even with an installation present.
  Fixture f;
  f.dir.write(".tarv-update/installed.json", "{}");
  // The object is named by the hash of the file's content, not of its compressed bytes.
  std::string object = objectStorePath(sha256Of(kBuild[0].content));
  TestStore::Fault stall;
  stall.stall = true;
  stall.dropAfter = 10;  // fewer bytes than the object holds even when it is stored compressed
  f.store.fault(object, stall);
  auto p = runExe(kTestKeyUpdater, f.args({"-machine"}), {.whileRunning = [&](pid_t pid) {
                    // Waiting for the object, not the manifest, makes sure the manifest has
                    // already arrived and the signal falls into the download.
                    for (auto until = std::chrono::steady_clock::now() + 30s;
                         f.store.count(object) == 0 && std::chrono::steady_clock::now() < until;)
                      std::this_thread::sleep_for(10ms);
                    kill(pid, SIGINT);
                  }});
  EXPECT_EQ(p.status, 1) << p.out << p.err;
  auto lines = linesOf(p.out);
  expectProtocol(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("E ")) << lines.back();
  // The ten bytes that did arrive must not pass for the finished file.
  EXPECT_NE(f.dir.read("Data/a.dat"), kBuild[0].content);
}

TEST(E2E, HostileStoreAnswers) {
  // The test-key updater gives up on a body after TARV_TESTKEY_BODY_IDLE_MS without a byte.
  const std::string idle = format("no data received for %d s", TARV_TESTKEY_BODY_IDLE_MS / 1000);
  const std::string raw = objectStorePath(sha256Of(kBuild[1].content));  // "привет", stored raw
  const std::string gz = objectStorePath(sha256Of(kBuild[0].content));   // stored gzip-compressed
  // Lets a table row set only the fields it is about; the others keep their defaults.
  auto fault = [](auto set) {
    TestStore::Fault f;
    set(f);
    return f;
  };
  struct Case {
    const char* name;
    std::string path;  // where the store misbehaves
    TestStore::Fault fault;
    std::string body;  // when not empty: served at path instead
    bool installed;
    bool partial;  // half of the gzip object is already in its partial file
    int status;
    std::string lastPrefix;
    // An empty string is found at position 0 of any line, so such a row asks for nothing beyond
    // the prefix.
    std::string contains;
    // Shows what is tried again. Content that does not match the manifest is asked for once, and
    // so is a failing manifest, while an object that stalls is asked for four times before the run
    // gives up.
    size_t requests;  // requests for path
  } cases[] = {
      {"raw object longer than announced",
       raw,
       {},
       "привет" + std::string(4 << 20, '!'),
       false,
       false,
       1,
       "E не скачать Data/Тексты/readme.txt: скачанное не сходится с манифестом: ",
       "ответил больше 12 байт",
       1},
      {"endless raw object", raw, fault([](auto& f) { f.endless = true; }), "", false, false, 1,
       "E не скачать Data/Тексты/readme.txt: скачанное не сходится с манифестом: ", "ответил больше 12 байт", 1},
      {"endless gzip object", gz, fault([](auto& f) { f.endless = true; }), "", false, false, 1,
       "E не скачать Data/a.dat: скачанное не сходится с манифестом: ", "ответил больше", 1},
      {"manifest stalls after its headers", manifestStorePath(), fault([](auto& f) {
         f.stall = true;
         f.dropAfter = 0;
       }),
       "", true, false, 2, "OFFLINE нет связи с сервером обновлений: ", idle, 1},
      {"manifest stalls, nothing installed", manifestStorePath(), fault([](auto& f) {
         // Unlike the row before, some of the body arrives before the silence, and there is no
         // installation to fall back on.
         f.stall = true;
         f.dropAfter = 10;
       }),
       "", false, false, 1, "E нет связи с сервером обновлений: ", idle, 1},
      {"object stalls on every attempt", gz, fault([](auto& f) {
         f.stall = true;
         f.dropAfter = 0;
       }),
       "", true, false, 1, "E не скачать Data/a.dat: Get ", idle, 4},
      {"206 from another offset than asked", gz, fault([](auto& f) { f.rangeFromStart = true; }), "", false, true, 0,
       "OK 5", "", 2},
      {"reason phrase with line separators", manifestStorePath(), fault([](auto& f) {
         f.status = 503;
         // Each separator is followed by a forged "OK 9". If they got through, a reader that
         // splits lines at them would take the failure for success.
         f.reason = "Busy\u2028OK 9\u2029OK 9\u0085OK 9";
       }),
       "", true, false, 2, "OFFLINE нет связи с сервером обновлений: ", "503 Busy", 1},
      {"64 MiB of '[' as the manifest",
       manifestStorePath(),
       {},
       std::string(64 << 20, '['),
       true,
       false,
       1,
       "E ",
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // This replaces the manifest or object that the Fixture has just published at the same path.
    if (!c.body.empty()) f.store.put(c.path, c.body);
    f.store.fault(c.path, c.fault);
    if (c.installed) f.dir.write(".tarv-update/installed.json", "{}");
    if (c.partial) {
      // The partial file holds stored bytes, that is half of the compressed form and not half of
      // the text.
      std::string stored = objectBytes(kBuild[0]);
      const std::string sha = sha256Of(kBuild[0].content);
      f.dir.write(".tarv-update/objects/" + sha.substr(0, 2) + "/" + sha + ".part",
                  stored.substr(0, stored.size() / 2));
    }
    // Endless bodies and four stalls in a row need a limit of their own, or a regression would
    // hang the test.
    auto p = runExe(kTestKeyUpdater, f.args({"-machine"}), {.deadline = 90s});
    EXPECT_EQ(p.status, c.status) << p.out << p.err;
    auto lines = linesOf(p.out);
    expectProtocol(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.lastPrefix)) << lines.back();
    EXPECT_NE(lines.back().find(c.contains), std::string::npos) << lines.back();
    // Text from the store reaches the launcher only without anything a reader could take for a line break.
    for (const char* sep : {"\r", "\u2028", "\u2029", "\u0085"})
      EXPECT_EQ(p.out.find(sep), std::string::npos) << "separator in the output: " << p.out;
    EXPECT_EQ(f.store.count(c.path), c.requests);
    // Only the row with the wrong offset succeeds, so the checks below are about resuming.
    if (c.status == 0) {
      EXPECT_EQ(f.dir.read("Data/a.dat"), kBuild[0].content);
      std::vector<std::string> ranges;
      for (const auto& r : f.store.requests())
        if (r.path == c.path) ranges.push_back(r.range);
      // The first request asks for the second half: for 400 stored bytes that would be
      // "bytes=200-". The answer starts elsewhere and cannot be joined to the partial file, so the
      // second request has no range and fetches the whole object.
      EXPECT_EQ(ranges, (std::vector<std::string>{format("bytes=%d-", objectBytes(kBuild[0]).size() / 2), ""}));
    }
  }
}

TEST(E2E, GameRootIsAboveTheExecutablesDirectory) {
  // The updater copied into <game>/bin finds <game>; started through a link elsewhere, it still does.
  Fixture f;
  Path game = f.dir.path() / "game", link = f.dir.path() / "link";
  std::filesystem::create_directories(game / "bin");
  std::filesystem::create_directories(link / "bin");
  // A real copy, so that the executable's own directory is game/bin; a link would lead back to the
  // build directory.
  std::filesystem::copy_file(kTestKeyUpdater, game / "bin" / "tarv-update");
  std::filesystem::create_symlink(game / "bin" / "tarv-update", link / "bin" / "tarv-update");
  // The game is installed by the first start. The second goes through the link and has to find
  // that same root.
  for (const Path& exe : {game / "bin" / "tarv-update", link / "bin" / "tarv-update"}) {
    SCOPED_TRACE(pathUTF8(exe));
    // Without -root the updater has to work the root out from where its executable lies.
    auto p = runExe(pathUTF8(exe), {"-server", f.store.url(), "-machine"});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(lastLine(p.out), "OK 5");
    EXPECT_EQ(f.dir.read("game/Data/Тексты/readme.txt"), "привет");
    // The link has to be followed before the root is worked out; otherwise the state directory
    // would appear beside the link.
    EXPECT_FALSE(std::filesystem::exists(link / ".tarv-update"));
  }
}

}  // namespace
}  // namespace tarv::test
