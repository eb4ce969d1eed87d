// The JSON rules on small records: matching of member names, nulls, integers, UTF-8, trailing text, writing.
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "support/temp_dir.h"

namespace tarv {
namespace {

struct Inner {
  int64_t N = 0;
  std::string S;
};

template <class V, class R>
requires SameRecord<R, Inner>
void jsonFields(R& r, V&& f) {
  f("n", r.N);
  f("s", r.S);
}

struct Rec {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Sizes;
  Inner In;
  std::vector<Inner> List;
  std::map<std::string, Inner> ByName;
  std::optional<std::vector<int64_t>> Maybe;
  bool Flag = false;
};

template <class V, class R>
requires SameRecord<R, Rec>
void jsonFields(R& r, V&& f) {
  f("name", r.Name);
  f("count", r.Count);
  f("on", r.On);
  f("tags", r.Tags);
  f("sizes", r.Sizes);
  f("in", r.In);
  f("list", r.List);
  f("byName", r.ByName);
  f("maybe", r.Maybe);
  f("flag", r.Flag, omitEmpty);
}

// Two members whose names differ only in case.
struct Twin {
  std::string Lower, Upper, Other;
};

template <class V, class R>
requires SameRecord<R, Twin>
void jsonFields(R& r, V&& f) {
  f("a", r.Lower);
  f("A", r.Upper);
  f("other", r.Other);
}

Rec sample() {
  Rec r;
  r.Name = "x";
  r.Count = 7;
  r.On = true;
  r.Tags = {"t1"};
  r.Sizes = {{"k", 1}};
  r.In = {3, "in"};
  r.List = {{1, "a"}};
  r.ByName = {{"b", {2, "b"}}};
  r.Maybe = std::vector<int64_t>{9};
  return r;
}

TEST(JsonWrite, CompactInFieldOrderWithSortedMaps) {
  Rec r;
  r.Name = "n";
  r.Count = -12;
  r.Tags = {"b", "a"};
  r.Sizes = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"\u00e9", 4}, {"beta", 5}};
  r.In = {1, "i"};
  r.List = {{2, "x"}, {3, "y"}};
  r.ByName = {{"q", {4, "q"}}};
  EXPECT_EQ(encodeJSON(r), R"({"name":"n","count":-12,"on":false,"tags":["b","a"],)"
                           R"("sizes":{"Alpha":2,"alpha":3,"beta":5,"zeta":1,"é":4},"in":{"n":1,"s":"i"},)"
                           R"("list":[{"n":2,"s":"x"},{"n":3,"s":"y"}],"byName":{"q":{"n":4,"s":"q"}},"maybe":null})");
  r.Flag = true;
  r.Maybe = std::vector<int64_t>{};
  EXPECT_TRUE(encodeJSON(r).ends_with(R"("maybe":[],"flag":true})"));
  r.Maybe = std::vector<int64_t>{INT64_MIN, 0, INT64_MAX};
  EXPECT_TRUE(encodeJSON(r).ends_with(R"("maybe":[-9223372036854775808,0,9223372036854775807],"flag":true})"));
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ж 😀", "\"plain ж 😀\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Each of them inside longer text, at every place within the eight bytes looked at together.
  for (size_t at = 0; at < 17; ++at)
    for (const Case& c : cases) {
      const std::string a(at, 'a'), b(17 - at, 'b');
      all.push_back({a + c.in + b, "\"" + a + c.want.substr(1, c.want.size() - 2) + b + "\""});
    }
  for (const auto& c : all) {
    json::Writer w;
    w.string(c.in);
    EXPECT_EQ(w.out, c.want);
  }
}

// A large value comes in pieces that make up exactly its text; a false return leaves the rest unwritten.
TEST(JsonWrite, InPieces) {
  Rec r = sample();
  for (int i = 0; i < 20000; ++i) r.Tags.push_back(format("tag %d <&>", i));
  for (int i = 0; i < 5000; ++i) r.Sizes[format("k%d", i)] = i;
  const std::string whole = encodeJSON(r);
  std::string joined;
  size_t pieces = 0;
  encodeJSONInPieces(r, [&](std::string_view piece) { return joined += piece, ++pieces, true; });
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 3u);
  EXPECT_EQ(encodeJSON(r), whole) << "writing in pieces changes nothing";

  size_t calls = 0;
  encodeJSONInPieces(r, [&](std::string_view piece) {
    EXPECT_EQ(piece, std::string_view(whole).substr(0, piece.size()));
    return ++calls, false;
  });
  EXPECT_EQ(calls, 1u);
}

