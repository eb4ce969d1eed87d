// The path policy, the manifest rules, the signed envelope and the manifest's JSON form.
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "manifest/content_check.h"
#include "manifest/path_policy.h"
#include "manifest/path_set.h"
#include "platform/crypto.h"
#include "support/release_fixture.h"

namespace tarv {
namespace {

// The two digests differ and have the one accepted form, 64 lower-case hex digits. validate looks
// only at that form, so entries may pair them with made-up sizes and paths.
const std::string kShaA = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
const std::string kShaB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// These texts are compared in full, so a change of wording in the engine must be made here too.
// kNoSig covers a signature that is absent or does not decode to 64 bytes; kBadSig covers one that
// decodes but does not match.
const char kNoSig[] = "у манифеста нет подписи";
const char kBadSig[] = "подпись манифеста не сходится — файл подменён или ключ не тот";
// Only a prefix: the decoder's own text follows it, so the tests use starts_with and never compare
// the whole message.
const char kUnparsed[] = "манифест не разобрать: ";

// ---- checkPath ----

struct PathCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // A std::string with its own length, because one case carries a NUL inside: 19 bytes of name,
  // the NUL and 4 bytes of suffix make the 24 given there. A plain C string would end at the NUL
  // and test another path.
  std::string path;
  std::string want;  // the error message; empty when the path passes
};

// Takes the path already quoted and escaped as the message shows it: a backslash is doubled, a
// control byte appears as \x01, a tab as \t, a stray byte as \xff. Printable non-ASCII letters
// stay as they are.
std::string invalid(std::string_view quoted) { return "недопустимый путь в манифесте: " + std::string(quoted); }
// Unlike invalid(), this message shows the path bare, in the spelling the manifest used, with
// neither quotes nor folding to lower case.
std::string player(std::string_view p) { return "манифест лезет в файлы игрока: " + std::string(p); }

// A path must be well formed before its protection is looked at, so "userdata//x" is reported as
// invalid and not as the player's. The short-name cases turn on lengths: "PROGRA~1" has a base of
// 8 characters and is refused, while "longname~1" has 10 and passes, as does "PROGRA~1.yaml" with
// its four-letter extension. Only a leading userdata element is protected: "Data/userdata/a"
// passes. A new rule needs both a refused case and its nearest accepted neighbour here.
const PathCase kPathCases[] = {
    {"Plain", "Data/Models/a.bin", ""},
    {"TopLevelFile", "Tarvolin.exe", ""},
    {"DotDotPrefixedName", "..a", ""},
    {"DotDotSuffixedElement", "a/..b", ""},
    // Win32 strips the trailing dots: the name would be the directory itself.
    {"DotsOnlyName", "...", invalid(R"("...")")},
    {"HiddenFile", "a/.hidden", ""},
    {"NonAscii", "Данные/файл ё.dat", ""},
    {"SpaceInName", "Program Files/x", ""},
    {"SessionBackup", "mod/mp_session.yaml.bak", ""},
    {"SessionAsDirectory", "mod/mp_session.yaml/x", ""},
    {"UserdataFileNoSlash", "userdata", ""},
    {"UserdataLookalike", "userdata2/a", ""},
    {"StateDirLookalike", ".tarv-updater/x", ""},
    {"NestedUserdata", "Data/userdata/a", ""},
    {"Empty", "", invalid(R"("")")},
    {"DotDot", "..", invalid(R"("..")")},
    {"ParentPrefix", "../x", invalid(R"("../x")")},
    {"DeepParent", "../../x", invalid(R"("../../x")")},
    {"EscapesAfterName", "a/../../x", invalid(R"("a/../../x")")},
    {"Rooted", "/x", invalid(R"("/x")")},
    {"DoubleRooted", "//x", invalid(R"("//x")")},
    {"DriveLetter", "C:x", invalid(R"("C:x")")},
    {"DriveRooted", "c:/Windows/x", invalid(R"("c:/Windows/x")")},
    {"ColonInName", "a/b:stream", invalid(R"("a/b:stream")")},
    {"Backslash", "a\\b", invalid(R"("a\\b")")},
    {"DoubleSlash", "a//b", invalid(R"("a//b")")},
    {"TrailingSlash", "a/", invalid(R"("a/")")},
    // "." is its own clean form, but its local path is the game root itself.
    {"Dot", ".", invalid(R"(".")")},
    {"DotPrefix", "./a", invalid(R"("./a")")},
    {"DotInside", "a/./b", invalid(R"("a/./b")")},
    {"DotAtEnd", "a/.", invalid(R"("a/.")")},
    {"ParentInside", "a/../b", invalid(R"("a/../b")")},
    {"ParentAtEnd", "a/..", invalid(R"("a/..")")},
    {"QuoteAndControl", "a\"/../\x01", invalid(R"("a\"/../\x01")")},
    {"InvalidUtf8", "a/\xff/..", invalid(R"("a/\xff/..")")},
    {"ProtectedButInvalidFirst", "userdata//x", invalid(R"("userdata//x")")},
    {"UserdataFile", "UserData/settings.cfg", player("UserData/settings.cfg")},
    {"UserdataDeep", "userdata/saves/1/slot.sav", player("userdata/saves/1/slot.sav")},
    {"StateDir", ".TARV-UPDATE/x", player(".TARV-UPDATE/x")},
    {"StateObjects", ".tarv-update/objects/ab", player(".tarv-update/objects/ab")},
    {"SessionFile", "mod/mp_session.yaml", player("mod/mp_session.yaml")},
    {"SessionFileUpper", "MOD/MP_Session.YAML", player("MOD/MP_Session.YAML")},
    // Capital I with dot above lowercases to a plain "i".
    {"SessionFileDottedI", "mod/mp_sess\u0130on.yaml", player("mod/mp_sess\u0130on.yaml")},
    {"UserdataLongPath", "UserData/" + std::string(300, 'x') + "/y.sav",
     player("UserData/" + std::string(300, 'x') + "/y.sav")},
    // NTFS compares names by their simple uppercase: dotless ı is I and long ſ is S there.
    {"UserdataLongS", "u\u017Ferdata/x", player("u\u017Ferdata/x")},
    {"SessionDotlessI", "mod/mp_sess\u0131on.yaml", player("mod/mp_sess\u0131on.yaml")},
    {"SessionLongS", "MOD/MP_\u017Fe\u017F\u017Fion.yaml", player("MOD/MP_\u017Fe\u017F\u017Fion.yaml")},
    // Kelvin sign lowercases to k, Angstrom sign to å: folded either way, neither reaches a protected name.
    {"KelvinSign", "Data/\u212Aey", ""},
    {"UserdataLookalikeCyrillic", "u\u0455erdata/x", ""},
    {"SessionFileLonger", "mod/mp_session.yamlx", ""},
    {"SessionFileShorter", "mod/mp_session.yam", ""},
    {"LongNonAsciiPath", "Ж/" + std::string(40, 'a'), ""},
    // Every system call stops at a NUL: this entry would write the player's session file.
    {"NulBeforeSuffix", std::string("mod/mp_session.yaml\0.bak", 24), invalid(R"("mod/mp_session.yaml\x00.bak")")},
    {"ControlFirst",
     "\x01"
     "a",
     invalid(R"("\x01a")")},
    {"Tab", "a\tb", invalid(R"("a\tb")")},
    {"LineFeed", "Data/a\n.txt", invalid(R"("Data/a\n.txt")")},
    {"UnitSeparator", "a\x1f", invalid(R"("a\x1f")")},
    {"Delete", "Data/\x7f", invalid(R"("Data/\x7f")")},
    // No Windows name may hold these.
    {"LessThan", "a<b", invalid(R"("a<b")")},
    {"GreaterThan", "Data/a>b", invalid(R"("Data/a>b")")},
    {"DoubleQuote", "a\"b", invalid(R"("a\"b")")},
    {"Pipe", "a|b", invalid(R"("a|b")")},
    {"QuestionMark", "Data/a?.txt", invalid(R"("Data/a?.txt")")},
    {"Star", "*.txt", invalid(R"("*.txt")")},
    // Win32 strips trailing dots and blanks from each element.
    {"DirWithTrailingDot", "userdata./x", invalid(R"("userdata./x")")},
    {"SessionTrailingDot", "mod/mp_session.yaml.", invalid(R"("mod/mp_session.yaml.")")},
    {"SessionTrailingBlank", "mod/mp_session.yaml ", invalid(R"("mod/mp_session.yaml ")")},
    {"TrailingDot", "Data/a.txt.", invalid(R"("Data/a.txt.")")},
    {"TrailingDots", "Data/a..", invalid(R"("Data/a..")")},
    {"TrailingBlank", "Data /a.txt", invalid(R"("Data /a.txt")")},
    {"TrailingDotThenBlank", "a. ", invalid(R"("a. ")")},
    {"BlankOnly", "a/ ", invalid(R"("a/ ")")},
    // Device names, as Windows reads them: before the first dot, any case, trailing blanks ignored.
    {"DeviceWithExtension", "Data/aux.txt", invalid(R"("Data/aux.txt")")},
    {"DeviceBare", "Data/con", invalid(R"("Data/con")")},
    {"DeviceMixedCase", "Con", invalid(R"("Con")")},
    {"DeviceTwoExtensions", "nul.tar.gz", invalid(R"("nul.tar.gz")")},
    {"DeviceAsDirectory", "PRN/x", invalid(R"("PRN/x")")},
    {"DeviceBlankBeforeDot", "aux .txt", invalid(R"("aux .txt")")},
    {"Com1", "COM1", invalid(R"("COM1")")},
    {"Com0", "com0.log", invalid(R"("com0.log")")},
    {"Lpt9", "a/Lpt9", invalid(R"("a/Lpt9")")},
    {"ComSuperscript", "COM\u00B9", invalid(R"("COM¹")")},
    {"LptSuperscript", "lpt\u00B2.txt", invalid(R"("lpt².txt")")},
    {"ConsoleIn", "CONIN$", invalid(R"("CONIN$")")},
    {"ConsoleOut", "conout$.txt", invalid(R"("conout$.txt")")},
    {"DeviceDotlessI", "con\u0131n$", invalid(R"("conın$")")},
    // The shapes of generated 8.3 short names, which may alias a long name on the volume.
    {"ShortNameFile", "mod/MP_SES~1.YAM", invalid(R"("mod/MP_SES~1.YAM")")},
    {"ShortNameDir", "PROGRA~1/x", invalid(R"("PROGRA~1/x")")},
    {"ShortNameTwoDigits", "Data/ab~12.txt", invalid(R"("Data/ab~12.txt")")},
    {"ShortNameOnlyTilde", "~1", invalid(R"("~1")")},
    {"ShortNameLower", "userda~1/x", invalid(R"("userda~1/x")")},
    // Names a player could really have.
    {"DeviceNameInside", "Data/console.txt", ""},
    {"DeviceNameLonger", "auxiliary/com10.txt", ""},
    {"DeviceNameAfterDot", "a.aux", ""},
    {"DeviceNamePrefixed", "_nul", ""},
    {"ComSuperscriptFour", "COM\u2074", ""},
    {"TildeNotDigits", "a~b.txt", ""},
    {"TildeAtEnd", "a~.txt", ""},
    {"TildeBaseTooLong", "longname~1.txt", ""},
    {"TildeExtensionTooLong", "PROGRA~1.yaml", ""},
    {"TildeTwoDots", "A~1.tar.gz", ""},
    {"TildeInExtension", "a.b~1", ""},
    {"LeadingBlank", " a/ b.txt", ""},
    {"ManyDots", "a.b.c", ""},
    {"DotInDirectoryName", "Data/a.b/c", ""},
    {"NonAsciiLetters", "Ærø/ñandú ıſ.txt", ""},
    {"HiddenDir", ".config/x", ""},
};

// Holds no state; it exists to tie the parameter type to the test, and one instance is made for
// each row of the table.
class CheckPath : public testing::TestWithParam<PathCase> {};

TEST_P(CheckPath, Policy) {
  const PathCase& c = GetParam();
  Result<> st = checkPath(c.path);
  if (c.want.empty()) {
    // The text after << is evaluated only when the expectation fails, so error() is read only when
    // there is an error.
    EXPECT_TRUE(st) << st.error().message();
  } else {
    // Fatal on purpose: if the path was wrongly accepted there is no error for the next lines to
    // read.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // A refused path must not answer to errOffline, or a caller that branches on it would take a
    // bad manifest for that other condition.
    EXPECT_FALSE(st.error().is(errOffline));
  }
}

// The lambda turns each row's name into a test name such as Paths/CheckPath.Policy/DotDot, so that
// a single row can be run with a filter. Two rows with one name would be rejected by GoogleTest.
INSTANTIATE_TEST_SUITE_P(Paths, CheckPath, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// ---- validate ----

FileEntry entry(std::string path, std::string sha = kShaA, int64_t size = 10, int64_t stored = 4,
                std::string enc = "gz") {
  // path, sha and enc are parameters that end with this call, while the entry is used long after
  // it. Each text therefore goes through test::lasting instead of being referred to directly. The
  // last value is Exec, off unless a test sets it.
  return FileEntry{test::lasting(path), size, test::lasting(sha), stored, test::lasting(enc), false};
}

// The digest of the second entry, changed by edit.
void editSha(Manifest& m, const std::function<void(std::string&)>& edit) {
  // The edit works on a copy, so the digest text shared with other entries is not touched. m must
  // hold at least two entries; the first stays valid, so the error has to name the second.
  std::string s((*m.Files)[1].SHA256);
  edit(s);
  (*m.Files)[1].SHA256 = m.keep(s);
}

// Replaces the entries with n entries big/0, big/1... of the given sizes.
void withSizes(Manifest& m, int n, int64_t size, int64_t stored) {
  // Files must already hold a list. Emptying it first makes the sums exact: nothing but the n new
  // entries counts towards them.
  m.Files->clear();
  // 512 entries of 2^53 bytes sum to 2^9 * 2^53 = 2^62, just at the limit. With 513 the last one,
  // big/512 since numbering starts at 0, goes over it and is the one named in the error.
  for (int i = 0; i < n; ++i) m.Files->push_back(entry("big/" + std::to_string(i), kShaA, size, stored));
}

// The valid starting point that the rule cases spoil, mostly in one place. Entry 0 is the raw
// executable and entry 1 the gz file; the cases address them by these indexes and expect their
// paths in the messages. Other tests look for the exact text of build 42 or of the whole JSON, so
// a change here reaches far beyond the rule table.
Manifest goodManifest() {
  Manifest m;
  m.Format = 1;
  m.Product = "Tarvolin";
  m.Channel = "stable";
  m.Platform = "win";
  m.Build = 42;
  m.Created = "2024-05-01 12:00";
  m.Engine = "engine-7";
  m.Scripts = "scripts-9";
  // The raw entry has the same stored size as its size, 10, while the second keeps the defaults of
  // entry(), 10 bytes stored as 4 in gz.
  m.Files = std::vector<FileEntry>{entry("Tarvolin.exe", kShaA, 10, 10, "raw"), entry("Data/Models/a.bin", kShaB)};
  (*m.Files)[0].Exec = true;
  return m;
}

// One change to the good manifest and the message validate must then give; an empty want means the
// manifest is still accepted.
struct RuleCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture: they work only on the
  // manifest they are given and on constants of this file.
  void (*change)(Manifest&);
  std::string want;
};

const RuleCase kRuleCases[] = {
    {"Good", [](Manifest&) {}, ""},
    {"EmptyFilesArray", [](Manifest& m) { m.Files.emplace(); }, ""},
    {"NoFilesMember", [](Manifest& m) { m.Files.reset(); }, ""},
    {"ZeroSizes", [](Manifest& m) { m.Files->push_back(entry("empty.txt", kShaB, 0, 0, "raw")); }, ""},
    {"SameContentTwoPaths", [](Manifest& m) { m.Files->push_back(entry("copy.exe", kShaA)); }, ""},
    {"FormatZero", [](Manifest& m) { m.Format = 0; },
     "формат манифеста 0, апдейтер знает 1 — обновите Tarvolin целиком"},
    {"FormatTwo", [](Manifest& m) { m.Format = 2; },
     "формат манифеста 2, апдейтер знает 1 — обновите Tarvolin целиком"},
    {"FormatBeforeBuild",
     [](Manifest& m) {
       m.Format = -3;
       m.Build = 0;
     },
     "формат манифеста -3, апдейтер знает 1 — обновите Tarvolin целиком"},
    {"BuildZero", [](Manifest& m) { m.Build = 0; }, "в манифесте нет номера сборки"},
    {"BuildNegative", [](Manifest& m) { m.Build = -5; }, "в манифесте нет номера сборки"},
    {"BuildBeforeEntries",
     [](Manifest& m) {
       m.Build = 0;
       m.Files->push_back(entry("../x"));
     },
     "в манифесте нет номера сборки"},
    {"InvalidPath", [](Manifest& m) { m.Files->push_back(entry("a//b")); }, R"(недопустимый путь в манифесте: "a//b")"},
    {"PlayerPath", [](Manifest& m) { m.Files->push_back(entry("UserData/settings.cfg")); },
     "манифест лезет в файлы игрока: UserData/settings.cfg"},
    {"DuplicateOtherCase", [](Manifest& m) { m.Files->push_back(entry("data/models/A.BIN")); },
     "путь data/models/A.BIN в манифесте дважды"},
    {"DuplicateExact", [](Manifest& m) { m.Files->push_back(entry("Tarvolin.exe")); },
     "путь Tarvolin.exe в манифесте дважды"},
    // NTFS compares uppercase: ſ and s, ı and i are one name there, though their lowercase forms differ.
    {"DuplicateUppercaseOnly", [](Manifest& m) { m.Files->push_back(entry("Data/Model\u017F/a.bin")); },
     "путь Data/Model\u017F/a.bin в манифесте дважды"},
    {"DuplicateDotlessI", [](Manifest& m) { m.Files->push_back(entry("Tarvol\u0131n.exe")); },
     "путь Tarvol\u0131n.exe в манифесте дважды"},
    // Kelvin sign and k are one name by lowercase, though NTFS keeps them apart.
    {"DuplicateLowercaseOnly",
     [](Manifest& m) {
       m.Files->push_back(entry("Data/kelvin"));
       m.Files->push_back(entry("Data/\u212Aelvin"));
     },
     "путь Data/\u212Aelvin в манифесте дважды"},
    {"DotlessIAloneIsNoDuplicate", [](Manifest& m) { m.Files->push_back(entry("Tarvol\u0131n.dat")); }, ""},
    // Sizes: each up to 2^53, their sums up to 2^62, so that no sum the engine makes overflows.
    {"SizeAtLimit", [](Manifest& m) { (*m.Files)[1].Size = int64_t(1) << 53; }, ""},
    {"StoredAtLimit", [](Manifest& m) { (*m.Files)[1].Stored = int64_t(1) << 53; }, ""},
    {"SizeOverLimit", [](Manifest& m) { (*m.Files)[1].Size = (int64_t(1) << 53) + 1; },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"StoredOverLimit", [](Manifest& m) { (*m.Files)[1].Stored = (int64_t(1) << 53) + 1; },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"SizeMax", [](Manifest& m) { (*m.Files)[1].Size = INT64_MAX; }, "запись Data/Models/a.bin в манифесте испорчена"},
    {"StoredMax", [](Manifest& m) { (*m.Files)[0].Stored = INT64_MAX; }, "запись Tarvolin.exe в манифесте испорчена"},
    {"SizeSumAtLimit", [](Manifest& m) { withSizes(m, 512, int64_t(1) << 53, 1); }, ""},
    {"SizeSumOverLimit", [](Manifest& m) { withSizes(m, 513, int64_t(1) << 53, 1); },
     "запись big/512 в манифесте испорчена"},
    {"StoredSumAtLimit", [](Manifest& m) { withSizes(m, 512, 1, int64_t(1) << 53); }, ""},
    {"StoredSumOverLimit", [](Manifest& m) { withSizes(m, 513, 1, int64_t(1) << 53); },
     "запись big/512 в манифесте испорчена"},
    {"DuplicateCyrillicCase",
     [](Manifest& m) {
       m.Files->push_back(entry("Данные/Ёж.txt"));
       m.Files->push_back(entry("данные/ёЖ.txt"));
     },
     "путь данные/ёЖ.txt в манифесте дважды"},
    {"ShaUppercase",
     [](Manifest& m) { (*m.Files)[1].SHA256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"; },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"ShaOneUpper", [](Manifest& m) { editSha(m, [](std::string& s) { s[63] = 'F'; }); },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"Sha63", [](Manifest& m) { editSha(m, [](std::string& s) { s.pop_back(); }); },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"Sha65", [](Manifest& m) { editSha(m, [](std::string& s) { s += "0"; }); },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"ShaNotHex", [](Manifest& m) { editSha(m, [](std::string& s) { s[0] = 'g'; }); },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"ShaEmpty", [](Manifest& m) { editSha(m, [](std::string& s) { s.clear(); }); },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"SizeNegative", [](Manifest& m) { (*m.Files)[1].Size = -1; }, "запись Data/Models/a.bin в манифесте испорчена"},
    {"StoredNegative", [](Manifest& m) { (*m.Files)[1].Stored = -1; },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"EncUpperGZ", [](Manifest& m) { (*m.Files)[1].Enc = "GZ"; }, "запись Data/Models/a.bin в манифесте испорчена"},
    {"EncRaw", [](Manifest& m) { (*m.Files)[1].Enc = "Raw"; }, "запись Data/Models/a.bin в манифесте испорчена"},
    {"EncEmpty", [](Manifest& m) { (*m.Files)[1].Enc = ""; }, "запись Data/Models/a.bin в манифесте испорчена"},
    {"EncOther", [](Manifest& m) { (*m.Files)[1].Enc = "zstd"; }, "запись Data/Models/a.bin в манифесте испорчена"},
    // A name longer than any is held cut, and the cut one is no name either.
    {"EncStartingAsAName", [](Manifest& m) { (*m.Files)[1].Enc = "raw-but-longer"; },
     "запись Data/Models/a.bin в манифесте испорчена"},
    {"FirstFailingEntryWins",
     [](Manifest& m) {
       (*m.Files)[0].Enc = "zip";
       m.Files->push_back(entry("/abs"));
     },
     "запись Tarvolin.exe в манифесте испорчена"},
    {"PathBeforeDamage",
     [](Manifest& m) {
       m.Files->push_back(entry("a\\b"));
       m.Files->back().SHA256 = "x";
     },
     R"(недопустимый путь в манифесте: "a\\b")"},
    {"DuplicateBeforeDamage",
     [](Manifest& m) {
       m.Files->push_back(entry("TARVOLIN.EXE"));
       m.Files->back().Size = -1;
     },
     "путь TARVOLIN.EXE в манифесте дважды"},
};

class Validate : public testing::TestWithParam<RuleCase> {};

TEST_P(Validate, Rules) {
  const RuleCase& c = GetParam();
  // Built anew for each row, so no change leaks from one case into another.
  Manifest m = goodManifest();
  c.change(m);
  Result<> st = validate(m);
  if (c.want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    // Stops here if the spoilt manifest was accepted, since there would be no message to compare.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Manifests, Validate, testing::ValuesIn(kRuleCases),
                         [](const testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// ---- PathSet ----

// Enough paths to grow the tables and the arena several times, among them names that only Unicode case maps join,
// each found again under another spelling, as it was first written; the same through a set of entries by index,
// and after the set moved.
TEST(PathSet, FindsEverySpellingOfAFileAfterGrowingAndByEntryIndex) {
  struct Spelling {
    std::string first, other;
  };
  std::vector<Spelling> joined = {
      {"data/models/A.BIN", "Data/Model\u017F/a.bin"},  // ſ is S in uppercase
      {"Tarvol\u0131n.exe", "TARVOLIN.EXE"},            // ı is I in uppercase
      {"Data/\u212Aelvin", "data/kelvin"},              // the Kelvin sign is k in lowercase
      {"данные/ёж.txt", "ДАННЫЕ/ЁЖ.TXT"},
      {std::string(100000, 'a'), std::string(100000, 'A')},  // longer than a block of the arena
  };
  for (int i = 0; i < 5000; ++i)
    joined.push_back({format("dir%d/File%d.dat", i % 97, i), format("DIR%d/file%d.DAT", i % 97, i)});

  PathSet set;
  for (const Spelling& s : joined) ASSERT_FALSE(set.insert(s.first)) << s.first;
  ASSERT_EQ(set.size(), joined.size());
  for (const Spelling& s : joined) {
    auto again = set.insert(s.other);
    ASSERT_TRUE(again) << s.other;
    EXPECT_EQ(*again, s.first);
    auto found = set.find(s.other);
    ASSERT_TRUE(found) << s.other;
    EXPECT_EQ(*found, s.first);
  }
  EXPECT_EQ(set.size(), joined.size());
  const PathSet moved = std::move(set);
  std::vector<FileEntry> entries;
  for (const Spelling& s : joined) {
    FileEntry e;
    e.Path = Text::borrowed(s.first);
    entries.push_back(e);
  }
  const EntryPaths byIndex = EntryPaths::of(entries);
  for (size_t i = 0; i < joined.size(); ++i) {
    EXPECT_EQ(moved.find(joined[i].other), joined[i].first);
    EXPECT_EQ(byIndex.find(joined[i].other), i) << joined[i].other;
  }
  for (std::string_view absent : {"data/models/A.BIN2", "Tarvolin.ex", "dir1/File5001.dat", "", "DATA/KELVIN/"}) {
    EXPECT_FALSE(moved.contains(absent)) << absent;
    EXPECT_FALSE(byIndex.contains(absent)) << absent;
  }
}

// ---- verifyEnvelope ----

std::span<const char> chars(std::string_view s) { return {s.data(), s.size()}; }

// Signs with a key made for this test run.
class Envelope : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one key pair and none of them
  // may change it.
  static void SetUpTestSuite() {
    auto k = ed25519Generate();
    ASSERT_TRUE(k);
    key_ = *k;
  }

  // Signs exactly the bytes given, with no normalising, and returns the base64 text that goes into
  // the envelope's sig member.
  static std::string sigOf(std::string_view payload) {
    auto sig = ed25519Sign(key_, chars(payload));
    // A non-fatal check, because the ASSERT macros return without a value and so cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(sig);
    return encodeBase64(*sig);
  }
  // The envelope of a payload signed as it stands.
  static std::string envelopeOf(const std::string& payload) { return encodeJSON(envelope{payload, sigOf(payload)}); }
  // A view of the static key, so it stays usable for the whole run of the suite.
  static std::span<const unsigned char> pub() { return key_.publicKey; }

  // The result has two layers. The outer one fails when the envelope cannot be read, the signature
  // does not hold or the payload is no manifest. The inner one, valid, tells whether the manifest
  // passed the rules. A test must check the outer layer before it touches the manifest or valid.
  static Result<VerifiedManifest> verify(std::string_view body) { return verifyEnvelope(body, pub()); }
  // Reports the outer layer only: a properly signed manifest that breaks a rule still gives "(no
  // error)" here.
  static std::string errorOf(std::string_view body) {
    auto r = verify(body);
    return r ? std::string("(no error)") : r.error().message();
  }

  static Ed25519KeyPair key_;
};

// The definition that the static member declared in the class needs; it holds no usable key until
// SetUpTestSuite has run.
Ed25519KeyPair Envelope::key_;

// Chunks is not compared, so entries that carry chunk indexes need a check of their own, such as
// comparing their JSON.
bool sameEntries(const std::vector<FileEntry>& a, const std::vector<FileEntry>& b) {
  // Must come first: the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Path != b[i].Path || a[i].Size != b[i].Size || a[i].SHA256 != b[i].SHA256 || a[i].Stored != b[i].Stored ||
        a[i].Enc != b[i].Enc || a[i].Exec != b[i].Exec)
      return false;
  return true;
}

TEST_F(Envelope, SignedManifestComesBackWhole) {
  Manifest m = goodManifest();
  auto r = verify(envelopeOf(encodeJSON(m)));
  ASSERT_TRUE(r) << r.error().message();
  // valid is checked apart from r, as a manifest that breaks a rule would still come back with r
  // true.
  EXPECT_TRUE(r->valid);
  const Manifest& got = r->manifest;
  EXPECT_EQ(got.Format, 1);
  EXPECT_EQ(got.Product, "Tarvolin");
  EXPECT_EQ(got.Channel, "stable");
  EXPECT_EQ(got.Platform, "win");
  EXPECT_EQ(got.Build, 42);
  EXPECT_EQ(got.Created, "2024-05-01 12:00");
  EXPECT_EQ(got.Engine, "engine-7");
  EXPECT_EQ(got.Scripts, "scripts-9");
  ASSERT_TRUE(got.Files);
  EXPECT_TRUE(sameEntries(*got.Files, *m.Files));
  // Comparing the JSON as well covers the whole manifest at once, including members the checks
  // above do not list.
  EXPECT_EQ(encodeJSON(got), encodeJSON(m));
}

// Decoding the body where it stands gives what reading a copy gives, whatever the text: where the quick reader
// gives up after the payload was decoded over the body, the body is asked for again and read in full.
TEST_F(Envelope, DecodedInPlaceAsFromACopy) {
  Manifest m = goodManifest();
  m.Files->push_back(entry("Data/\u00e9t\u00e9 & co.txt", kShaB));  // "&" is written escaped
  const std::string payload = encodeJSON(m);
  const std::string good = envelopeOf(payload);
  ASSERT_EQ(good.back(), '}');
  auto withTail = [&](std::string_view tail) { return good.substr(0, good.size() - 1) + std::string(tail) + "}"; };
  std::string badSig = good;
  badSig[badSig.find("\"sig\":\"") + 7] ^= 1;
  struct Case {
    const char* name;
    std::string body;
    bool again;  // the quick reader gives up, so the body is read again
  } cases[] = {
      {"as written", good, false},
      {"a float after the payload", withTail(",\"note\":1.5"), true},
      {"a lone surrogate after the payload", withTail(",\"note\":\"\\ud800\""), true},
      {"not JSON after the payload", withTail(",]"), true},
      {"a signature that does not verify", badSig, false},
  };
  const KeyTrust trust = [] {
    Keyring ring;
    std::copy(key_.publicKey.begin(), key_.publicKey.end(), ring.Signing.emplace_back().begin());
    return KeyTrust(std::move(ring));
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = verifyEnvelope(std::string_view(c.body), trust);
    int asked = 0;
    auto inPlace = verifyEnvelope(std::string(c.body), trust, [&]() -> Result<std::string> { return ++asked, c.body; });
    EXPECT_EQ(asked, c.again ? 1 : 0);
    ASSERT_EQ(bool(copy), bool(inPlace));
    if (!copy) {
      EXPECT_EQ(inPlace.error().message(), copy.error().message());
      continue;
    }
    EXPECT_EQ(encodeJSON(inPlace->manifest), encodeJSON(copy->manifest));
    EXPECT_EQ(inPlace->manifest.source, payload);
    EXPECT_TRUE(inPlace->valid);
  }
  // A body that cannot be had again fails as one that does not read.
  auto lost = verifyEnvelope(withTail(",\"note\":1.5"), trust,
                             []() -> Result<std::string> { return fail(Error("the kept file is gone")); });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "манифест не разобрать: the kept file is gone");
}

// Packed, a manifest read in place keeps its entries as they read, whatever the order of their members, and the
// rest of its text goes; a copy that shares the text keeps it from being packed at all.
TEST_F(Envelope, PackedManifestKeepsItsEntries) {
  Manifest m = goodManifest();
  for (int i = 0; i < 2000; ++i) m.Files->push_back(entry("Data/many/file" + std::to_string(i) + ".bin", kShaB));
  std::string payload = encodeJSON(m);
  // The digest before the path in one entry.
  const std::string first = R"({"p":"Tarvolin.exe","size":10,"sha":")" + kShaA + "\"";
  ASSERT_NE(payload.find(first), std::string::npos);
  payload.replace(payload.find(first), first.size(), R"({"sha":")" + kShaA + R"(","size":10,"p":"Tarvolin.exe")");
  const std::string body = envelopeOf(payload);
  const KeyTrust trust = KeyTrust([] {
    Keyring ring;
    std::copy(key_.publicKey.begin(), key_.publicKey.end(), ring.Signing.emplace_back().begin());
    return ring;
  }());
  auto r = verifyEnvelope(std::string(body), trust, [&]() -> Result<std::string> { return body; });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->valid);
  const std::string written = encodeJSON(r->manifest);

  Manifest shared = r->manifest;
  shared.pack();
  EXPECT_EQ(shared.source, payload);

  Manifest& got = r->manifest;
  shared = Manifest();
  got.pack();
  EXPECT_TRUE(got.source.empty());
  EXPECT_TRUE(sameEntries(*got.Files, *m.Files));
  EXPECT_EQ(encodeJSON(got), written);
  // The paths and digests lie one after another, in the entries' order.
  size_t text = 0;
  for (const FileEntry& e : got.files()) text += e.Path.size() + e.SHA256.size();
  const FileEntry &front = got.files().front(), &back = got.files().back();
  EXPECT_EQ(front.SHA256.data() + kShaA.size(), front.Path.data());
  EXPECT_EQ(size_t(back.SHA256.data() + back.SHA256.size() - front.SHA256.data()), text);
}

TEST_F(Envelope, ManifestOfManyMegabytes) {
  Manifest m = goodManifest();
  // With the two entries of the good manifest this makes 20002, the number expected below. Each
  // path is unique, or validate would report a duplicate.
  for (int i = 0; i < 20000; ++i) m.Files->push_back(entry("Data/many/file" + std::to_string(i) + ".bin", kShaB));
  const std::string payload = encodeJSON(m);
  // Guards the test itself: 2u << 20 is 2 MiB, and if entries were ever written shorter the
  // payload might no longer be large enough to be a useful case.
  ASSERT_GT(payload.size(), 2u << 20);
  auto r = verify(envelopeOf(payload));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->manifest.files().size(), 20002u);
  // A change near the end, far past the first 64 KiB, is still caught.
  std::string body = envelopeOf(payload);
  auto at = body.rfind("file19999");
  ASSERT_NE(at, std::string::npos);
  // "file" takes offsets 0 to 3 and the digits 4 to 8, so this turns file19999 into file19998. The
  // JSON stays well formed and the changed name now repeats another entry, yet the answer must be
  // the signature error: nothing in the payload is judged before its signature holds.
  body[at + 8] = '8';
  EXPECT_EQ(errorOf(body), kBadSig);
}

TEST_F(Envelope, RuleFailuresComeWithTheManifest) {
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    std::string want;
  } cases[] = {
      {"format 2", [](Manifest& m) { m.Format = 2; },
       "формат манифеста 2, апдейтер знает 1 — обновите Tarvolin целиком"},
      {"build 0", [](Manifest& m) { m.Build = 0; }, "в манифесте нет номера сборки"},
      {"duplicate", [](Manifest& m) { m.Files->push_back(entry("data/models/A.BIN")); },
       "путь data/models/A.BIN в манифесте дважды"},
      {"player file", [](Manifest& m) { m.Files->push_back(entry(".TARV-UPDATE/x")); },
       "манифест лезет в файлы игрока: .TARV-UPDATE/x"},
  };
  // Each payload is signed after its change, so the signature is good and only the rules can
  // object.
  for (const auto& c : cases) {
    Manifest m = goodManifest();
    c.change(m);
    auto r = verify(envelopeOf(encodeJSON(m)));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_FALSE(r->valid) << c.name;
    EXPECT_EQ(r->valid.error().message(), c.want) << c.name;
    // The manifest must be filled in even when valid failed, so that a caller can still tell which
    // build it was offered.
    EXPECT_EQ(r->manifest.Build, m.Build) << c.name;
  }
}

TEST_F(Envelope, PayloadWithoutFormatGivesFormatZero) {
  // A member left out of the JSON keeps its default, which is 0 for format, and the rule then
  // refuses it. Leaving the format out is no way round the version check.
  auto r = verify(envelopeOf(R"({"build":3,"files":[]})"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->valid);
  EXPECT_EQ(r->valid.error().message(), "формат манифеста 0, апдейтер знает 1 — обновите Tarvolin целиком");
}

TEST_F(Envelope, ChangedPayloadFailsSignature) {
  const std::string payload = encodeJSON(goodManifest());
  // Made for the original payload and reused with each variant below.
  const std::string sig = sigOf(payload);
  std::string changed = payload;
  auto at = changed.find("\"build\":42");
  ASSERT_NE(at, std::string::npos);
  // The text "build": is 8 characters long, so the 4 stands at offset 8 and the 2 at offset 9; 42
  // becomes 43.
  changed[at + 9] = '3';  // build 43: still well-formed JSON
  EXPECT_EQ(errorOf(encodeJSON(envelope{changed, sig})), kBadSig);
  // One byte more or less is a different message too.
  EXPECT_EQ(errorOf(encodeJSON(envelope{payload + " ", sig})), kBadSig);
  // The control: the same signature still holds for the untouched payload, so the failures above
  // come from the changed bytes alone.
  EXPECT_EQ(errorOf(encodeJSON(envelope{payload, sig})), "(no error)");
}

TEST_F(Envelope, OtherKeyFailsSignature) {
  const std::string body = envelopeOf(encodeJSON(goodManifest()));
  auto other = ed25519Generate();
  ASSERT_TRUE(other);
  // The body is intact and correctly signed, only by somebody else. The message is the same as for
  // a changed payload, since the check cannot tell the two apart.
  auto r = verifyEnvelope(body, other->publicKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kBadSig);
  // A key of the wrong length verifies nothing.
  std::vector<unsigned char> shortKey(key_.publicKey.begin(), key_.publicKey.end() - 1);
  // One byte short: the length must be checked before the key is used, and the answer is an
  // ordinary signature failure.
  auto r2 = verifyEnvelope(body, shortKey);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), kBadSig);
  EXPECT_FALSE(verifyEnvelope(body, {}));
}

TEST_F(Envelope, SignatureEncoding) {
  const std::string payload = encodeJSON(goodManifest());
  const std::string sig = sigOf(payload);
  // A signature has 64 bytes: 21 groups of three give 84 characters, and the one byte left over
  // gives two digits and "==". The offsets used below, 85, 86 and 87, rest on this layout.
  ASSERT_EQ(sig.size(), 88u);
  ASSERT_TRUE(sig.ends_with("=="));
  auto raw = ed25519Sign(key_, chars(payload));
  ASSERT_TRUE(raw);
  // 65 bytes also encode to 88 characters, so the length of the text cannot tell a signature from
  // a longer value; the decoded bytes have to be counted.
  std::vector<unsigned char> b63(raw->begin(), raw->end() - 1), b65(raw->begin(), raw->end());
  b65.push_back(0);

  auto lines = [&](std::string_view sep) {
    std::string out;
    // 88 characters give four pieces of 20 and one of 8, each followed by the separator, so a line
    // break also stands at the very end.
    for (size_t i = 0; i < sig.size(); i += 20) out += sig.substr(i, 20) + std::string(sep);
    return out;
  };
  // The last 6-bit digit before "==" carries 2 bits of the final byte and 4 bits that are ignored.
  std::string looseBits = sig;
  {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int v = int(std::string_view(alphabet).find(looseBits[85]));
    // An encoder leaves the four spare bits at zero, so v is 0, 16, 32 or 48 and the flip sets all
    // four: "w" is 48 and becomes 63, "/". The decoded bytes stay the same, so the signature must
    // still hold.
    looseBits[85] = alphabet[v ^ 0x0f];
  }

  // An empty want means the envelope is accepted. Line breaks within the text are allowed, a blank
  // is not. The hex form is a telling case: its 128 characters are all valid base64 digits and
  // decode without error, but to 96 bytes, so only the length check refuses it.
  struct Case {
    const char* name;
    std::string sig;
    std::string want;
  } cases[] = {
      {"as made", sig, ""},
      {"broken over LF lines", lines("\n"), ""},
      {"broken over CRLF lines", lines("\r\n"), ""},
      {"leftover bits set", looseBits, ""},
      {"63 bytes", encodeBase64(b63), kNoSig},
      {"65 bytes", encodeBase64(b65), kNoSig},
      {"empty", "", kNoSig},
      {"without padding", sig.substr(0, 86), kNoSig},
      {"one padding character", sig.substr(0, 87), kNoSig},
      {"padding doubled", sig + "==", kNoSig},
      {"space inside", sig.substr(0, 40) + " " + sig.substr(40), kNoSig},
      {"URL alphabet",
       [&] {
         std::string s = sig;
         for (char& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
         // A signature may happen to contain neither "+" nor "/", and then the replacement changes
         // nothing. In that case a "-" is put in place of the first character, so the case always
         // holds something outside the standard alphabet.
         return s == sig ? std::string("-") + s.substr(1) : s;
       }(),
       kNoSig},
      {"hex instead", hexLower(*raw), kNoSig},
  };
  for (const auto& c : cases) {
    auto r = verify(encodeJSON(envelope{payload, c.sig}));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(Envelope, BodiesThatAreNotEnvelopes) {
  // null and an object without a usable sig are well-formed JSON, so they are not parse failures;
  // what they lack is the signature. The payload "{}" is not complained about either, because the
  // signature is looked at first.
  EXPECT_EQ(errorOf("null"), kNoSig);
  EXPECT_EQ(errorOf("{}"), kNoSig);
  EXPECT_EQ(errorOf(R"({"payload":"{}"})"), kNoSig);
  EXPECT_EQ(errorOf(R"({"payload":"{}","sig":null})"), kNoSig);
  EXPECT_EQ(errorOf(" \n null \r\n"), kNoSig);
  // A NUL byte is no white space, not even at the end.
  const std::string good = envelopeOf(encodeJSON(goodManifest()));
  // Shows that the body is accepted as it stands, so the NUL added next is the only cause of the
  // failure.
  ASSERT_EQ(errorOf(good), "(no error)");
  // The NUL is added as a string of length 1; the literal "\0" would be taken for an empty C
  // string and add nothing.
  EXPECT_TRUE(errorOf(good + std::string(1, '\0')).starts_with(kUnparsed));
  EXPECT_TRUE(errorOf(good + std::string(1, '\0') + "garbage").starts_with(kUnparsed));
  // Bodies that must fail as JSON or by type: empty input, other top-level values, truncated text,
  // anything after the closing brace, members of the wrong type and a leading byte order mark.
  for (std::string body : {"", " ", "[]", "[{}]", R"("text")", "42", "true", "not json", "<html></html>", "{",
                           R"({"payload":"{}","sig":"AA=="} x)", R"({"payload":"{}"}{})", R"({"payload":1})",
                           R"({"sig":["AA=="]})", "\xEF\xBB\xBF{}"}) {
    auto r = verify(body);
    ASSERT_FALSE(r) << body;
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with(kUnparsed)) << body << " -> " << msg;
    EXPECT_GT(msg.size(), std::string_view(kUnparsed).size()) << "the decoder's own text follows";
  }
}

TEST_F(Envelope, SignedPayloadThatIsNotAManifest) {
  // Each payload is signed correctly, so these failures come from reading it as a manifest.
  // Integer members take no fraction, exponent or quotes, even where the value is whole, and
  // 9223372036854775808 is one more than int64_t can hold.
  for (std::string payload : {"", "hello", "[]", R"("x")", R"({"format":1} trailing)", R"({"format":"1"})",
                              R"({"format":1.0})", R"({"build":1e2})", R"({"files":{}})", R"({"files":[1]})",
                              R"({"files":[{"size":9223372036854775808}]})", R"({"files":[{"x":1}]})"}) {
    auto r = verify(envelopeOf(payload));
    ASSERT_FALSE(r) << payload;
    EXPECT_TRUE(r.error().message().starts_with(kUnparsed)) << payload << " -> " << r.error().message();
  }
  // Null is a valid, empty manifest: it fails the rules, not the parse.
  auto r = verify(envelopeOf("null"));
  ASSERT_TRUE(r) << r.error().message();
  // Reading null leaves every member at its default, so the format is 0 and the first rule refuses
  // it.
  EXPECT_FALSE(r->valid);
}

TEST_F(Envelope, MemberNamesAndRepeats) {
  const std::string payload = encodeJSON(goodManifest());
  const std::string sig = sigOf(payload);
  // The two values as JSON strings, with quotes and escapes included, ready to be put straight
  // after a colon in the bodies below.
  const std::string p = encodeJSON(payload), s = encodeJSON(sig);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"any case", R"({"PAYLOAD":)" + p + R"(,"Sig":)" + s + "}"},
      {"last repeat wins", R"({"payload":"junk","sig":"AA==","payload":)" + p + R"(,"sig":)" + s + "}"},
      {"exact and folded alike", R"({"Payload":"junk","payload":)" + p + R"(,"SIG":)" + s + "}"},
      {"unknown members ignored", R"({"v":2,"payload":)" + p +
                                      R"(,"meta":{"a":[1,2.5,-3e7,null,true,{"b":"c"}]},"sig":)" + s +
                                      R"(,"n":18446744073709551616})"},
      {"white space around", " \t\r\n{ \"payload\" : " + p + " , \"sig\" : " + s + " } \n"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r->valid) << c.name;
    EXPECT_EQ(r->manifest.Build, 42) << c.name;
  }
  // A repeat after the good value wins just the same.
  EXPECT_EQ(errorOf(R"({"payload":)" + p + R"(,"sig":)" + s + R"(,"Payload":"{}"})"), kBadSig);
}

TEST_F(Envelope, ManifestMembersReadWithTheJsonRules) {
  const std::string sha = kShaA;
  // Keys in other cases, a repeated member, unknown members and nulls.
  const std::string payload = R"({"FORMAT":1,"Build":5,"build":6,"product":null,"Channel":"beta","extra":[1.5],)"
                              R"("files":[{"P":"a.txt","SIZE":3,"Sha":")" +
                              sha + R"(","Z":3,"ENC":"raw","X":true,"other":{}}, {"p":"b","size":1,"sha":")" + sha +
                              R"(","z":1,"enc":"gz","x":null}]})";
  auto r = verify(envelopeOf(payload));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->valid) << r->valid.error().message();
  const Manifest& m = r->manifest;
  EXPECT_EQ(m.Format, 1);
  // "Build":5 and "build":6 are the same member, and the later one counts.
  EXPECT_EQ(m.Build, 6);
  // null leaves a text member empty instead of failing the parse; the same holds for x in the
  // second entry, which stays false.
  EXPECT_EQ(m.Product, "");
  EXPECT_EQ(m.Channel, "beta");
  ASSERT_EQ(m.files().size(), 2u);
  EXPECT_EQ(m.files()[0].Path, "a.txt");
  EXPECT_EQ(m.files()[0].Size, 3);
  EXPECT_EQ(m.files()[0].SHA256, sha);
  EXPECT_EQ(m.files()[0].Stored, 3);
  EXPECT_EQ(m.files()[0].Enc, "raw");
  EXPECT_TRUE(m.files()[0].Exec);
  EXPECT_FALSE(m.files()[1].Exec);
}

// An encoding name longer than any is read cut to whole characters, and reads the same when written again.
TEST(EncodingNames, LongerOnesAreCutToWholeCharacters) {
  struct Case {
    std::string_view name, held;
  } cases[] = {{"gz", "gz"},
               {"raw", "raw"},
               {"", ""},
               {"zstd-19", "zstd-1"},
               {"сжатие", "сжа"},
               {"ab\u00e9\u00e9", "ab\u00e9\u00e9"},
               {"abc\u00e9\u00e9", "abc\u00e9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    const std::string text = R"({"files":[{"p":"a","enc":")" + std::string(c.name) + R"("}]})";
    ASSERT_TRUE(decodeJSON(text, m));
    EXPECT_EQ(m.files()[0].Enc.view(), c.held);
    Manifest again;
    ASSERT_TRUE(decodeJSON(encodeJSON(m), again));
    EXPECT_EQ(encodeJSON(again), encodeJSON(m));
  }
}

TEST_F(Envelope, IntegerMembers) {
  struct Case {
    // Spliced into the JSON as raw text, so that it can hold forms no encoder would write, such as
    // 01 or +1.
    std::string size;
    // Whether the payload can be read at all. The rows that cannot leave out valid, which is false
    // by default, and their want is not looked at.
    bool ok;
    int64_t want;
    bool valid = false;  // whether validate accepts the size
  } cases[] = {
      {"0", true, 0, true},
      {"-0", true, 0, true},
      {"9007199254740992", true, int64_t(1) << 53, true},
      {"9007199254740993", true, (int64_t(1) << 53) + 1, false},
      {"9223372036854775807", true, INT64_MAX, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"-2.5", false, 0},
      {"01", false, 0},
      {"+1", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    // z is 0 throughout, even for the raw entry of 2^53 bytes that passes: validate does not
    // compare the stored size with the size, so only the value under test decides.
    const std::string payload = R"({"format":1,"build":1,"files":[{"p":"a","size":)" + c.size + R"(,"sha":")" + kShaA +
                                R"(","z":0,"enc":"raw"}]})";
    auto r = verify(envelopeOf(payload));
    if (!c.ok) {
      ASSERT_FALSE(r) << c.size;
      EXPECT_TRUE(r.error().message().starts_with(kUnparsed)) << c.size;
      continue;
    }
    ASSERT_TRUE(r) << c.size << ": " << r.error().message();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold and would round to 2^53. Getting it
    // back exactly shows that integers are not read by way of floating point.
    EXPECT_EQ(r->manifest.files()[0].Size, c.want);
    // Reading and judging are separate: the extremes of int64_t are read without error and then
    // refused by the size rule.
    EXPECT_EQ(bool(r->valid), c.valid) << c.size;
  }
}

