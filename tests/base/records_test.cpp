#include <gtest/gtest.h>

#include "base/records.h"

#include "base/log_body.h"

namespace records_test {

using namespace zavivede;

struct Pair {
  std::string Name;
  int64_t Count = 0;
};

inline auto recordFields(std::type_identity<Pair>) {
  return std::tuple{field("name", &Pair::Name), field("count", &Pair::Count)};
}

struct Sample {
  std::string Cn;
  bool Flag = false;
  int64_t Num = 0;
  Pair Nested;
  std::optional<std::vector<Pair>> Items;
  std::vector<int64_t> Ids;
};

inline auto recordFields(std::type_identity<Sample>) {
  return std::tuple{field("cn", &Sample::Cn),         field("flag", &Sample::Flag), field("num", &Sample::Num),
                    field("nested", &Sample::Nested), field("items", &Sample::Items), field("ids", &Sample::Ids)};
}

Sample startingSample() {
  Sample s;
  s.Cn = "orig";
  s.Flag = true;
  s.Num = 7;
  s.Nested = Pair{"n", 1};
  s.Items = std::vector<Pair>{Pair{"i", 2}};
  s.Ids = {1};
  return s;
}

const std::string kStart =
    R"({"cn":"orig","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[{"name":"i","count":2}],"ids":[1]})";

// Two fields whose keys differ only in letter case.
struct TwoKeys {
  std::string Lower;
  std::string Upper;
};

inline auto recordFields(std::type_identity<TwoKeys>) {
  return std::tuple{field("id", &TwoKeys::Lower), field("ID", &TwoKeys::Upper)};
}

struct Sparse {
  std::string Text;
  int64_t Number = 0;
  bool Flag = false;
  std::vector<int64_t> List;
  std::optional<std::vector<int64_t>> Maybe;
  Pair Nested;
  std::string Always;
};

inline auto recordFields(std::type_identity<Sparse>) {
  return std::tuple{field("text", &Sparse::Text).omitEmpty(),   field("number", &Sparse::Number).omitEmpty(),
                    field("flag", &Sparse::Flag).omitEmpty(),   field("list", &Sparse::List).omitEmpty(),
                    field("maybe", &Sparse::Maybe).omitEmpty(), field("nested", &Sparse::Nested).omitEmpty(),
                    field("always", &Sparse::Always)};
}

TEST(Records, WritesMembersInDeclaredOrderCompactly) {
  EXPECT_EQ(toJson(startingSample()), kStart);
  Sample empty;
  EXPECT_EQ(toJson(empty),
            R"({"cn":"","flag":false,"num":0,"nested":{"name":"","count":0},"items":null,"ids":[]})");
  EXPECT_EQ(toJson(std::vector<Pair>{}), "[]");
  EXPECT_EQ(toJson(std::vector<Pair>{{"a", -3}, {"b", 4}}), R"([{"name":"a","count":-3},{"name":"b","count":4}])");
}

TEST(Records, WritesTextWithTheAgentsEscaping) {
  Pair p{"<a href=\"x\">&amp;</a>\n\\ \xE2\x80\xA8 \xFF", 0};
  EXPECT_EQ(toJson(p),
            R"({"name":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\\ \u2028 )"
            "\xEF\xBF\xBD"
            R"(","count":0})");
}

