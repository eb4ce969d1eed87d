// The flag parser: syntax, errors, help, where parsing stops, and the usage text.
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tarv {
namespace {

struct Parsed {
  std::string root, s;
  bool v = false, machine = false;
};

// A set with two string flags and two bool flags, one of each with a one-letter name.
struct TestFlags {
  Parsed p;
  FlagSet set{"prog"};
  TestFlags() {
    set.stringVar(&p.root, "root", "game directory");
    set.stringVar(&p.s, "s", "short string");
    set.boolVar(&p.v, "v", "short bool");
    set.boolVar(&p.machine, "machine", "launcher output");
  }
};

using Args = std::vector<std::string>;

TEST(Flags, Parse) {
  struct Case {
    const char* name;
    Args args;
    std::string root;
    bool v = false;
    Args rest = {};
  } cases[] = {
      {"no arguments", {}, ""},
      {"string with next argument", {"-root", "/g"}, "/g"},
      {"string after equals", {"-root=/g"}, "/g"},
      {"double dash", {"--root", "/g", "--v"}, "/g", true},
      {"double dash with equals", {"--root=/g=x"}, "/g=x"},
      {"value that looks like a flag", {"-root", "-v"}, "-v"},
      {"empty value after equals", {"-root=", "-v"}, "", true},
      {"empty next argument", {"-root", "", "-v"}, "", true},
      {"bool alone", {"-v"}, "", true},
      {"bool does not take the next argument", {"-v", "false"}, "", true, {"false"}},
      {"bool set back to false", {"-v", "-v=false"}, ""},
      {"repeated flag: last wins", {"-root", "a", "--root=b", "-root", "c"}, "c"},
      {"double dash alone ends parsing and is consumed", {"-v", "--", "-root", "x"}, "", true, {"-root", "x"}},
      {"single dash stops parsing", {"-", "-v"}, "", false, {"-", "-v"}},
      {"non-flag stops parsing", {"game", "-bogus", "-v"}, "", false, {"game", "-bogus", "-v"}},
      {"empty argument stops parsing", {"", "-v"}, "", false, {"", "-v"}},
      {"non-flag after flags", {"-v", "-root", "r", "x", "-s"}, "r", true, {"x", "-s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFlags f;
    auto st = f.set.parse(c.args);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(f.p.root, c.root);
    EXPECT_EQ(f.p.v, c.v);
    EXPECT_EQ(f.set.args(), c.rest);
  }
}

TEST(Flags, BoolSpellings) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
               {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TestFlags f;
    f.p.v = !c.want;
    ASSERT_TRUE(f.set.parse(Args{std::string("-v=") + c.value}));
    EXPECT_EQ(f.p.v, c.want);
  }
}

TEST(Flags, Errors) {
  struct Case {
    const char* name;
    Args args;
    std::string message;
  } cases[] = {
      {"undefined", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"undefined with double dash and value", {"--bogus=1"}, "flag provided but not defined: -bogus"},
      {"undefined after valid flags", {"-v", "-root", "x", "-nope"}, "flag provided but not defined: -nope"},
      {"names are case-sensitive", {"-V"}, "flag provided but not defined: -V"},
      {"string without value", {"-root"}, "flag needs an argument: -root"},
      {"string without value, double dash", {"-v", "--s"}, "flag needs an argument: -s"},
      {"invalid bool", {"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {"empty bool", {"--machine="}, "invalid boolean value \"\" for -machine: parse error"},
      {"bool value is quoted", {"-v=a\"b"}, "invalid boolean value \"a\\\"b\" for -v: parse error"},
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
      {"equals first after two dashes", {"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFlags f;
    auto st = f.set.parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(st.error().is(errHelp));
  }
}

TEST(Flags, Help) {
  for (Args args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-help=false"}, Args{"-v", "-h"}}) {
    SCOPED_TRACE(args.back());
    TestFlags f;
    auto st = f.set.parse(args);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errHelp));
  }
  // A defined flag named h is an ordinary flag.
  FlagSet set("prog");
  bool h = false;
  set.boolVar(&h, "h", "mine");
  ASSERT_TRUE(set.parse(Args{"-h"}));
  EXPECT_TRUE(h);
}

TEST(Flags, UsageText) {
  TestFlags f;
  EXPECT_EQ(f.set.usage(),
            "Usage of prog:\n"
            "  -machine\n    \tlauncher output\n"
            "  -root string\n    \tgame directory\n"
            "  -s string\n    \tshort string\n"
            "  -v\tshort bool\n");
}

TEST(Flags, UsageTextValueNamesLinesAndDefaults) {
  std::string dir, name = "abc";
  bool on = true, off = false;
  FlagSet set("/opt/x y/prog");
  set.stringVar(&dir, "d", "the `dir` to use");
  set.boolVar(&off, "b", "a `mode` flag\nsecond line");
  set.stringVar(&name, "name", "a name");
  set.boolVar(&on, "on", "switch");
  EXPECT_EQ(set.usage(),
            "Usage of /opt/x y/prog:\n"
            "  -b mode\n    \ta mode flag\n    \tsecond line\n"
            "  -d dir\n    \tthe dir to use\n"
            "  -name string\n    \ta name (default \"abc\")\n"
            "  -on\n    \tswitch (default true)\n");
}

TEST(Flags, StrictNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    Args args;
    int64_t min, max;
    std::optional<int64_t> want;  // nullopt: an error with this message
    std::string message = {};
  } cases[] = {
      {{"--jobs", "3"}, 1, 256, 3},
      {{"--jobs=256"}, 1, 256, 256},
      {{"-jobs", "1"}, 1, 256, 1},
      {{"--jobs", "-3"}, -5, 5, -3},
      {{"--jobs", "9223372036854775807"}, 1, kMax, kMax},
      {{"--jobs", "3x"}, 1, 256, {}, "invalid value \"3x\" for --jobs: not a whole number"},
      {{"--jobs="}, 1, 256, {}, "invalid value \"\" for --jobs: not a whole number"},
      {{"--jobs", ""}, 1, 256, {}, "invalid value \"\" for --jobs: not a whole number"},
      {{"--jobs", " 3"}, 1, 256, {}, "invalid value \" 3\" for --jobs: not a whole number"},
      {{"--jobs", "+3"}, 1, 256, {}, "invalid value \"+3\" for --jobs: not a whole number"},
      {{"--jobs", "3.0"}, 1, 256, {}, "invalid value \"3.0\" for --jobs: not a whole number"},
      {{"--jobs", "0x10"}, 1, 256, {}, "invalid value \"0x10\" for --jobs: not a whole number"},
      {{"--jobs", "-1"}, 1, 256, {}, "invalid value \"-1\" for --jobs: out of range, must be from 1 to 256"},
      {{"--jobs", "0"}, 1, kMax, {}, "invalid value \"0\" for --jobs: out of range, must be 1 or more"},
      {{"--jobs", "257"}, 1, 256, {}, "invalid value \"257\" for --jobs: out of range, must be from 1 to 256"},
      {{"--jobs", "9223372036854775808"},
       1,
       kMax,
       {},
       "invalid value \"9223372036854775808\" for --jobs: out of range, must be 1 or more"},
      {{"--jobs", "99999999999999999999999"},
       1,
       256,
       {},
       "invalid value \"99999999999999999999999\" for --jobs: out of range, must be from 1 to 256"},
      {{"--jobs"}, 1, 256, {}, "flag needs an argument: --jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    int64_t jobs = 7;
    FlagSet set("prog", "--");
    set.intVar(&jobs, "jobs", "files at once", c.min, c.max);
    auto st = set.parse(c.args);
    if (c.want) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(jobs, *c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
      EXPECT_EQ(jobs, 7) << "a rejected value must leave the default";
    }
  }
}

// A set that spells its flags with two dashes says so in its messages and usage text.
TEST(Flags, DoubleDashSpelling) {
  std::string store;
  int64_t jobs = 4;
  bool quiet = false;
  FlagSet set("tool", "--");
  set.stringVar(&store, "store", "store `dir`");
  set.intVar(&jobs, "jobs", "files at once", 1, 256);
  set.boolVar(&quiet, "q", "quiet");
  EXPECT_EQ(set.usage(),
            "Usage of tool:\n"
            "  --jobs int\n    \tfiles at once (default 4)\n"
            "  --q\tquiet\n"
            "  --store dir\n    \tstore dir\n");
  for (auto [args, message] : {std::pair{Args{"-colour", "red"}, "flag provided but not defined: --colour"},
                               {Args{"--store"}, "flag needs an argument: --store"},
                               {Args{"-q=maybe"}, "invalid boolean value \"maybe\" for --q: parse error"}}) {
    auto st = set.parse(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
  }
}

TEST(Flags, RepeatedFlagCollectsEveryValue) {
  struct Case {
    const char* name;
    Args args;
    std::vector<std::string> want;
    Args rest;
  } cases[] = {
      {"none", {"x"}, {}, {"x"}},
      {"once", {"--key", "a"}, {"a"}, {}},
      {"three times, every spelling", {"--key", "a", "-key=b", "--key", "-c"}, {"a", "b", "-c"}, {}},
      {"stops at the first argument", {"--key", "a", "x", "--key", "b"}, {"a"}, {"x", "--key", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    FlagSet set("tool", "--");
    set.stringsVar(&keys, "key", "key `file`");
    ASSERT_TRUE(set.parse(c.args));
    EXPECT_EQ(keys, c.want);
    EXPECT_EQ(set.args(), c.rest);
    EXPECT_EQ(set.usage(), "Usage of tool:\n  --key file\n    \tkey file\n");
  }
  std::vector<std::string> keys;
  FlagSet set("tool", "--");
  set.stringsVar(&keys, "key", "key");
  auto st = set.parse(Args{"--key"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "flag needs an argument: --key");
}

TEST(Flags, ParseOrStatus) {
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string message;  // the description line before the usage, if any
  } cases[] = {
      {"valid", {"-v"}, -1, ""},
      {"help", {"-help"}, 0, ""},
      {"error", {"-root"}, 2, "flag needs an argument: -root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFlags f;
    std::string written;
    EXPECT_EQ(f.set.parseOrStatus(c.args, [&](std::string_view s) { written += s; }), c.status);
    if (c.status < 0) {
      EXPECT_EQ(written, "");
    } else if (!c.message.empty()) {
      EXPECT_EQ(written, c.message + "\n" + f.set.usage());
    } else {
      EXPECT_EQ(written, f.set.usage());
    }
  }
}

}  // namespace
}  // namespace tarv