TEST_F(Envelope, InvalidUtf8ReadsAsReplacementCharacter) {
  // The signer signed the payload with U+FFFD; the body carries a raw invalid byte where it stood,
  // which the reader turns back into U+FFFD before the signature is checked.
  Manifest m = goodManifest();
  m.Product = "Tarv\uFFFDlin";
  const std::string payload = encodeJSON(m);
  std::string body = envelopeOf(payload);
  auto at = body.find("\uFFFD");
  ASSERT_NE(at, std::string::npos);
  // U+FFFD takes three bytes in UTF-8 and the invalid byte only one, so the body gets two bytes
  // shorter while the decoded payload stays the same.
  body.replace(at, 3, "\xff");
  auto r = verify(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->manifest.Product, "Tarv\uFFFDlin");
}

TEST_F(Envelope, PayloadEscapesAreDecodedBeforeVerifying) {
  // The signature covers the decoded payload, however the envelope escapes it.
  const std::string payload = R"({"format":1,"build":2,"product":"A<B>&C ж","files":[]})";
  // Taken over the plain payload, before any of it is escaped.
  const std::string sig = sigOf(payload);
  std::string escaped;
  // unsigned char matters: where char is signed, the bytes of "ж" would be negative and would pass
  // the test for ASCII.
  for (unsigned char ch : payload) {
    char buf[8];
    if (ch < 0x80) {
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      escaped += buf;
    } else {
      // Bytes of a multi-byte character are copied as they are; escaping them one by one would
      // name separate characters.
      escaped += char(ch);
    }
  }
  auto r = verify(R"({"payload":")" + escaped + R"(","sig":")" + sig + "\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->manifest.Product, "A<B>&C ж");
}

