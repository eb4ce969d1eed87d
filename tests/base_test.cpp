// Errors, formatting, encodings, the case mappings, the text arena, pages given back, positioned reads and the
// flusher.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flusher.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/heap.h"
#include "support/temp_dir.h"

namespace tarv {
namespace {

TEST(Error, WrapKeepsIdentityAndReadsOutermostFirst) {
  Error inner = errorf("%w: %v", errOffline, Error("dial tcp: refused"));
  EXPECT_EQ(inner.message(), "нет связи с сервером обновлений: dial tcp: refused");
  EXPECT_TRUE(inner.is(errOffline));
  EXPECT_FALSE(inner.is(errCorrupt));
  Error outer = errorf("не скачать %s: %w", "Data/a.dat", errCorrupt);
  EXPECT_EQ(outer.message(), "не скачать Data/a.dat: скачанное не сходится с манифестом");
  EXPECT_TRUE(outer.is(errCorrupt));
  // %v keeps only the text.
  EXPECT_FALSE(errorf("x: %v", errCorrupt).is(errCorrupt));
  // Two errors with the same text are still different errors.
  EXPECT_FALSE(Error("скачанное не сходится с манифестом").is(errCorrupt));
}

TEST(Error, OfKindKeepsItsOwnMessage) {
  Error e = Error::ofKind(errOffline, "dial tcp: refused");
  EXPECT_EQ(e.message(), "dial tcp: refused");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_TRUE(e.is(errOffline));
  EXPECT_FALSE(e.is(errCorrupt));
  Error outer = errorf("не скачать %s: %w", "a", e);
  EXPECT_EQ(outer.message(), "не скачать a: dial tcp: refused");
  EXPECT_TRUE(outer.is(errOffline)) << "found through a wrapping";
}

TEST(Context, ChildFollowsItsParentOnly) {
  Context parent;
  Context child = parent.child();
  Context grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(parent.cancelled()) << "a child's cancellation stays with it";
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_TRUE(grandchild.err().error().is(errCanceled));

  Context sibling = parent.child();
  EXPECT_FALSE(sibling.cancelled());
  parent.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_TRUE(parent.child().cancelled()) << "a child of a cancelled context starts cancelled";
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%d-%d-%s", int64_t(123), 3, "a.bin"), "123-3-a.bin"},
      {format("%.1f МБ", 1.25), "1.2 МБ"},
      {format("%5.1f%%", 3.0), "  3.0%"},
      {format("%.0f / %.0f", 2.6, 10.0), "3 / 10"},
      {format("%q", std::string("a\\b\"c\n\x01\xff") + "ж"), "\"a\\\\b\\\"c\\n\\x01\\xffж\""},
      {format("%q", "\u00a0\u2028"), "\"\\u00a0\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Unicode, SimpleLowercase) {
  EXPECT_EQ(toLower("Data/MODELS/Ä.BIN"), "data/models/ä.bin");
  EXPECT_EQ(toLower("ДАННЫЕ/Ёж"), "данные/ёж");
  EXPECT_EQ(toLower("\u0130"), "i");       // capital I with dot: simple mapping
  EXPECT_EQ(toLower("\u212A"), "k");       // Kelvin sign
  EXPECT_EQ(toLower("\u1E9E"), "\u00DF");  // capital sharp s
  EXPECT_EQ(toLower("\xff"), "\uFFFD");
}

TEST(Unicode, SimpleUppercase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Data/models/ä.bin", "DATA/MODELS/Ä.BIN"},
      {"данные/ёж", "ДАННЫЕ/ЁЖ"},
      {"\u0131", "I"},       // dotless i
      {"\u017F", "S"},       // long s
      {"\u00B5", "\u039C"},  // micro sign: Greek capital mu
      {"\u00DF", "\u00DF"},  // sharp s has no one-character uppercase
      {"\u0149", "\u0149"},  // nor has n preceded by apostrophe
      {"\u1F80", "\u1F88"},  // with ypogegrammeni: the titlecase letter
      {"\u1FB3", "\u1FBC"},
      {"\u1F88", "\u1F88"},
      {"\U00010428", "\U00010400"},      // Deseret, beyond the 16-bit range
      {"\u212A\u0130", "\u212A\u0130"},  // already uppercase
      {"a\xff"
       "b",
       "A\uFFFDB"},
  };
  for (const auto& c : cases) EXPECT_EQ(toUpper(c.in), c.want) << c.in;
}

TEST(Unicode, Sanitize) {
  std::string s = "a\xc3(b\xe2\x82";
  EXPECT_TRUE(sanitizeUTF8(s));
  EXPECT_EQ(s, "a\uFFFD(b\uFFFD\uFFFD");
  std::string ok = "ж";
  EXPECT_FALSE(sanitizeUTF8(ok));
}

TEST(Base64, StandardWithPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YQ", std::nullopt},        // padding required
      {"YR==", "a"},               // leftover bits ignored
      {"YW\r\nJj", "abc"},         // CR and LF skipped
      {"YQ==YQ==", std::nullopt},  // padding only at the end
      {"Y-==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.in;
    }
  }
  std::string abc = "abcd";
  EXPECT_EQ(encodeBase64(std::span(reinterpret_cast<const unsigned char*>(abc.data()), abc.size())), "YWJjZA==");
}

TEST(Hex, SHA256Pattern) {
  EXPECT_TRUE(isSHA256Hex(std::string(64, 'a')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a') + "A"));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a') + "g"));
}

