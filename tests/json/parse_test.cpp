// The text reader: every error text with its position, number classes, strings, nesting.
#include <gtest/gtest.h>

#include <string>

#include "base/json/value.hpp"

namespace quorvan::json {
namespace {

struct ErrorCase {
  std::string text;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, ReportsMessageAndPosition) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  ASSERT_FALSE(v) << "parsed: " << c.text;
  EXPECT_EQ(v.error(), c.error) << "input: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseError,
    ::testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"   ", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"[", "EOF while parsing a list at line 1 column 1"},
        ErrorCase{"[1", "EOF while parsing a list at line 1 column 2"},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
        ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ErrorCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        ErrorCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        ErrorCase{"tru", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ErrorCase{"nul1", "expected ident at line 1 column 4"},
        ErrorCase{"trUe", "expected ident at line 1 column 3"},
        ErrorCase{"fals", "EOF while parsing a value at line 1 column 4"},
        ErrorCase{"x", "expected value at line 1 column 1"},
        ErrorCase{"[,1]", "expected value at line 1 column 2"},
        ErrorCase{"{\"a\":}", "expected value at line 1 column 6"},
        ErrorCase{"\f1", "expected value at line 1 column 1"},
        ErrorCase{"+1", "expected value at line 1 column 1"},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ErrorCase{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        ErrorCase{"01", "invalid number at line 1 column 2"},
        ErrorCase{"-a", "invalid number at line 1 column 2"},
        ErrorCase{"1.", "invalid number at line 1 column 2"},
        ErrorCase{"1.e5", "invalid number at line 1 column 3"},
        ErrorCase{"1e", "invalid number at line 1 column 2"},
        ErrorCase{"1e+", "invalid number at line 1 column 3"},
        ErrorCase{"1e400", "number out of range at line 1 column 5"},
        ErrorCase{"[-1.8e308]", "number out of range at line 1 column 9"},
        ErrorCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        ErrorCase{"\"a\xc3", "EOF while parsing a string at line 1 column 3"},
        ErrorCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ErrorCase{"[1, ]", "trailing comma at line 1 column 5"},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        ErrorCase{"1 2", "trailing characters at line 1 column 3"},
        ErrorCase{"[1]x", "trailing characters at line 1 column 4"},
        ErrorCase{"{}\n\n  }", "trailing characters at line 3 column 3"},
        // Lines count from 1; a line feed where something else belongs ends its own line.
        ErrorCase{"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
        ErrorCase{"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
        ErrorCase{"\r\n\t[1,\r\n  ]", "trailing comma at line 3 column 3"}));

TEST(ParseNesting, RefusesTheHundredAndTwentyEighthLevel) {
  auto nested = [](int levels, bool objects) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    auto ok127 = parse(nested(127, objects));
    ASSERT_TRUE(ok127) << ok127.error();
    EXPECT_EQ(depth(*ok127), 127);
    auto refused = parse(nested(128, objects));
    ASSERT_FALSE(refused);
    const int column = objects ? 127 * 5 + 1 : 128;
    EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  // Far deeper input is refused without exhausting the stack.
  auto deep = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // Scalars and empty containers at the last allowed level.
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  // A lower limit given by the caller.
  EXPECT_FALSE(parse("[[1]]", 2));
  EXPECT_TRUE(parse("[1]", 2));
}

struct NumberCase {
  std::string text;
  Value::Type type;
  std::string written;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class ParseNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, KeepsIntegersApartFromFloats) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->type(), c.type) << c.text;
  EXPECT_EQ(write_compact(*v), c.written) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ParseNumber,
    ::testing::Values(NumberCase{"0", Value::Type::UInt, "0"}, NumberCase{"60", Value::Type::UInt, "60"},
                      NumberCase{"-1", Value::Type::Int, "-1"},
                      NumberCase{"18446744073709551615", Value::Type::UInt, "18446744073709551615"},
                      NumberCase{"18446744073709551616", Value::Type::Float, "1.8446744073709552e19"},
                      NumberCase{"-9223372036854775808", Value::Type::Int, "-9223372036854775808"},
                      NumberCase{"-9223372036854775809", Value::Type::Float, "-9.223372036854776e18"},
                      NumberCase{"60.0", Value::Type::Float, "60.0"}, NumberCase{"1e2", Value::Type::Float, "100.0"},
                      NumberCase{"1E+2", Value::Type::Float, "100.0"}, NumberCase{"25e-1", Value::Type::Float, "2.5"},
                      NumberCase{"-0", Value::Type::Float, "-0.0"}, NumberCase{"-0.0", Value::Type::Float, "-0.0"},
                      NumberCase{"0.1", Value::Type::Float, "0.1"},
                      NumberCase{"1e-400", Value::Type::Float, "0.0"},
                      NumberCase{"-1e-400", Value::Type::Float, "-0.0"},
                      NumberCase{"5e-324", Value::Type::Float, "5e-324"},
                      NumberCase{"1.7976931348623157e308", Value::Type::Float, "1.7976931348623157e308"},
                      NumberCase{"0e999999999999999999999", Value::Type::Float, "0.0"},
                      NumberCase{"123456789012345678901234567890", Value::Type::Float, "1.2345678901234568e29"}));

TEST(ParseString, DecodesEscapesAndKeepsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->as_string(), expected) << text;
  }
}

TEST(ParseObject, LastOccurrenceOfAKeyWinsAndMembersAreSorted) {
  auto v = parse(R"({"fps": 30, "b": [], "a": {}, "fps": 60})");
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->as_object().size(), 3u);
  ASSERT_NE(v->find("fps"), nullptr);
  EXPECT_EQ(v->find("fps")->as_uint(), 60u);
  EXPECT_EQ(write_compact(*v), R"({"a":{},"b":[],"fps":60})");
  // Keys compare as bytes: upper case before lower case, ASCII before other characters.
  auto order = parse("{\"\xc3\xa9\":1,\"b\":2,\"B\":3,\"_\":4}");
  ASSERT_TRUE(order);
  EXPECT_EQ(write_compact(*order), "{\"B\":3,\"_\":4,\"b\":2,\"\xc3\xa9\":1}");
}

TEST(ParseWhitespace, AcceptsBlankTabLineFeedAndCarriageReturnOnly) {
  auto v = parse(" \t\r\n{ \"a\" :\t[ 1 ,\r\n2 ] }\n ");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_compact(*v), R"({"a":[1,2]})");
  EXPECT_FALSE(parse("\v1"));
  EXPECT_FALSE(parse("1\xc2\xa0"));
}

TEST(ValueAccess, FindDepthAndNumbers) {
  auto v = parse(R"({"a": [1, {"b": -2}], "c": 2.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(depth(*v), 3);
  EXPECT_EQ(depth(Value(1)), 0);
  EXPECT_EQ(depth(Value(Array{})), 1);
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(Value(3).find("a"), nullptr);
  EXPECT_DOUBLE_EQ(v->find("c")->as_number(), 2.5);
  EXPECT_DOUBLE_EQ(v->find("a")->as_array()[1].find("b")->as_number(), -2.0);
  // Integers built in code follow the same classes as parsed ones.
  EXPECT_EQ(Value(5).type(), Value::Type::UInt);
  EXPECT_EQ(Value(-5).type(), Value::Type::Int);
  EXPECT_EQ(Value(std::int64_t{7}).type(), Value::Type::UInt);
  EXPECT_EQ(Value::integer(-7).type(), Value::Type::Int);
  EXPECT_EQ(Value(5), *parse("5"));
}

}  // namespace
}  // namespace quorvan::json