// ---- the manifest as the updater writes it ----

TEST(ManifestJson, WrittenCompactInFieldOrder) {
  Manifest m = goodManifest();
  // These characters are legal in a JSON string but are written as escapes. The signature covers
  // the exact text, so a change in the encoder's escaping would change the bytes of every such
  // manifest.
  m.Product = "Tar<v>&lin\u2028\u2029";
  EXPECT_EQ(encodeJSON(m),
            R"({"format":1,"product":"Tar\u003cv\u003e\u0026lin\u2028\u2029","channel":"stable","platform":"win",)"
            R"("build":42,"created":"2024-05-01 12:00","engine":"engine-7","scripts":"scripts-9","files":[)"
            R"({"p":"Tarvolin.exe","size":10,"sha":")" +
                kShaA + R"(","z":10,"enc":"raw","x":true},)" + R"({"p":"Data/Models/a.bin","size":10,"sha":")" + kShaB +
                R"(","z":4,"enc":"gz"}]})");
}

TEST(ManifestJson, FilesNullOrEmpty) {
  struct Case {
    // files is the expected text of that member. An absent list and an empty one must stay apart:
    // the first is written as null, the second as [], and a later null or [] discards the entries
    // read before it.
    std::string in, files;
  } cases[] = {
      {R"({"format":1})", "null"},
      {R"({"format":1,"files":null})", "null"},
      {R"({"format":1,"files":[]})", "[]"},
      {R"({"format":1,"files":[{"p":"a"}]})", R"([{"p":"a","size":0,"sha":"","z":0,"enc":""}])"},
      {R"({"format":1,"files":[{"p":"a"}],"files":null})", "null"},
      {R"({"format":1,"files":[{"p":"a"}],"files":[]})", "[]"},
      {R"({"format":1,"FILES":[{"p":"a\"b","enc":"gz"}]})", R"([{"p":"a\"b","size":0,"sha":"","z":0,"enc":"gz"}])"},
      {R"({"format":1,"files":[{"p":"a"}],"FILES":null})", "null"},
      {R"({"format":1,"files":[{"p":"\u00e9\u00E9","sha":"1.0"}]})",
       R"([{"p":"éé","size":0,"sha":"1.0","z":0,"enc":""}])"},
  };
  for (const auto& c : cases) {
    // All members are written, even those the input left out: texts as "" and the build as 0.
    const std::string want = R"({"format":1,"product":"","channel":"","platform":"","build":0,"created":"",)"
                             R"("engine":"","scripts":"","files":)" +
                             c.files + "}";
    Manifest m;
    ASSERT_TRUE(decodeJSON(c.in, m)) << c.in;
    EXPECT_EQ(encodeJSON(m), want) << c.in;
    // The same from a signed envelope, where the entries become views of the payload itself.
    auto sig = ed25519Sign(test::fixtureKey(), c.in);
    // This test does not use the Envelope fixture, so it signs with the fixture's fixed key
    // instead of the one made for that suite.
    ASSERT_TRUE(sig);
    auto verified = verifyEnvelope(encodeJSON(envelope{c.in, encodeBase64(*sig)}), test::fixturePublicKey());
    // Only the outer layer is checked. None of the inputs has a build number, so they all fail the
    // rules, but the manifest comes back all the same.
    ASSERT_TRUE(verified) << c.in;
    EXPECT_EQ(encodeJSON(verified->manifest), want) << c.in;
  }
}

