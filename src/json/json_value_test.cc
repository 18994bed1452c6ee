/*
 * Tests the JSON value through its public interface: lookup, typed views, numeric conversion,
 * object building, insertion, equality and ownership. Trees are built either from JSON text with
 * json_of or directly with constructors and object_from_pairs. Several tests compare the
 * serialized text, which exposes member order as well as content. The later tests concentrate on
 * copies, moves and assignments, where the active union payload changes.
 */
#include "json/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json_text.h"
#include "support/json_of.h"

namespace brimvale {
namespace {

using testing::json_of;

using namespace std::string_view_literals;

TEST(JsonValue, GetChainsThroughMissingLevels) {
  const JsonValue doc = json_of(R"({"timeline":{"tracks":[1],"name":"t"},"n":3,"a":1,"b":2,"c":3})");
  EXPECT_EQ(doc.get("timeline").get("name").as_text(), "t");
  EXPECT_TRUE(doc.get("timeline").get("tracks").is_array());
  EXPECT_EQ(doc.get("a").as_number(), 1);
  EXPECT_EQ(doc.get("c").as_number(), 3);
  EXPECT_TRUE(doc.get("missing").get("tracks").is_null());
  // A lookup on a Number or an Array gives the shared Null, so a chain can go on past a wrong
  // kind; "0" is not taken as an array index.
  EXPECT_TRUE(doc.get("n").get("x").is_null());
  EXPECT_TRUE(doc.get("timeline").get("tracks").get("0").is_null());
  // Near misses of an existing key: other case, one byte short, and one byte longer. The sv
  // literal keeps the trailing NUL, so that key has nine bytes and must not match the eight of
  // "timeline".
  EXPECT_TRUE(doc.get("Timeline").is_null());
  EXPECT_TRUE(doc.get("timelin").is_null());
  EXPECT_TRUE(doc.get("timeline\0"sv).is_null());
  EXPECT_TRUE(doc.get("").is_null());
  // Comparing addresses proves that the shared Null itself is returned, not merely some null
  // value.
  EXPECT_EQ(&doc.get("missing"), &JsonValue::null_value());
  for (const JsonValue& v : {JsonValue(), JsonValue(1), JsonValue("a"), JsonValue(JsonValue::Array{JsonValue("a")})})
    EXPECT_EQ(&v.get("a"), &JsonValue::null_value());
}

TEST(JsonValue, NumberValueReadsNumbersAndNumericStrings) {
  struct Case {
    JsonValue value;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {JsonValue(12.5), 12.5},
      {JsonValue(-0.0), -0.0},
      {JsonValue("12.5"), 12.5},
      {JsonValue("+3"), 3.0},
      {JsonValue("1e3"), 1000.0},
      {JsonValue("inf"), std::numeric_limits<double>::infinity()},
      {JsonValue(" 12.5"), std::nullopt},
      {JsonValue("12.5 "), std::nullopt},
      {JsonValue(""), std::nullopt},
      {JsonValue("12px"), std::nullopt},
      {JsonValue(true), std::nullopt},
      {JsonValue(), std::nullopt},
      {JsonValue(JsonValue::Array{1}), std::nullopt},
      {object_from_pairs({{"a", 1}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.number_value(), c.expected) << to_json_text(c.value);
  // NaN is checked apart from the table because it never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(*JsonValue("NaN").number_value()));
  // The raw view does not convert strings.
  EXPECT_FALSE(JsonValue("1").as_number());
}

TEST(JsonValue, ViewsGiveNothingForOtherKinds) {
  // The values stand in the order of the Kind enumerators, so index i is also the expected kind,
  // and each view may succeed at one index only.
  const JsonValue values[] = {JsonValue(), JsonValue(false), JsonValue(0), JsonValue(""), JsonValue(JsonValue::Array{}),
                              JsonValue::object()};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const JsonValue& v = values[i];
    EXPECT_EQ(static_cast<std::size_t>(v.kind()), i);
    EXPECT_EQ(v.is_null(), i == 0);
    EXPECT_EQ(v.as_bool().has_value(), i == 1);
    EXPECT_EQ(v.as_number().has_value(), i == 2);
    EXPECT_EQ(v.as_text().has_value(), i == 3);
    EXPECT_EQ(v.as_array() != nullptr, i == 4);
    EXPECT_EQ(v.as_object() != nullptr, i == 5);
  }
  // Construction keeps the kind: text is a String, integers are Numbers.
  EXPECT_TRUE(JsonValue(std::string_view("x")).is_string());
  EXPECT_TRUE(JsonValue(std::uint64_t{7}).is_number());
  // A char is an arithmetic type, so it takes the number constructor and does not become a
  // one-letter text.
  EXPECT_TRUE(JsonValue('a').is_number());
  EXPECT_TRUE(JsonValue(nullptr).is_null());
}

TEST(JsonValue, ObjectFromPairsSortsStablyAndLastWins) {
  // Sorted stably, the pairs run "":7, a:2, a:4, ab:6, b:1, b:5, c:3; keeping the last of each key
  // leaves five members, with a as 4 and b as 5.
  const JsonValue v = object_from_pairs({{"b", 1}, {"a", 2}, {"c", 3}, {"a", 4}, {"b", 5}, {"ab", 6}, {"", 7}});
  EXPECT_EQ(to_json_text(v), R"({"":7,"a":4,"ab":6,"b":5,"c":3})");
  EXPECT_EQ(to_json_text(object_from_pairs({})), "{}");
  // Keys compare as unsigned bytes: non-ASCII after ASCII, prefix first.
  const JsonValue bytes = object_from_pairs({{"\xc3\xa9", 1}, {"z", 2}, {"zz", 3}, {"Z", 4}});
  EXPECT_EQ(to_json_text(bytes), "{\"Z\":4,\"z\":2,\"zz\":3,\"\xc3\xa9\":1}");
  // Many duplicates of one key keep the last of them.
  std::vector<JsonValue::Member> many;
  // Even and odd keys alternate, so the last pairs are 998 and 999; a sort that reordered equal
  // keys could leave an earlier number.
  for (int i = 0; i < 1000; ++i) many.emplace_back(i % 2 ? "odd" : "even", i);
  EXPECT_EQ(to_json_text(object_from_pairs(std::move(many))), R"({"even":998,"odd":999})");
}

TEST(JsonValue, InsertKeepsOrderAndReplaces) {
  JsonValue v = JsonValue::object();
  v.insert("m", 1);
  v.insert("a", 2);
  v.insert("z", 3);
  // The new value has another kind than the one it replaces, and the member keeps its place
  // between a and z.
  v.insert("m", "replaced");
  EXPECT_EQ(to_json_text(v), R"({"a":2,"m":"replaced","z":3})");
  EXPECT_EQ(v.get("m").as_text(), "replaced");
  // Inserting into a Number drops the 5 and starts from an empty Object.
  JsonValue n = 5;
  n.insert("k", true);
  EXPECT_EQ(to_json_text(n), R"({"k":true})");
}

TEST(JsonValue, EqualityComparesWholeTrees) {
  // Member order in the text does not matter since objects are stored sorted, and 1 and 1.0 become
  // the same double.
  EXPECT_EQ(json_of(R"({"b":[1,{"c":null}],"a":"x"})"), json_of(R"({"a":"x","b":[1.0,{"c":null}]})"));
  EXPECT_NE(json_of(R"({"a":1})"), json_of(R"({"a":1,"b":1})"));
  EXPECT_NE(json_of(R"({"a":1})"), json_of(R"({"b":1})"));
  EXPECT_NE(json_of("[1,2]"), json_of("[2,1]"));
  // Values of different kinds are unequal even where their contents look alike; no conversion
  // takes place.
  EXPECT_NE(JsonValue(1), JsonValue("1"));
  EXPECT_NE(JsonValue(0), JsonValue(false));
  EXPECT_NE(JsonValue(), JsonValue(false));
  EXPECT_NE(JsonValue::object(), JsonValue(JsonValue::Array{}));
  EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0));
}

TEST(JsonValue, TextsOfEveryLengthSurviveCopiesMovesAndAssignments) {
  // Short texts live inside the value, longer ones on the heap; the border
  // is around 31 bytes.
  for (std::size_t n : {0, 1, 15, 16, 30, 31, 32, 33, 200}) {
    std::string text;
    // The running alphabet makes a lost or shifted byte visible in the comparisons.
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const JsonValue from_string{std::string(text)};
    const JsonValue from_view{std::string_view(text)};
    const JsonValue from_chars{text.c_str()};
    EXPECT_EQ(from_string.as_text(), text) << n;
    EXPECT_EQ(from_view, from_string) << n;
    EXPECT_EQ(from_chars, from_string) << n;
    EXPECT_EQ(json_of("\"" + text + "\""), from_string) << n;
    // With a 31-byte limit, n = 31 compares an inline text with a heap text here.
    EXPECT_NE(from_string, JsonValue(text + "x")) << n;

    JsonValue copy = from_string;
    JsonValue moved = std::move(copy);
    EXPECT_EQ(moved.as_text(), text) << n;
    // The target first owns a nested tree, so the assignment has to release an Array before it
    // takes on a String.
    JsonValue over = json_of(R"([1,{"k":"a text that is long enough for the heap"}])");
    over = moved;
    EXPECT_EQ(over.as_text(), text) << n;
    over = JsonValue(7);
    EXPECT_EQ(over.as_number(), 7.0) << n;
    over = std::move(moved);
    EXPECT_EQ(over.as_text(), text) << n;
    JsonValue& same = over;
    // Self-assignment by copy and by move must both leave the text intact; without the identity
    // check, the move would empty the value it reads from.
    over = same;
    over = std::move(same);
    EXPECT_EQ(over.as_text(), text) << n;
    EXPECT_EQ(JsonValue(text).number_value(), std::nullopt) << n;
  }
  // Forty digits are too long for the inline buffer, so this parses a number from heap text.
  EXPECT_EQ(JsonValue(std::string(40, '7')).number_value(), 7777777777777777777777777777777777777777.0);
}

TEST(JsonValue, CopiesOwnTheirTree) {
  JsonValue original = json_of(R"({"list":[1,2],"o":{"k":"v"}})");
  JsonValue copy = original;
  // Replacing a whole subtree in the copy must not reach the original, which still finds its own
  // nested "v".
  copy.insert("o", "changed");
  EXPECT_EQ(original.get("o").get("k").as_text(), "v");
  EXPECT_EQ(copy.get("o").as_text(), "changed");
  JsonValue moved = std::move(copy);
  EXPECT_EQ(moved.get("list").as_array()->size(), 2u);
}

}  // namespace
}  // namespace brimvale