TEST(JsonRead, MemberNames) {
  struct Case {
    const char* name;
    std::string in;
    std::string lower, upper, other;
  } cases[] = {
      {"exact", R"({"a":"1","A":"2","other":"3"})", "1", "2", "3"},
      {"exact either order", R"({"A":"2","a":"1"})", "1", "2", ""},
      {"folded", R"({"OTHER":"3","Other":"4"})", "", "", "4"},
      {"folded to first field", R"({"oTHER":"5"})", "", "", "5"},
      {"unknown ignored", R"({"b":"x","others":"y","a ":"z"})", "", "", ""},
      {"last repeat wins", R"({"a":"1","a":"2","other":"x","OTHER":"y"})", "2", "", "y"},
  };
  for (const auto& c : cases) {
    Twin t;
    ASSERT_TRUE(decodeJSON(c.in, t)) << c.name;
    EXPECT_EQ(t.Lower, c.lower) << c.name;
    EXPECT_EQ(t.Upper, c.upper) << c.name;
    EXPECT_EQ(t.Other, c.other) << c.name;
  }
  // No exact match for "byname": it folds to "byName"; a non-ASCII capital folds too.
  Rec r;
  ASSERT_TRUE(decodeJSON(R"({"BYNAME":{"k":{"n":1}},"NAME":"Ж"})", r));
  EXPECT_EQ(r.ByName.at("k").N, 1);
  EXPECT_EQ(r.Name, "Ж");
}

TEST(JsonRead, NullsAndMissingMembers) {
  Rec r = sample();
  ASSERT_TRUE(decodeJSON(R"({"name":null,"count":null,"on":null,"in":null,"flag":null})", r));
  EXPECT_EQ(r.Name, "x");
  EXPECT_EQ(r.Count, 7);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.In.S, "in");
  EXPECT_EQ(r.Tags.size(), 1u);
  EXPECT_TRUE(r.Maybe);

  ASSERT_TRUE(decodeJSON(R"({"tags":null,"sizes":null,"list":null,"byName":null,"maybe":null})", r));
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_TRUE(r.Sizes.empty());
  EXPECT_TRUE(r.List.empty());
  EXPECT_TRUE(r.ByName.empty());
  EXPECT_FALSE(r.Maybe);
  EXPECT_EQ(r.Name, "x");

  Rec whole = sample();
  ASSERT_TRUE(decodeJSON("null", whole));
  EXPECT_EQ(encodeJSON(whole), encodeJSON(sample()));
  ASSERT_TRUE(decodeJSON("{}", whole));
  EXPECT_EQ(encodeJSON(whole), encodeJSON(sample()));
}

TEST(JsonRead, ListsReplaceAndMapsMerge) {
  Rec r = sample();
  ASSERT_TRUE(decodeJSON(R"({"tags":["a","b"],"tags":["c"],"list":[{"n":5},{"s":"z"}],"maybe":[]})", r));
  EXPECT_EQ(r.Tags, std::vector<std::string>{"c"});
  ASSERT_EQ(r.List.size(), 2u);
  EXPECT_EQ(r.List[0].N, 5);
  EXPECT_EQ(r.List[0].S, "");
  EXPECT_EQ(r.List[1].S, "z");
  ASSERT_TRUE(r.Maybe);
  EXPECT_TRUE(r.Maybe->empty());

  // An object read into a map adds to it; a repeated key takes the last value, a record value whole.
  ASSERT_TRUE(decodeJSON(R"({"sizes":{"m":2,"m":3,"n":4}})", r));
  EXPECT_EQ(r.Sizes, (std::map<std::string, int64_t>{{"k", 1}, {"m", 3}, {"n", 4}}));
  ASSERT_TRUE(decodeJSON(R"({"byName":{"c":{"n":1,"s":"first"},"c":{"n":2}}})", r));
  EXPECT_EQ(r.ByName["c"].N, 2);
  EXPECT_EQ(r.ByName["c"].S, "");
  // A nested record read twice keeps what the second did not set.
  ASSERT_TRUE(decodeJSON(R"({"in":{"n":8},"in":{"s":"t"}})", r));
  EXPECT_EQ(r.In.N, 8);
  EXPECT_EQ(r.In.S, "t");
}