TEST(ManifestJson, ChunkIndexesAreReadWrittenAndLeftOutWhenThereAreNone) {
  // An entry may name chunk indexes of its content; one without any is written exactly as before, so that
  // installed.json and manifests without indexes keep their bytes.
  Manifest m = goodManifest();
  const std::string before = encodeJSON(m);
  // The first half of the promise: with no indexes the member's name does not appear at all, not
  // even with an empty list.
  EXPECT_EQ(before.find("\"cx\""), std::string::npos);
  (*m.Files)[1].Chunks.push_back(ChunkIndexRef{kShaA, 5000, 5000, "raw", 100, kShaB});
  const std::string text = encodeJSON(m);
  // Fixes the place of "cx", after "enc", and the order of the members within an index.
  EXPECT_NE(text.find(R"("enc":"gz","cx":[{"sha":")" + kShaA +
                      R"(","size":5000,"z":5000,"enc":"raw","top":100,)"
                      R"("topSha":")" +
                      kShaB + R"("}]})"),
            std::string::npos)
      << text;
  Manifest back;
  ASSERT_TRUE(decodeJSON(text, back));
  ASSERT_EQ(back.files()[1].Chunks.size(), 1u);
  EXPECT_EQ(back.files()[1].Chunks[0], m.files()[1].Chunks[0]);
  EXPECT_TRUE(back.files()[0].Chunks.empty());
  EXPECT_EQ(encodeJSON(back), text);
  // Indexes a reader does not know the form of are still a valid manifest: they are for the updater to skip.
  (*m.Files)[1].Chunks[0].Enc = "zstd";
  // The same "zstd" in the entry's own encoding is refused as damage; in a chunk index it must not
  // make the manifest invalid.
  EXPECT_TRUE(validate(m));
}