// Visits the views given, in their order.
auto visiting(std::vector<Text*> views) {
  return [views](const std::function<void(Text&)>& visit) {
    for (Text* v : views) visit(*v);
  };
}

TEST(TextArena, PacksTheViewsOfItsTextToTheFront) {
  TextArena arena;
  const Text whole = arena.adopt(std::string(R"({"p":"first/path","size":1,"sha":"abc","other":"zzz","p":"last"})"));
  auto at = [&](std::string_view s) { return Text::borrowed(whole.substr(whole.find(s), s.size())); };
  Text a = at("first/path"), b = at("abc"), c = at("last"), copy = arena.keep("kept"), none;
  const char* copyAt = copy.data();
  // Out of order, the views are left as they were.
  Text b2 = b, a2 = a;
  EXPECT_EQ(arena.pack(visiting({&b2, &a2})).data(), nullptr);
  EXPECT_EQ(a2.data(), a.data());
  EXPECT_EQ(b2.data(), b.data());

  std::span<char> room = arena.pack(visiting({&a, &none, &copy, &b, &c}));
  ASSERT_NE(room.data(), nullptr);
  EXPECT_EQ(std::string_view(whole.data(), 17), "first/pathabclast");
  EXPECT_EQ(a, "first/path");
  EXPECT_EQ(b, "abc");
  EXPECT_EQ(c, "last");
  EXPECT_EQ(a.data(), whole.data());
  EXPECT_EQ(c.data(), whole.data() + 13);
  EXPECT_EQ(room.data(), whole.data() + 18);
  EXPECT_EQ(copy.data(), copyAt);
  EXPECT_EQ(copy, "kept");
  EXPECT_TRUE(none.empty());
  // Cut after a view, the text gives the room behind it.
  std::span<char> rest = arena.cutAfter(b);
  EXPECT_EQ(rest.data(), whole.data() + 14);
  EXPECT_EQ(a, "first/path");
  EXPECT_EQ(arena.cutAfter(copy).data(), nullptr);
}

TEST(Memory, ReleasedPagesKeepTheBytesOfThePartialPagesAtTheirEnds) {
  constexpr size_t kSize = 8 << 16;
  std::vector<unsigned char> block(kSize);
  for (size_t i = 0; i < kSize; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
  const size_t from = 1000, to = kSize - 1000;
  releasePages(block.data() + from, to - from);
  for (size_t i : {size_t(0), from - 1, to, kSize - 1}) EXPECT_EQ(block[i], static_cast<unsigned char>(i * 7 + 1)) << i;
#if defined(__linux__)
  EXPECT_EQ(block[kSize / 2], 0);  // given back to the system, which hands a page of zeros in its place
#endif
  // A page it gave back is the block's still, to be written again.
  std::memset(block.data() + from, 0x5a, to - from);
  EXPECT_EQ(block[kSize / 2], 0x5a);
  EXPECT_EQ(block[to], static_cast<unsigned char>(to * 7 + 1));
}

TEST(File, ReadAtReadsFromAnOffsetAndLeavesThePositionAlone) {
  test::TempDir tmp;
  const Path p = tmp.write("f.bin", "0123456789");
  auto f = File::open(p, File::Mode::read);
  ASSERT_TRUE(f);
  char buf[4];
  struct Case {
    uint64_t offset;
    std::string want;
  } cases[] = {{0, "0123"}, {6, "6789"}, {8, "89"}, {10, ""}, {1000, ""}};
  for (const Case& c : cases) {
    auto n = f->readAt(c.offset, buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), c.want) << c.offset;
  }
  auto n = f->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123");
}