TEST(JsonRead, Integers) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"1.0", false, 0},
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"1E+2", false, 0},
      {"-0.0", false, 0},
      {"00", false, 0},
      {"0x10", false, 0},
      {"+1", false, 0},
      {".5", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : cases) {
    Rec r;
    r.Count = 77;
    Result<> st = decodeJSON(R"({"count":)" + c.text + "}", r);
    EXPECT_EQ(bool(st), c.ok) << c.text;
    EXPECT_EQ(r.Count, c.ok ? c.want : 77) << c.text;
  }
  // Members that match no field may hold any number, also one beyond a double's range.
  Rec r;
  EXPECT_TRUE(decodeJSON(R"({"big":18446744073709551616,"neg":-9223372036854775809,"f":[1.5,2e10,-0.0]})", r));
  const std::string huge = "1" + std::string(400, '0');
  for (const std::string& ignored : std::vector<std::string>{
           "1e400", "-1E+400", "0.1e310", "1.8e308", "1.7976931348623157e308", huge, huge + ".5", "1e-400", "-0E-0"}) {
    r.Count = 5;
    EXPECT_TRUE(decodeJSON(R"({"x":)" + ignored + R"(,"count":6,"y":[)" + ignored + "]}", r)) << ignored;
    EXPECT_EQ(r.Count, 6) << ignored;
  }
  // Where a value is wanted they are refused, named as written.
  for (const std::string& wanted : std::vector<std::string>{"1e400", "1e-400", huge}) {
    Result<> st = decodeJSON(R"({"x":-0E-0,"count":)" + wanted + "}", r);
    ASSERT_FALSE(st) << wanted;
    EXPECT_NE(st.error().message().find("число " + wanted + " "), std::string::npos) << st.error().message();
  }
  EXPECT_FALSE(decodeJSON(R"({"count":-0E-0})", r));
}

TEST(JsonRead, NestingIsBoundedAndSkippedValuesCostNoFrames) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Rec r;
  EXPECT_TRUE(decodeJSON(R"({"x":)" + nested(510) + "}", r));
  Result<> deep = decodeJSON(R"({"x":)" + nested(512) + "}", r);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("512"), std::string::npos) << deep.error().message();
  EXPECT_FALSE(decodeJSON(nested(600), r));
  // 64 MiB of "[" is refused at the bound, long before the end of the text.
  EXPECT_FALSE(decodeJSON(std::string(64 << 20, '['), r));
  // Depth counts through records too.
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += R"({"in":)";
  EXPECT_FALSE(decodeJSON(objects + "1" + std::string(600, '}'), r));
}

TEST(JsonRead, TypeMismatchesFail) {
  for (std::string in :
       {R"({"name":1})", R"({"name":true})", R"({"name":{}})", R"({"on":1})", R"({"on":"true"})", R"({"tags":"a"})",
        R"({"tags":{}})", R"({"tags":[1]})", R"({"sizes":[]})", R"({"sizes":{"a":"b"}})", R"({"in":[]})", R"({"in":5})",
        R"({"list":[1]})", "[]", "\"x\"", "1", "true"}) {
    Rec r = sample();
    EXPECT_FALSE(decodeJSON(in, r)) << in;
    EXPECT_EQ(encodeJSON(r), encodeJSON(sample())) << in << ": a failed read changes nothing";
  }
}

TEST(JsonRead, FailedReadLeavesValueUntouched) {
  Rec r = sample();
  // Fields before the fault were already taken into the copy being filled, not into r.
  EXPECT_FALSE(decodeJSON(R"({"name":"changed","tags":[],"count":1.5})", r));
  EXPECT_FALSE(decodeJSON(R"({"name":"changed","tags":[]} x)", r));
  EXPECT_FALSE(decodeJSON(R"({"name":"changed")", r));
  EXPECT_EQ(encodeJSON(r), encodeJSON(sample()));
}