TEST(ManifestJson, WrittenThenReadIsTheSame) {
  Manifest m = goodManifest();
  // One text with each kind of character the encoder treats differently: those with short escapes,
  // other control characters, DEL, a two-byte letter and one outside the basic plane, which takes
  // a surrogate pair if written as an escape.
  m.Created = "quote \" backslash \\ tab \t nl \n ctl \x01 del \x7f ж 😀";
  const std::string text = encodeJSON(m);
  // The newline in the value must come out as an escape, so the manifest stays on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  Manifest back;
  ASSERT_TRUE(decodeJSON(text, back));
  EXPECT_EQ(back.Created, m.Created);
  EXPECT_EQ(encodeJSON(back), text);
}

}  // namespace
}  // namespace tarv

namespace tarv {
namespace {

TEST(ContentCheck, CountsHashesAndDecodesAsTheEncodingSays) {
  // 70004 bytes, so the raw case arrives in ten pieces of up to 7777 bytes, the last of them only
  // 11 bytes long.
  const std::string content = std::string(70000, 'q') + "tail";
  const std::string one = test::gzipBytes(content);
  // A gzip stream may consist of several members, and its content is theirs joined: here 30000 and
  // 40004 bytes. A reader that stopped at the end of the first member would lose the rest.
  const std::string two = test::gzipBytes(content.substr(0, 30000)) + test::gzipBytes(content.substr(30000));
  std::string spoilt = one;
  // A gzip member ends with four bytes of CRC-32 and four of length, so the sixth byte from the
  // end lies within the CRC. The data still inflates and the length still agrees; only the
  // checksum gives the damage away.
  spoilt[spoilt.size() - 6] ^= 1;  // its CRC-32
  struct Case {
    const char* name;
    bool gz;
    std::string stored;
    // Damage shows while feeding, as soon as the trailer has arrived. A cut does not: without its
    // last 5 bytes the member has 3 of its 8 trailer bytes, and feed can only wait for more. That
    // is why finish must be called before the content is accepted.
    bool fed, finished;  // feed and finish succeed
  } cases[] = {
      {"raw", false, content, true, true},
      {"one gzip member", true, one, true, true},
      {"two members back to back", true, two, true, true},
      {"cut within a member", true, one.substr(0, one.size() - 5), true, false},
      {"damaged", true, spoilt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentCheck check(c.gz);
    std::string passed;
    // Starts out as success and is also the loop's condition, so feeding stops at the first
    // failure and that result is the one checked afterwards.
    Result<> fed;
    // Fed in uneven pieces, as a download would.
    for (size_t at = 0; at < c.stored.size() && fed; at += 7777)
      fed = check.feed(std::string_view(c.stored).substr(at, 7777), [&](std::span<const char> p) -> Result<> {
        passed.append(p.data(), p.size());
        return {};
      });
    EXPECT_EQ(bool(fed), c.fed);
    // After a failed feed neither finish nor the counters are looked at.
    if (!c.fed) continue;
    EXPECT_EQ(bool(check.finish()), c.finished);
    // stored counts the bytes fed in and size the bytes handed to the sink. Both are checked for
    // the cut stream too, where finish has failed.
    EXPECT_EQ(check.stored(), int64_t(c.stored.size()));
    EXPECT_EQ(check.size(), int64_t(passed.size()));
    if (c.finished) {
      // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 70004 bytes.
      EXPECT_TRUE(passed == content);
      // The digest is that of the decoded content, not of the stored bytes, so one and two gzip
      // members give the same value as the raw form.
      EXPECT_EQ(check.hexDigest(), sha256Hex(content));
    }
  }
  // The content sink's own error comes back as it is.
  ContentCheck check(true);
  // The sink refuses the first decoded piece. feed must stop and hand back that very error, so
  // that a failed write is not mistaken for damaged data.
  auto st = check.feed(one, [](std::span<const char>) -> Result<> { return fail(errWriteFailed); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errWriteFailed));
}

}  // namespace
}  // namespace tarv