TEST(Records, OmitsEmptyMembersWhereDeclared) {
  Sparse sparse;
  EXPECT_EQ(toJson(sparse), R"({"nested":{"name":"","count":0},"always":""})");
  sparse.Maybe = std::vector<int64_t>{};
  sparse.List = {3};
  sparse.Number = -1;
  EXPECT_EQ(toJson(sparse), R"({"number":-1,"list":[3],"maybe":[],"nested":{"name":"","count":0},"always":""})");
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;  // the record written after decoding
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Lenient : public testing::TestWithParam<Case> {};

TEST_P(Lenient, DecodesOntoTheRecordSent) {
  Sample s = startingSample();
  decodeLenient(GetParam().input, s);
  EXPECT_EQ(toJson(s), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Lenient,
    testing::Values(
        Case{"EmptyObject", "{}", kStart},
        Case{"EmptyText", "", kStart},
        Case{"NotJson", "<html>502 Bad Gateway</html>", kStart},
        Case{"Unterminated", R"({"cn":"new")", kStart},
        Case{"TrailingGarbage", R"({"cn":"new"} x)", kStart},
        Case{"TopLevelArray", R"([{"cn":"new"}])", kStart},
        Case{"TopLevelNull", "null", kStart},
        Case{"AnyLetterCase", R"({"CN":"new","FLaG":false,"Nested":{"NAME":"m"}})",
             R"({"cn":"new","flag":false,"num":7,"nested":{"name":"m","count":1},"items":[{"name":"i","count":2}],"ids":[1]})"},
        Case{"UnknownKeysDropped", R"({"other":{"deep":[1,2]},"cn":"a","x":null})",
             R"({"cn":"a","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[{"name":"i","count":2}],"ids":[1]})"},
        Case{"WrongTypesLeaveTheirFields",
             R"({"cn":5,"flag":"yes","num":1.5,"nested":"x","items":3,"ids":{}})", kStart},
        Case{"DecodingGoesOnAfterAWrongType", R"({"cn":[],"num":9})",
             R"({"cn":"orig","flag":true,"num":9,"nested":{"name":"n","count":1},"items":[{"name":"i","count":2}],"ids":[1]})"},
        Case{"NullLeavesScalarsAndMakesOptionalAbsent",
             R"({"cn":null,"flag":null,"num":null,"nested":null,"items":null})",
             R"({"cn":"orig","flag":true,"num":7,"nested":{"name":"n","count":1},"items":null,"ids":[1]})"},
        Case{"NestedObjectMerges", R"({"nested":{"count":5}})",
             R"({"cn":"orig","flag":true,"num":7,"nested":{"name":"n","count":5},"items":[{"name":"i","count":2}],"ids":[1]})"},
        Case{"ListReplaces", R"({"items":[{"count":3}],"ids":[4,5]})",
             R"({"cn":"orig","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[{"name":"","count":3}],"ids":[4,5]})"},
        Case{"EmptyListStaysAList", R"({"items":[],"ids":[]})",
             R"({"cn":"orig","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[],"ids":[]})"},
        Case{"WrongTypedListItemBecomesEmpty", R"({"items":[1,{"name":"x"}]})",
             R"({"cn":"orig","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[{"name":"","count":0},{"name":"x","count":0}],"ids":[1]})"},
        Case{"LastDuplicateWins", R"({"cn":"a","CN":"b","cn":"c","Cn":"d"})",
             R"({"cn":"d","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[{"name":"i","count":2}],"ids":[1]})"},
        Case{"Int64Limits", R"({"num":-9223372036854775808})",
             R"({"cn":"orig","flag":true,"num":-9223372036854775808,"nested":{"name":"n","count":1},"items":[{"name":"i","count":2}],"ids":[1]})"},
        Case{"OutOfRangeNumberLeavesField", R"({"num":9223372036854775808})", kStart},
        Case{"EscapesAreDecoded", R"({"cn":"\u003c\u00e9\"\ud83d\ude00"})",
             R"({"cn":"\u003cé\"😀","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[{"name":"i","count":2}],"ids":[1]})"},
        Case{"StrayLatin1ByteBecomesReplacement", "{\"cn\":\"Jo\xE3o\"}",
             "{\"cn\":\"Jo\xEF\xBF\xBDo\",\"flag\":true,\"num\":7,\"nested\":{\"name\":\"n\",\"count\":1},"
             "\"items\":[{\"name\":\"i\",\"count\":2}],\"ids\":[1]}"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Records, ExactKeyBeatsOneDifferingInCase) {
  struct KeyCase {
    std::string input;
    std::string lower;
    std::string upper;
  };
  for (const auto& c : std::vector<KeyCase>{{R"({"ID":"x"})", "", "x"},
                                            {R"({"id":"y"})", "y", ""},
                                            {R"({"Id":"z"})", "z", ""},
                                            {R"({"iD":"z","ID":"w","id":"v"})", "v", "w"}}) {
    TwoKeys lenient;
    decodeLenient(c.input, lenient);
    EXPECT_EQ(lenient.Lower, c.lower) << c.input;
    EXPECT_EQ(lenient.Upper, c.upper) << c.input;
    TwoKeys strict;
    ASSERT_TRUE(decodeStrict(c.input, strict).has_value()) << c.input;
    EXPECT_EQ(strict.Lower, c.lower) << c.input;
    EXPECT_EQ(strict.Upper, c.upper) << c.input;
  }
}

TEST(Records, EveryByteThatStartsNoCharacterReadsAsTheReplacement) {
  struct Case {
    std::string text;   // inside a JSON string
    std::string value;  // as read
  } cases[] = {
      {"Jo\xE3o", "Jo\uFFFDo"},
      {"\xC3", "\uFFFD"},                              // cut short at the end
      {"\xE2\x82z", "\uFFFD\uFFFDz"},                   // cut short inside
      {"\xC0\xAF", "\uFFFD\uFFFD"},                     // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},   // past U+10FFFF
      {"\u00e9\xFF\u20ac\U0001F600", "\u00e9\uFFFD\u20ac\U0001F600"},
  };
  for (const auto& c : cases) {
    auto parsed = json_tree::parse("[\"" + c.text + "\"]", json_tree::Extent::WholeText);
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->items.size(), 1u);
    EXPECT_EQ(parsed->items[0].text, c.value) << c.text;
  }
  // Outside a string such a byte is no JSON.
  EXPECT_FALSE(json_tree::parse("[1,\xE3]", json_tree::Extent::WholeText));
}

