// The one UTF-8 decoder, at its edges: overlong forms, encoded surrogates, values past U+10FFFF, stray
// continuation bytes and sequences cut off by the end, each as the checker, the lossy reading and the
// JSON reader see it.
#include "base/utf8.hpp"

#include <algorithm>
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
    // After runs of ASCII of every length around a word of eight bytes, and before one.
    for (std::size_t before = 0; before <= 17; ++before) {
      EXPECT_EQ(quorvan::is_valid_utf8(std::string(before, 'a') + c.bytes + std::string(9, 'b')), c.length > 0)
          << before;
    }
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

// Reading as code points is the lossy reading decoded: for every edge case above, and for text that
// mixes them, encoding the code points again gives the lossy text, each replacement one U+FFFD.
TEST(Utf8, CodePointsAreTheLossyTextDecoded) {
  const std::string texts[] = {
      "",
      "a",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF4\x8F\xBF\xBF",
      "\xC0\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\x80",
      "\xFF",
      "\xC3",
      "\xE2\x82x",
      "\xF0\x9F\xC3\xA9",
      "x\xF0\x9F\x98\x80y\xE2\x82",
      "ab\xC3\xA9\xED\x9F\xBF" "cd",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    const std::u32string cps = quorvan::lossy_code_points(t);
    EXPECT_EQ(quorvan::encode_utf8(cps), quorvan::lossy_utf8(t));
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < t.size();) {
      const int n = quorvan::utf8_length(t, i);
      if (n > 0) {
        i += static_cast<std::size_t>(n);
      } else {
        ++replaced;
        i += quorvan::utf8_invalid_prefix(t, i);
      }
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(cps.begin(), cps.end(), U'\uFFFD')), replaced);
  }
}

// The encoder at each length's edges, read back by the decoder as the same code point.
TEST(Utf8, EncoderEdgesReadBack) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    std::string out = "<";
    quorvan::append_utf8(out, c.cp);
    EXPECT_EQ(out, "<" + c.bytes);
    EXPECT_EQ(quorvan::lossy_code_points(c.bytes), std::u32string(1, c.cp));
  }
}

// White space as Unicode has it, at the edges of its ranges.
TEST(Utf8, UnicodeSpace) {
  for (char32_t c :
       {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(quorvan::is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x2027, 0x202A, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(quorvan::is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