TEST(JsonRead, OnlyWhiteSpaceAfterTheValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"name":"a"})", true},
      {" \t\r\n{\"name\":\"a\"} \t\r\n", true},
      {R"({"name":"a"} x)", false},
      {R"({"name":"a"}{})", false},
      {R"({"name":"a"},)", false},
      {std::string(R"({"name":"a"})") + '\0', false},
      {std::string(R"({"name":"a"})") + '\0' + "garbage", false},
      {std::string(R"({"name":"a"} )") + '\0' + " ", false},
      {R"({"name":"a"} // comment)", false},
      {"{\"name\":\"a\"}\f", false},
      {"{\"name\":\"a\"}\xc2\xa0", false},  // no-break space is not JSON white space
      {"\xEF\xBB\xBF{\"name\":\"a\"}", false},
      {"", false},
      {"   ", false},
      {R"({"name":"a",})", false},
      {R"({'name':'a'})", false},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(bool(decodeJSON(c.text, r)), c.ok) << c.text;
  }
}

TEST(JsonRead, StringsAndUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xc3(\"", "\uFFFD("},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xf4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},                      // overlong "/"
      {R"("\u00e9\u0416\ud83d\ude00")", "éЖ😀"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u003c\u0026")", "<&"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      // A surrogate escape without its pair reads as U+FFFD.
      {R"("\ud800")", "\uFFFD"},
      {R"("a\udc00b")", "a\uFFFDb"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\uDBFF\uDFFF\uDC00")", "\U0010FFFF\uFFFD"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(decodeJSON(R"({"name":)" + c.in + "}", r)) << c.in;
    EXPECT_EQ(r.Name, c.want) << c.in;
  }
  // Invalid UTF-8 in a member name is replaced too, and then matches nothing.
  Rec r;
  ASSERT_TRUE(decodeJSON("{\"nam\xff\":\"x\"}", r));
  EXPECT_EQ(r.Name, "");
  for (std::string bad : {"\"a\nb\"", "\"\\x41\"", "\"\\u12\"", "\"abc"}) {
    EXPECT_FALSE(decodeJSON(R"({"name":)" + bad + "}", r)) << bad;
  }
  // Text that ends inside an escape.
  for (std::string cut : {R"({"name":"abc\)", R"({"name":"\u00)", R"({"name":"\ud800\u)"})
    EXPECT_FALSE(decodeJSON(cut, r)) << cut;
}

// The quick reader takes the usual text and reads it exactly as the full reader does; whatever it gives up on
// or refuses, the full reader decides. It never accepts what the full reader refuses.
TEST(JsonRead, QuickReaderAgreesWithTheFullReader) {
  const std::string full = encodeJSON(sample());
  const std::string longText(5000, 'z');  // long enough for the sink to take the buffer over
  struct Case {
    std::string text;
    bool quick;  // the usual shapes must take the quick way
  } cases[] = {
      {full, true},
      {" \t\r\n{ \"name\" : \"a\" , \"count\" : -12 , \"tags\" : [ \"x\" , \"y\" ] } \n", true},
      {R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u0416\ud83d\ude00\u0000ж😀"})", true},
      {R"({"count":9223372036854775807,"in":{"n":-9223372036854775808},"list":[{"n":-0},{"n":0}]})", true},
      {R"({"NAME":"folded","Count":3,"name":"exact","sizes":{"k":1,"k":2},"sizes":{"j":3}})", true},
      {R"({"unknown":[1,{"a":[true,false,null,"s"]},[]],"maybe":null,"tags":null,"byName":{"b":{"s":"t"},"b":{}}})",
       true},
      {R"({"name":")" + longText + R"(","tags":[")" + longText + R"("]})", true},
      {R"({"unknown":18446744073709551615})", true},  // out of range, but skipped
      {"{}", true},
      {R"({"unknown":1.5})", false},
      {R"({"unknown":1e3,"count":2})", false},
      {R"({"count":1.0})", false},
      {R"({"count":18446744073709551616})", false},
      {R"({"count":-9223372036854775809})", false},
      {R"({"count":9223372036854775808})", false},
      {R"({"count":01})", false},
      {R"({"count":-})", false},
      {R"({"name":"\ud800"})", false},
      {R"({"name":"\udc00\ud800"})", false},
      {"{\"name\":\"a\xff\"}", false},
      {"{\"nam\xff\":\"x\"}", false},
      {"\xEF\xBB\xBF{}", false},
      {std::string("{\"name\":\"a\0b\"}", 13), false},
      {std::string("{}\0", 3), false},
      {R"({"name":"a"} x)", false},
      {R"({"name":"a",})", false},
      {R"([1,])", false},
      {R"({"name" "a"})", false},
      {R"({"name":tru})", false},
      {R"({"name":1})", false},
      {R"({"in":[]})", false},
      {R"({"name":"\x41"})", false},
      {R"({"name":"\u12"})", false},
      {R"({"name":"abc)", false},
      {"", false},
      {R"({"x":)" + std::string(600, '[') + std::string(600, ']') + "}", false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Every kind of byte that ends a plain run, at every place within the eight bytes read at once.
  for (size_t at = 0; at < 17; ++at) {
    for (std::string stop : {"\\n", "\\\"", "ж", "\\u0041"})
      all.push_back({R"({"name":")" + std::string(at, 'a') + stop + std::string(at, 'b') + R"("})", true});
    for (std::string refused : {"\x1f", "\x7f\xff", "\xc3("})
      all.push_back({R"({"name":")" + std::string(at, 'a') + refused + std::string(at, 'b') + R"("})", false});
  }
  for (const Case& c : all) {
    Rec quick, slow;
    const bool tookQuick = json::parseQuick(c.text, *json::sinkFor(quick));
    const bool tookFull = bool(json::parse(c.text, *json::sinkFor(slow)));
    EXPECT_TRUE(tookQuick || !c.quick) << c.text.substr(0, 100);
    if (!tookQuick) continue;
    EXPECT_TRUE(tookFull) << c.text.substr(0, 100);
    EXPECT_EQ(encodeJSON(quick), encodeJSON(slow)) << c.text.substr(0, 100);
  }
}

TEST(JsonRead, RoundTripOfEverything) {
  Rec r = sample();
  r.Name = "<&> \u2028 ж \x01";
  r.Flag = true;
  const std::string text = encodeJSON(r);
  Rec back;
  ASSERT_TRUE(decodeJSON(text, back));
  EXPECT_EQ(encodeJSON(back), text);
  EXPECT_EQ(back.Name, r.Name);
}

TEST(JsonFiles, WriteThenRead) {
  test::TempDir dir;
  const Path path = dir.path() / "state.json";
  Rec r = sample();
  ASSERT_TRUE(writeJSON(path, r));
  EXPECT_EQ(dir.read("state.json"), encodeJSON(r));  // no final line break
  EXPECT_FALSE(dir.exists("state.json.tmp"));
  Rec back;
  ASSERT_TRUE(readJSON(path, back));
  EXPECT_EQ(encodeJSON(back), encodeJSON(r));

  // Missing and malformed files leave the value as it was.
  Rec keep = sample();
  EXPECT_FALSE(readJSON(dir.path() / "missing.json", keep));
  dir.write("bad.json", R"({"name":"changed",)");
  EXPECT_FALSE(readJSON(dir.path() / "bad.json", keep));
  EXPECT_EQ(encodeJSON(keep), encodeJSON(sample()));
}

}  // namespace
}  // namespace tarv

namespace tarv {
namespace {

TEST(JsonRead, ParseErrorQuotesOnlyTheStartOfALongToken) {
  // A string cut off at a size limit must not turn into an error message of that size.
  std::string text = "{\"payload\":\"" + std::string(1 << 20, 'a');
  std::map<std::string, std::string> m;
  auto st = decodeJSON(text, m);
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().message().size(), 1000u) << st.error().message().substr(0, 300);
  EXPECT_NE(st.error().message().find("aaaa"), std::string::npos);
}

}  // namespace
}  // namespace tarv