TEST(Records, AParseErrorQuotesNoMoreOfTheTextThanALogLineTakes) {
  // The reader's message quotes what it read last: here a string that
  // never ends.
  std::string text = "[\"" + std::string(1 << 20, 'a');
  auto parsed = json_tree::parse(text, json_tree::Extent::WholeText);
  ASSERT_FALSE(parsed);
  EXPECT_LT(parsed.error().message.size(), kLoggedBodyLimit + 200);
  EXPECT_TRUE(parsed.error().message.ends_with(" bytes in all)")) << parsed.error().message.substr(0, 200);
}

TEST(Records, DeepNestingIsRefusedNotFollowed) {
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Sample s = startingSample();
  decodeLenient(deep, s);
  EXPECT_EQ(toJson(s), kStart);
  auto result = decodeStrict(deep, s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "json: exceeded max depth");
}

struct StrictCase {
  const char* name;
  std::string input;
  std::string error;     // empty: success expected
  std::string expected;  // the record written afterwards
};

void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class Strict : public testing::TestWithParam<StrictCase> {};

TEST_P(Strict, RefusesWrongTypesAndLeavesTheRecordOnError) {
  Sample s = startingSample();
  auto result = decodeStrict(GetParam().input, s);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, GetParam().error);
  }
  EXPECT_EQ(toJson(s), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Strict,
    testing::Values(
        StrictCase{"NumberForText", R"({"cn":5})", R"(json: cannot unmarshal number into field "cn" of type string)",
                   kStart},
        StrictCase{"TextForNestedNumber", R"({"nested":{"count":"1"}})",
                   R"(json: cannot unmarshal string into field "nested.count" of type int64)", kStart},
        StrictCase{"FractionForInteger", R"({"items":[{"count":1.5}]})",
                   R"(json: cannot unmarshal number 1.5 into field "items[0].count" of type int64)", kStart},
        StrictCase{"ExponentForInteger", R"({"num":1e2})",
                   R"(json: cannot unmarshal number 1e2 into field "num" of type int64)", kStart},
        StrictCase{"TooLargeForInteger", R"({"ids":[1,18446744073709551615]})",
                   R"(json: cannot unmarshal number 18446744073709551615 into field "ids[1]" of type int64)", kStart},
        StrictCase{"TextForBool", R"({"flag":"true"})",
                   R"(json: cannot unmarshal string into field "flag" of type bool)", kStart},
        StrictCase{"ObjectForList", R"({"ids":{}})", R"(json: cannot unmarshal object into field "ids" of type array)",
                   kStart},
        StrictCase{"ObjectForText", R"({"CN":{"a":1}})",
                   R"(json: cannot unmarshal object into field "cn" of type string)", kStart},
        StrictCase{"FirstErrorIsReportedAndNothingApplied", R"({"num":3,"cn":5,"flag":"x"})",
                   R"(json: cannot unmarshal number into field "cn" of type string)", kStart},
        StrictCase{"TopLevelArray", "[]", "json: cannot unmarshal array into value of type object", kStart},
        StrictCase{"EmptyText", "",
                   "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
                   "input; expected '[', '{', or a literal",
                   kStart},
        StrictCase{"InvalidText", R"({"cn":})",
                   "json: parse error at line 1, column 7: syntax error while parsing value - unexpected '}'; "
                   "expected '[', '{', or a literal",
                   kStart},
        StrictCase{"OnlyTheFirstValueIsRead", R"({"cn":"a"} {"cn":"b"} junk)", "",
                   R"({"cn":"a","flag":true,"num":7,"nested":{"name":"n","count":1},"items":[{"name":"i","count":2}],"ids":[1]})"},
        StrictCase{"UnknownKeysAndNullsAccepted", R"({"Cn":"x","more":[1,{"a":2}],"num":null,"items":null})", "",
                   R"({"cn":"x","flag":true,"num":7,"nested":{"name":"n","count":1},"items":null,"ids":[1]})"},
        StrictCase{"TopLevelNullChangesNothing", "null", "", kStart}),
    [](const testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

TEST(Records, WrittenRecordReadsBackUnchanged) {
  Sample s = startingSample();
  s.Cn = "quote \" <tag> & é \x01";
  s.Items->push_back(Pair{"\\", INT64_MIN});
  s.Ids = {INT64_MAX, 0, -1};
  std::string text = toJson(s);
  Sample back;
  ASSERT_TRUE(decodeStrict(text, back).has_value());
  EXPECT_EQ(toJson(back), text);
}

}  // namespace records_test
