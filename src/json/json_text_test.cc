/*
 * Checks the JSON parser and writer against each other and against slower reference code. Tables
 * of literal inputs go through reparse(), which folds a parse failure into a text beginning
 * "error: ", so that accepted and refused inputs are compared the same way. Other tests inspect
 * the parsed tree itself, or cover lengths and positions around the places where the
 * implementation switches between word-wise and byte-wise work or between rooms of a container.
 * The round-trip tests draw numbers from generators with fixed seeds, so a failing value comes up
 * again on the next run.
 */
#include "json/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace brimvale {
namespace {

// The innermost brackets enclose `inner`, so a non-empty `inner` sits one level deeper than
// `depth`: nested_arrays(2, "1") is [[1]], with the number at level 3.
std::string nested_arrays(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The innermost "{}" counts as one level, so only depth - 1 keys wrap it: depth 2 gives {"k":{}}.
// `depth` must be at least 1, because 0 would turn the count of closing braces into a huge
// unsigned number.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) text += "{\"k\":";
  text += "{}";
  text += std::string(static_cast<std::size_t>(depth - 1), '}');
  return text;
}

// Parses and writes back, or gives "error: <message>".
std::string reparse(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return "error: " + v.error();
  return to_json_text(*v);
}

// Both fields are built from literals that end at their first NUL, so an input with a NUL byte
// inside cannot be listed in these tables; ReadsOnlyItsInput passes explicit lengths for those.
struct Case {
  std::string input;
  std::string expected;  // written text, or "error: <message>"
};

TEST(ParseJson, FailuresCarryTheirMessageAndOffset) {
  // Only "unexpected input" and "trailing data" carry an offset, counted in bytes from the start.
  // A misspelt word is reported where it begins, since the parser compares it whole before moving
  // on: "[nulL]" gives 1, not 4. A bad number instead quotes the whole run of characters taken for
  // it. Where an input has two faults, the first one met decides: a raw \xff before \q gives "bad
  // escape", as UTF-8 is checked only once the closing quote is found.
  const Case cases[] = {
      {"", "error: unexpected input at 0"},
      {" \t\r\n", "error: unexpected input at 4"},
      {"\f1", "error: unexpected input at 0"},
      {"\v1", "error: unexpected input at 0"},
      {"\xc2\xa0" "1", "error: unexpected input at 0"},
      {"  x", "error: unexpected input at 2"},
      {"+1", "error: unexpected input at 0"},
      {".5", "error: unexpected input at 0"},
      {"nul", "error: unexpected input at 0"},
      {"[nulL]", "error: unexpected input at 1"},
      {"tru", "error: unexpected input at 0"},
      {"fals", "error: unexpected input at 0"},
      {"nullx", "error: trailing data at 4"},
      {"truefalse", "error: trailing data at 4"},
      {"1 2", "error: trailing data at 2"},
      {"{} \n}", "error: trailing data at 4"},
      {"\"a\"\"b\"", "error: trailing data at 3"},
      {"[1,]", "error: unexpected input at 3"},
      {"[,1]", "error: unexpected input at 1"},
      {"[", "error: unexpected input at 1"},
      {"[1", "error: expected , or ]"},
      {"[1 2]", "error: expected , or ]"},
      {"[1:2]", "error: expected , or ]"},
      {"{\"a\":1,}", "error: expected string"},
      {"{a:1}", "error: expected string"},
      {"{\"a\":1,", "error: expected string"},
      {"{", "error: expected string"},
      {"{\"a\" 1}", "error: expected :"},
      {"{\"a\"", "error: expected :"},
      {"{\"a\":}", "error: unexpected input at 5"},
      {"{\"a\":", "error: unexpected input at 5"},
      {"{\"a\":1 \"b\":2}", "error: expected , or }"},
      {"{\"a\":1]", "error: expected , or }"},
      {"{\"a\":1", "error: expected , or }"},
      {"1e", "error: bad number 1e"},
      {"1-2", "error: bad number 1-2"},
      {"-", "error: bad number -"},
      {"--1", "error: bad number --1"},
      {"1.2.3", "error: bad number 1.2.3"},
      {"1e+", "error: bad number 1e+"},
      {"-.", "error: bad number -."},
      {"[1e5e5]", "error: bad number 1e5e5"},
      {"-e5", "error: bad number -e5"},
      {"\"abc", "error: unterminated string"},
      {"\"", "error: unterminated string"},
      {"\"a\\\"", "error: unterminated string"},
      {"\"\xff", "error: unterminated string"},
      {"\"\\", "error: bad escape"},
      {"\"\\x\"", "error: bad escape"},
      {"\"\\U0041\"", "error: bad escape"},
      {"\"\\'\"", "error: bad escape"},
      {"\"\\u12\"", "error: short escape"},
      {"\"\\u", "error: short escape"},
      {"\"\\u12g4\"", "error: bad escape"},
      {"\"\\u123\"}", "error: bad escape"},
      {"\"\\ud83d\\u12\"", "error: short escape"},
      {"\"\xff\"", "error: invalid utf-8"},
      {"\"\xc0\xaf\"", "error: invalid utf-8"},
      {"\"\xed\xa0\x80\"", "error: invalid utf-8"},
      {"\"\xf4\x90\x80\x80\"", "error: invalid utf-8"},
      {"\"\xe2\x82\"", "error: invalid utf-8"},
      {"\"\xc3\\u00a9\"", "error: invalid utf-8"},
      {"{\"\xff\":1}", "error: invalid utf-8"},
      {"\"\xff\\q\"", "error: bad escape"},
      {"\"0123456789abcdef\xff\"", "error: invalid utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(reparse(c.input), c.expected) << "input: " << c.input;
}

TEST(ParseJson, AcceptedTextsAreWrittenCompactly) {
  // The expected texts fix the lenient side of the parser too: leading zeros, "1." and "-.5" are
  // accepted, while a leading '.' is not, hence the failure at offset 6 of "[1.e2,.5e1]". Of equal
  // keys the last one wins, and keys are ordered by their bytes, which puts "z" (0x7A) before "é"
  // (0xC3 0xA9). A number too large for a double comes back as null, one too small as 0.
  const Case cases[] = {
      {" \t\n\r{ \"b\" : [ 1 , 2 ] , \"a\" : null } \r\n", R"({"a":null,"b":[1,2]})"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[[],{},\"\"]", "[[],{},\"\"]"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":2,"b":3,"a":4})", R"({"a":4,"b":3})"},
      {R"({"ab":1,"a":2,"b":3,"":4})", R"({"":4,"a":2,"ab":1,"b":3})"},
      {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
      {"01", "1"},
      {"-00", "0"},
      {"1.", "1"},
      {"-.5", "-0.5"},
      {"[1.e2,.5e1]", "error: unexpected input at 6"},
      {"[1.e2]", "[100]"},
      {"1E2", "100"},
      {"1e+2", "100"},
      {"25e-1", "2.5"},
      {"1e400", "null"},
      {"-1e400", "null"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"0.1", "0.1"},
      {"123456789012345678901234567890", "123456789012345680000000000000"},
      {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
      {"[1,[2,[3]]]", "[1,[2,[3]]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(reparse(c.input), c.expected) << "input: " << c.input;
}

TEST(ParseJson, StringEscapesAndSurrogates) {
  const Case cases[] = {
      {R"("\u0041")", "\"A\""},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\u0008\u000c\n\r\t")"},
      {R"("\u00e9\u20AC")", "\"\xc3\xa9\xe2\x82\xac\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\uD83D\uDE00x")", "\"\xf0\x9f\x98\x80x\""},
      {R"("\udbff\udfff")", "\"\xf4\x8f\xbf\xbf\""},
      {R"("\ude00")", "\"\xef\xbf\xbd\""},
      {R"("\ud83d")", "\"\xef\xbf\xbd\""},
      {R"("\ud83d\u0041")", "\"\xef\xbf\xbd" "A\""},
      {R"("\ud83dx")", "\"\xef\xbf\xbdx\""},
      {R"("\ud83d\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      {R"("\ud83d\n")", "\"\xef\xbf\xbd\\n\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"a\tb\nc\"", R"("a\tb\nc")"},
      {"\"\x01\x1f\x7f\"", "\"\\u0001\\u001f\x7f\""},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {R"("\u2028")", R"("\u2028")"},
      {"\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
      {"\"a long run of plain text before a quote \\\" and after\"",
       "\"a long run of plain text before a quote \\\" and after\""},
  };
  for (const auto& c : cases) EXPECT_EQ(reparse(c.input), c.expected) << "input: " << c.input;
}

TEST(ParseJson, NestingLimitIsSixtyFourLevels) {
  // An empty innermost array is itself the 64th level, which is the last one allowed.
  EXPECT_TRUE(parse_json(nested_arrays(64)));
  EXPECT_EQ(parse_json(nested_arrays(65)).error(), "too deep");
  // Scalars take up a level as well, so a number fits inside 63 arrays but not inside 64.
  EXPECT_TRUE(parse_json(nested_arrays(63, "1")));
  EXPECT_EQ(parse_json(nested_arrays(64, "1")).error(), "too deep");
  EXPECT_EQ(parse_json(nested_arrays(64, "")).value_or(JsonValue()), *parse_json(nested_arrays(64)));
  EXPECT_TRUE(parse_json(nested_objects(64)));
  EXPECT_EQ(parse_json(nested_objects(65)).error(), "too deep");
  // Siblings do not add to the depth: the count goes back down after each.
  std::string wide = "[" + nested_arrays(63);
  // Each sibling reaches level 64 under the outer array, so a count left even one too high after
  // the first would refuse the second.
  for (int i = 0; i < 100; ++i) wide += "," + nested_arrays(63);
  wide += "]";
  EXPECT_TRUE(parse_json(wide));
  // Far too deep input is refused without exhausting the stack.
  EXPECT_EQ(parse_json(std::string(1'000'000, '[')).error(), "too deep");
  // The depth is counted afresh for each document.
  EXPECT_EQ(parse_json(nested_arrays(65)).error(), "too deep");
  EXPECT_TRUE(parse_json(nested_arrays(64)));
}

TEST(ParseJson, ReadsOnlyItsInput) {
  // The view ends before a closing byte that follows in memory.
  const std::string backing = "\"abc\"]";
  // The view holds "abc without its closing quote, which lies just past the end; reading one byte
  // too far would make this parse succeed.
  EXPECT_EQ(parse_json(std::string_view(backing).substr(0, 4)).error(), "unterminated string");
  EXPECT_EQ(parse_json(std::string_view("[1]", 2)).error(), "expected , or ]");
  EXPECT_EQ(parse_json(std::string_view("null", 3)).error(), "unexpected input at 0");
  // Six bytes leave only three of the four hex digits inside the view.
  EXPECT_EQ(parse_json(std::string_view("\"\\u0041\"", 6)).error(), "short escape");
  // NUL bytes are ordinary input.
  EXPECT_EQ(parse_json(std::string_view("1\0", 2)).error(), "trailing data at 1");
  // The length is given because a view made from the bare literal would stop at the NUL.
  const auto s = parse_json(std::string_view("\"a\0b\"", 5));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->as_text(), std::string_view("a\0b", 3));
  EXPECT_EQ(to_json_text(*s), R"("a\u0000b")");
}

// Containers past the room they are first filled in keep every element, in
// document order, whatever their length; inside each other too, and a key
// given again far apart still lets the last one win.
TEST(ParseJson, LargeContainersKeepEveryElementInOrder) {
  // Gives the array of `count` consecutive integers from `from` on, already in the writer's
  // compact form, so the input doubles as the expected output.
  auto numbers = [](std::size_t count, std::size_t from = 0) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(from + i);
    return text + "]";
  };
  std::vector<std::string> texts;
  // These counts lie around the points where a container takes another room. With 40-byte values a
  // piece holds (163840 - 16) / 40 = 4095 of them, while the first room doubles from 4 up to 4096.
  // The 4097th element therefore opens the first piece, and the 8192nd (4096 + 4095 + 1) the
  // second.
  for (std::size_t count : {4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 12289u, 50000u}) texts.push_back(numbers(count));
  // Siblings at one depth: the later ones start with room suggested by the one before, and the
  // differing start values would reveal elements that ended up in the wrong array.
  texts.push_back("[" + numbers(9000) + "," + numbers(5000, 9000) + ",[]," + numbers(20000, 3) + "]");
  std::string members = "{";
  // Keys arrive in descending number, so the order of the document is no help to the sort. The
  // trailing comma leaves room for the two repeated keys added next.
  for (int i = 20000; i > 0; --i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  members += R"("k1":"last","k20000":)" + numbers(10000) + "}";
  texts.push_back(members);
  for (const std::string& text : texts) {
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text.size() << ": " << parsed.error();
    if (text.starts_with("{")) {
      const auto* object = parsed->as_object();
      // 20002 members were given, and the repeats of "k1" and "k20000" replace the earlier ones.
      ASSERT_EQ(object->size(), 20000u);
      EXPECT_TRUE(std::is_sorted(object->begin(), object->end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }));
      // The first "k1" is about 20000 members in and held the number 1, so a text here shows that
      // the later member won across rooms.
      EXPECT_EQ(parsed->get("k1"), JsonValue("last"));
      EXPECT_EQ(parsed->get("k2"), JsonValue(2));
      EXPECT_EQ(to_json_text(parsed->get("k20000")), numbers(10000));
    } else {
      EXPECT_EQ(to_json_text(*parsed), text) << text.size();
    }
  }
  // Failing inside a large container drops what was built so far.
  EXPECT_EQ(parse_json(numbers(9000).substr(0, 30000) + "x").error(), "expected , or ]");
}

TEST(ParseJson, KeepsKindsAndValues) {
  const auto v = parse_json(R"({"n":-0,"d":12.5,"s":"x","t":true,"f":false,"z":null,"a":[1],"o":{}})");
  ASSERT_TRUE(v);
  // -0 == 0 holds for doubles, so only the sign bit can show that the parser kept the sign; the
  // writer drops it.
  EXPECT_TRUE(std::signbit(*v->get("n").as_number()));
  // The accessor's result is compared without dereferencing it, so a value of the wrong kind fails
  // the check instead of reading an empty result.
  EXPECT_EQ(v->get("d").as_number(), 12.5);
  EXPECT_EQ(v->get("s").as_text(), "x");
  EXPECT_EQ(v->get("t").as_bool(), true);
  EXPECT_EQ(v->get("f").as_bool(), false);
  EXPECT_TRUE(v->get("z").is_null());
  EXPECT_EQ(v->get("a").as_array()->size(), 1u);
  EXPECT_TRUE(v->get("o").is_object());
  EXPECT_EQ(v->as_object()->size(), 8u);
}

TEST(WriteJson, NumberForms) {
  struct NumberCase {
    double value;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers are written without an exponent, however long that makes them: 5e-324 takes 323 zeros
  // after the point. 9007199254740993 is 2^53 + 1, which no double can hold, so the literal is
  // already 9007199254740992 before the writer sees it. NaN and the infinities have no JSON form
  // and become null.
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {3.0, "3"},
      {-3.0, "-3"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-7, "0.00000015"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {999999999999999.9, "999999999999999.9"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-2.2250738585072014e-308, "-0." + std::string(307, '0') + "22250738585072014"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    // The leading "x" must survive, which shows that the number is appended and not written over
    // the buffer.
    std::string out = "x";
    write_json(JsonValue(c.value), out);
    EXPECT_EQ(out, "x" + c.text) << "value " << c.value;
  }
}

TEST(WriteJson, StringEscapesOnlyTheFixedSet) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  const std::string written = to_json_text(JsonValue(all));
  EXPECT_EQ(written,
            "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u0008\\t\\n\\u000b\\u000c\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f !\\\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\\\]^_`"
            "abcdefghijklmnopqrstuvwxyz{|}~\x7f\"");
  EXPECT_EQ(*parse_json(written), JsonValue(all));
  // 0xE2 that does not start U+2028/U+2029 passes through, also at the end.
  EXPECT_EQ(to_json_text(JsonValue("\xe2\x82\xac\xe2\x80\xa8!")), "\"\xe2\x82\xac\\u2028!\"");
  EXPECT_EQ(to_json_text(JsonValue("/\xc2\x85")), "\"/\xc2\x85\"");
}

// The escape rules one character at a time, as a check on the word-wise
// scanning of the writer and the parser.
std::string escaped_slowly(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Near the end substr gives fewer than three bytes, which match neither sequence, so a cut-off
    // one falls through and is copied as it is.
    if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the sequence.
      i += 2;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      // Six characters of escape and the terminating NUL.
      char u[7];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST(WriteJson, SpecialCharactersAtEveryPositionOfLongStrings) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x82\xac",
                                  "\xc3\xa9", " ", "\x7f"};
  for (const auto& special : specials) {
    // Lengths up to 39 put the special character at each offset of an eight-byte word and in the
    // shorter tail after the last whole word. With `at` 7, the first byte of a three-byte sequence
    // ends one word and the other two begin the next.
    for (std::size_t length = 0; length < 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = std::string(at, 'a') + special + std::string(length - at, 'b');
        const std::string written = to_json_text(JsonValue(text));
        ASSERT_EQ(written, escaped_slowly(text)) << "special at " << at << " of " << length;
        const auto back = parse_json(written);
        ASSERT_TRUE(back) << written;
        ASSERT_EQ(*back->as_text(), text);
      }
    }
  }
  // A long string made only of escapes grows the buffer many times over.
  const std::string controls(100000, '\x02');
  std::string out = "prefix";
  write_json(JsonValue(controls), out);
  // Six bytes of prefix, two quotes and six bytes for each control character: 600008 in all.
  ASSERT_EQ(out.size(), 6 + 2 + 6 * controls.size());
  EXPECT_EQ(out.substr(0, 20), "prefix\"\\u0002\\u0002\\");
  EXPECT_EQ(*parse_json(std::string_view(out).substr(6))->as_text(), controls);
}

TEST(WriteJson, AppendsToTheBuffer) {
  std::string out = "[";
  // The pairs are given with "b" first, but the text has "a" first. The opening bracket already in
  // `out` stays unclosed, since write_json adds only the value's own text.
  write_json(object_from_pairs({{"b", JsonValue(JsonValue::Array{1, "x", nullptr, true})}, {"a", false}}), out);
  EXPECT_EQ(out, R"([{"a":false,"b":[1,"x",null,true]})");
}

TEST(RoundTrip, EveryDoubleReadsBackExactly) {
  std::mt19937_64 rng(12345);
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    double x;
    const std::uint64_t bits = rng();
    // Random bits rather than a random range: this spreads the values over all exponents, with
    // subnormals, infinities and NaNs among them.
    std::memcpy(&x, &bits, sizeof x);
    // Non-finite values are written as null and so cannot come back as numbers.
    if (!std::isfinite(x)) continue;
    text.clear();
    write_json(JsonValue(x), text);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const auto back = parse_json(text);
    ASSERT_TRUE(back) << text;
    const double y = *back->as_number();
    // -0 is written as 0 by design; everything else comes back bit for bit.
    if (x == 0) {
      ASSERT_EQ(y, 0.0);
    } else {
      ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << text;
    }
  }
}

// The shortest round-trip digits of the scientific form, laid out by hand:
// what every written number must equal.
std::string positional_from_scientific(double x) {
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.' && c != '-') digits += c;
  // How many digits stand before the decimal point; zero or less means the number starts with
  // zeros after it. 1234.5 is 1.2345e+03, so the digits are 12345 and point is 4, which gives
  // "1234" + "." + "5".
  const int point = std::stoi(std::string(text.substr(e + 1))) + 1;
  std::string out = x < 0 ? "-" : "";
  // 0.0015 is 1.5e-03, so point is -2 and two zeros go between "0." and "15".
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // All digits lie before the point, and zeros fill the rest: 1e21 has the single digit 1 and
  // point 22, so 21 zeros follow.
  if (point >= static_cast<int>(digits.size()))
    return out + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  return out + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

TEST(RoundTrip, NonIntegralNumbersUseTheShortestDigits) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> exponent(-12.0, 18.0);
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    // Magnitudes spread over the range where the writer takes each path.
    double x = std::pow(10.0, exponent(rng));
    if (i % 2) x = -x;
    // Rounding to three decimals mixes in short fractions such as 0.125, which powers of ten with
    // random exponents hardly ever give.
    if (i % 7 == 0) x = std::round(x * 1000) / 1000;
    // Drops whole numbers below 1e15, including the zeros that rounding makes of tiny values;
    // whole numbers from 1e15 on stay in.
    if (std::trunc(x) == x && std::fabs(x) < 1e15) continue;
    text.clear();
    write_json(JsonValue(x), text);
    ASSERT_EQ(text, positional_from_scientific(x));
  }
}

TEST(RoundTrip, DecimalTextsOfCommonShapes) {
  // Short decimals (the shapes real documents carry) read back to the same
  // double the shortest writer prints.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> mantissa(-99999999, 99999999);
  std::uniform_int_distribution<int> scale(0, 12);
  for (int i = 0; i < 50000; ++i) {
    const std::int64_t m = mantissa(rng);
    const int s = scale(rng);
    std::string digits = std::to_string(m < 0 ? -m : m);
    // Pads with zeros until a digit is left before the point. For m = -5 and s = 3, "5" becomes
    // "0005" and the text "-0.005". With s = 0 nothing follows the point, as in "5.", a form the
    // parser accepts.
    if (static_cast<int>(digits.size()) <= s) digits.insert(0, static_cast<std::size_t>(s + 1 - static_cast<int>(digits.size())), '0');
    std::string text = (m < 0 ? "-" : "") + digits.substr(0, digits.size() - static_cast<std::size_t>(s)) + "." +
                       digits.substr(digits.size() - static_cast<std::size_t>(s));
    const auto v = parse_json(text);
    ASSERT_TRUE(v) << text;
    // strtod serves as the independent reference for the nearest double.
    EXPECT_EQ(*v->as_number(), std::strtod(text.c_str(), nullptr)) << text;
  }
}

TEST(RoundTrip, DocumentsAreStable) {
  const char* docs[] = {
      R"({"timeline":{"name":"Main \u00e9dit","fps":23.976,"tracks":[{"items":[{"path":"/home/u/Videos/clip 1.mov","start":0.041666666666666664,"end":12.5,"markers":[{"t":1e-7,"note":"tab\there"}]}]}]},"ok":true})",
      R"([1e300,-1e-300,123456789.123,"\u2029",{"":{"":[]}}])",
  };
  for (const char* doc : docs) {
    const auto first = parse_json(doc);
    ASSERT_TRUE(first) << doc;
    // The first writing may differ from the document, as keys get sorted, escapes decoded and 1e-7
    // spelt out as 0.0000001. Only from this text on must parsing and writing change nothing.
    const std::string text = to_json_text(*first);
    const auto second = parse_json(text);
    ASSERT_TRUE(second) << text;
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(to_json_text(*second), text);
  }
}

}  // namespace
}  // namespace brimvale
