// The writers: float form, string escapes, pretty and compact layout, and type-error descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json/value.hpp"

namespace quorvan::json {
namespace {

TEST(FormatFloat, PlainInsideTheRangeScientificOutside) {
  const std::pair<double, const char*> cases[] = {
      {8.0, "8.0"},
      {1920.0, "1920.0"},
      {0.75, "0.75"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-1.5e16, "-1.5e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {1e100, "1e100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_float(d), text) << d;
}

TEST(FormatFloat, ReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = format_float(d);
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    ASSERT_EQ(v->type(), Value::Type::Float) << text;
    const double back = v->as_float();
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

TEST(Quote, EscapesOnlyQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\x1b" "c\xc3\xa9", R"("a\tb\u001bcé")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& [raw, written] : cases) EXPECT_EQ(quote(raw), written);
  // What is written reads back unchanged.
  for (const auto& [raw, written] : cases) {
    auto v = parse(written);
    ASSERT_TRUE(v) << written;
    EXPECT_EQ(v->as_string(), raw);
  }
}

TEST(Writers, PrettyAndCompactLayout) {
  auto v = parse(R"({"z": [1, -2, 2.5, "s", true, null, [], {}], "a": {"n": {"m": []}}, "e": {}})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"n\": {\n"
            "      \"m\": []\n"
            "    }\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"z\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    \"s\",\n"
            "    true,\n"
            "    null,\n"
            "    [],\n"
            "    {}\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_compact(*v), R"({"a":{"n":{"m":[]}},"e":{},"z":[1,-2,2.5,"s",true,null,[],{}]})");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
  EXPECT_EQ(write_pretty(Value(Object{})), "{}");
  EXPECT_EQ(write_pretty(Value(3)), "3");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
  EXPECT_EQ(write_compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  // Both forms read back as the same value.
  EXPECT_EQ(*parse(write_pretty(*v)), *v);
  EXPECT_EQ(*parse(write_compact(*v)), *v);
}

TEST(Describe, NamesTheValueFound) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"60", "integer `60`"},
      {"-1", "integer `-1`"},
      {"9223372036854775808", "integer `9223372036854775808`"},
      {"60.0", "floating point `60.0`"},
      {"1e16", "floating point `1e16`"},
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, described] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(describe(*v), described) << text;
  }
}

}  // namespace
}  // namespace quorvan::json
