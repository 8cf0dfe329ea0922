// Name lookup in the command table: exact, byte-for-byte, over every command name of the system.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.hpp"
#include "core/command_list.hpp"

namespace quorvan::core {
namespace {

using testing::kCommands;

// A body that answers its own name, so that a lookup can be checked for finding the right command.
CommandTable table_of_every_command() {
  CommandTable table;
  for (const auto& c : kCommands) {
    std::string name(c.name);
    table.add(c.name, c.runs, [name]() -> Result<std::string> { return name; });
  }
  return table;
}

TEST(CommandTableLookup, FindsEveryNameExactlyAndNothingElse) {
  const CommandTable table = table_of_every_command();
  ASSERT_EQ(table.size(), kCommands.size());
  for (const auto& c : kCommands) {
    SCOPED_TRACE(std::string(c.name));
    const CommandDef* def = table.find(c.name);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name, c.name);
    EXPECT_EQ(def->runs, c.runs);
    EXPECT_EQ(def->invoke(json::Value(json::Object{}), States{}), Answer("\"" + std::string(c.name) + "\""));

    const std::string n(c.name);
    std::vector<std::string> near_misses = {
        n + " ",                          // trailing blank
        " " + n,                          // leading blank
        n.substr(0, n.size() - 1),        // missing last letter
        n.substr(1),                      // missing first letter
        n + "s",                          // one letter more
        n + std::string(1, '\0'),         // a NUL after the name
    };
    // The case of any one letter.
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (std::islower(static_cast<unsigned char>(n[i]))) {
        std::string m = n;
        m[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[i])));
        near_misses.push_back(m);
      }
    }
    // Any one byte changed, in every position: each fixed-width piece must take part in the comparison.
    for (std::size_t i = 0; i < n.size(); ++i) {
      std::string m = n;
      m[i] = static_cast<char>(m[i] ^ 0x01);
      near_misses.push_back(m);
    }
    for (const std::string& miss : near_misses) {
      const CommandDef* other = table.find(miss);
      // A miss of one name may be another real name (none is, today); it must never find this one.
      if (other) {
        EXPECT_NE(other->name, n) << "found by `" << miss << "`";
        EXPECT_EQ(other->name, miss);
      }
    }
  }
}

TEST(CommandTableLookup, NamesOfEveryLengthAndNone) {
  CommandTable table;
  // Names that share everything but one byte, at lengths around the comparison pieces.
  std::vector<std::string> names;
  for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 29u, 31u, 32u, 33u, 48u, 64u}) {
    for (char last : {'a', 'b'}) {
      std::string n(len - 1, 'x');
      n += last;
      names.push_back(n);
      table.add(n, Runs::Main, [n]() -> Result<std::string> { return n; });
    }
  }
  for (const std::string& n : names) {
    const CommandDef* def = table.find(n);
    ASSERT_NE(def, nullptr) << n;
    EXPECT_EQ(def->name, n);
  }
  for (std::string_view miss : {std::string_view{}, std::string_view("xc"), std::string_view("xxxxxxxxxxxxxxxxc")}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
  }
  EXPECT_EQ(table.find(std::string(65, 'x')), nullptr);
  EXPECT_EQ(table.names().size(), names.size());
}

TEST(CommandTableLookup, FoundCommandsStayPutWhileOthersAreAdded) {
  CommandTable table;
  table.add("get_settings", Runs::Main, []() -> Result<void> { return ok(); });
  const CommandDef* first = table.find("get_settings");
  for (int i = 0; i < 200; ++i) {
    table.add(fmt::format("get_setting{:02}", i % 100) + (i < 100 ? "a" : "b"), Runs::Main,
              []() -> Result<void> { return ok(); });
  }
  EXPECT_EQ(table.find("get_settings"), first);
  EXPECT_EQ(first->name, "get_settings");
}

TEST(CommandTableDeathTest, RegisteringANameTwiceOrAnUnusableNameAborts) {
  auto twice = [] {
    CommandTable table;
    table.add("get_settings", Runs::Main, []() -> Result<void> { return ok(); });
    table.add("get_settings", Runs::Task, []() -> Result<void> { return ok(); });
  };
  EXPECT_DEATH(twice(), "get_settings registered twice");
  auto empty = [] {
    CommandTable table;
    table.add("", Runs::Main, []() -> Result<void> { return ok(); });
  };
  EXPECT_DEATH(empty(), "cannot be registered");
}

}  // namespace
}  // namespace quorvan::core