TEST(File, WriteAtFromSeveralThreadsPutsEachPieceInItsPlace) {
  // A fresh file is readable as well: the pieces are read back through the same handle, out of order.
  test::TempDir tmp;
  const Path p = Path(tmp.path()) / "f.bin";
  auto f = File::open(p, File::Mode::fresh);
  ASSERT_TRUE(f);
  constexpr size_t kPiece = 100000, kPieces = 8;
  std::string want;
  for (size_t i = 0; i < kPieces; ++i) want += std::string(kPiece, char('a' + i));
  {
    std::vector<std::jthread> writers;
    for (size_t i = kPieces; i-- > 0;)
      writers.emplace_back(
          [&, i] { ASSERT_TRUE(f->writeAt(i * kPiece, std::string_view(want).substr(i * kPiece, kPiece))); });
  }
  std::string back(kPiece, '\0');
  auto n = f->readAt(3 * kPiece, back);
  ASSERT_TRUE(n);
  EXPECT_EQ(back, want.substr(3 * kPiece, kPiece));
  ASSERT_TRUE(f->close());
  auto whole = readFileText(p);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == want);
}

TEST(Flusher, FlushesWhatSeveralThreadsAddAndReportsAFailureOnce) {
  test::TempDir tmp;
  std::vector<Path> files;
  for (int i = 0; i < 64; ++i) files.push_back(tmp.write(format("f%d", i), "x"));
  Flusher flusher(8);
  EXPECT_TRUE(flusher.finish()) << "nothing added, nothing to fail";
  {
    std::vector<std::jthread> adders;
    for (size_t t = 0; t < 4; ++t)
      adders.emplace_back([&, t] {
        for (size_t i = t; i < files.size(); i += 4) flusher.add(files[i]);
      });
  }
  EXPECT_TRUE(flusher.finish());

  flusher.add(files[0]);
  flusher.add(tmp.write("sub/f", "y"));
  const Path missing = tmp.path() / "sub" / "missing";
  flusher.add(missing);
  auto st = flusher.finish();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("missing"), std::string::npos) << st.error().message();
  // The failing file is named by its path exactly as it was added.
  EXPECT_NE(st.error().message().find(pathUTF8(missing)), std::string::npos) << st.error().message();
  EXPECT_TRUE(flusher.finish()) << "an error is reported once";
}

// Looking files up through their directory says what a stat of the whole path says, in and out of order, and
// for several paths in a row under a directory that is missing or is a file.
TEST(TreeStat, AgreesWithStatOfTheWholePath) {
  test::TempDir tmp;
  tmp.write("top.txt", "1");
  tmp.write("a/one.txt", "22");
  tmp.write("a/two.bin", "333");
  tmp.write("a/b/deep.txt", "4444");
  TreeStat tree(tmp.path());
  for (std::string_view p :
       {"top.txt", "a/one.txt", "a/two.bin", "a/b/deep.txt", "a/b", "a/missing", "nodir/x", "nodir/y", "top.txt/under",
        "top.txt/other", "a/one.txt", "top.txt", "nodir/x", "a/b/deep.txt"}) {
    auto got = tree.stat(p);
    auto want = statPath(localPath(tmp.path(), p));
    ASSERT_EQ(bool(got), bool(want)) << p;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << p;
      continue;
    }
    EXPECT_EQ(got->size, want->size) << p;
    EXPECT_EQ(got->mtimeNs, want->mtimeNs) << p;
    EXPECT_EQ(got->regular, want->regular) << p;
    EXPECT_EQ(got->dir, want->dir) << p;
  }
}

}  // namespace
}  // namespace tarv
