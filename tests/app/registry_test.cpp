// What the command areas register into the real table: only names of the system's command table, each
// running where that table says (main thread or task).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/command_names.hpp"
#include "app/command_table.hpp"

namespace quorvan::app {
namespace {

TEST(Registry, EveryRegisteredCommandIsASystemCommandRunningWhereItShould) {
  std::map<std::string, Runs, std::less<>> known;
  for (const auto& c : testing::kCommands) known.emplace(c.name, c.runs);
  CommandTable table;
  register_all_commands(table);  // aborts on a name registered twice
  for (const std::string& name : table.names()) {
    SCOPED_TRACE(name);
    auto it = known.find(name);
    ASSERT_NE(it, known.end()) << "not a command of the user interface";
    EXPECT_EQ(table.find(name)->runs, it->second) << (it->second == Runs::Main ? "runs on the main thread"
                                                                                 : "runs as a task");
  }
}

}  // namespace
}  // namespace quorvan::app
