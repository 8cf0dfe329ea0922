#pragma once
// Reading records the way project.json and command arguments are read: text -> JSON value -> record.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quorvan::models::testing {

template <class T>
Result<T> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail("unparsable test input: " + v.error());
  return json::from_value<T>(*v);
}

// One read case: the input text and either the compact text it is written back as, or the error.
struct ReadCase {
  const char* name;
  std::string input;
  std::string written;  // compact form of what was read (when error is empty)
  std::string error;    // the reader's error text
};

template <class T>
void check_read_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<T>(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << "read as " << json::to_compact(*r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(json::to_compact(*r), c.written);
      // What was written reads back as the same record.
      auto again = read<T>(json::to_compact(*r));
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_TRUE(*again == *r);
    }
  }
}

}  // namespace quorvan::models::testing
