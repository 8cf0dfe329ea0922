// The one UTF-8 decoder, at its edges: overlong forms, encoded surrogates, values past U+10FFFF, stray
// continuation bytes and sequences cut off by the end, each as the checker, the lossy reading and the
// JSON reader see it.
#include "base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/json/value.hpp"

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, EdgeCasesReadTheSameEverywhere) {
  const struct {
    const char* label;
    std::string bytes;
    int length;          // utf8_length at 0
    std::string lossy;   // lossy_utf8
  } cases[] = {
      {"ASCII", "a", 1, "a"},
      {"two bytes", "\xC3\xA9", 2, "\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
      {"four bytes, U+10FFFF", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", 3, "\xED\x9F\xBF"},
      {"first after surrogates U+E000", "\xEE\x80\x80", 3, "\xEE\x80\x80"},
      {"overlong two-byte slash", "\xC0\xAF", 0, kFFFD + kFFFD},
      {"overlong two-byte C1", "\xC1\xBF", 0, kFFFD + kFFFD},
      {"overlong three-byte", "\xE0\x80\xAF", 0, kFFFD + kFFFD + kFFFD},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 0, kFFFD + kFFFD + kFFFD + kFFFD},
      {"leading surrogate U+D800", "\xED\xA0\x80", 0, kFFFD + kFFFD + kFFFD},
      {"trailing surrogate U+DFFF", "\xED\xBF\xBF", 0, kFFFD + kFFFD + kFFFD},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead", "\xF5\x80\x80\x80", 0, kFFFD + kFFFD + kFFFD + kFFFD},
      {"stray continuation", "\x80", 0, kFFFD},
      {"FF byte", "\xFF", 0, kFFFD},
      {"two-byte cut off", "\xC3", -1, kFFFD},
      {"three-byte cut off after two", "\xE2\x82", -1, kFFFD},
      {"four-byte cut off after three", "\xF0\x9F\x98", -1, kFFFD},
      {"cut short by ASCII", "\xE2\x82x", 0, kFFFD + "x"},
      {"cut short then a good sequence", "\xF0\x9F\xC3\xA9", 0, kFFFD + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quorvan::utf8_length(c.bytes, 0), c.length);
    EXPECT_EQ(quorvan::is_valid_utf8(c.bytes), c.length > 0);
    EXPECT_EQ(quorvan::lossy_utf8(c.bytes), c.lossy);
    // In a JSON string: a good sequence is kept, a malformed one refused, a cut-off one at the end of
    // the text is an early end.
    auto in_string = quorvan::json::parse("\"" + c.bytes + "\"");
    if (c.length > 0) {
      ASSERT_TRUE(in_string.has_value()) << in_string.error();
      EXPECT_EQ(in_string->as_string(), c.bytes);
    } else {
      ASSERT_FALSE(in_string.has_value());
      EXPECT_NE(in_string.error().find("invalid unicode code point"), std::string::npos) << in_string.error();
    }
    if (c.length < 0) {
      auto cut = quorvan::json::parse("\"" + c.bytes);
      ASSERT_FALSE(cut.has_value());
      EXPECT_NE(cut.error().find("EOF while parsing a string"), std::string::npos) << cut.error();
    }
  }
}

}  // namespace
