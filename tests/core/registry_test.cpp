#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/command_list.hpp"
#include "core/command_table.hpp"

namespace quorvan::core {
namespace {

const CommandDef& command(const CommandTable& table, std::string_view name) {
  const CommandDef* def = table.find(name);
  if (!def) ADD_FAILURE() << name << " is not registered";
  static const CommandDef none{};
  return def ? *def : none;
}

std::string args_text(const CommandShape& shape) {
  std::string out;
  for (const auto& a : shape.args) {
    if (!out.empty()) out += "; ";
    out += a.key + (a.optional ? "?: " : ": ") + a.type;
  }
  return out;
}

// The user interface's 72 commands (the 71 of the system and the sign-in's cancel) are all registered, once each (a second registration aborts), and
// the list the tests are made from is the table's own.
TEST(Registry, RegistersTheCommandsOfTheUserInterface) {
  CommandTable table;
  register_all_commands(table);
  EXPECT_EQ(table.size(), 72u);
  ASSERT_EQ(testing::kCommands.size(), table.size()) << "the tests' list was made from another table";
  for (const auto& c : testing::kCommands) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(command(table, c.name).runs, c.runs);
  }
}

// What the page's typed client is made from: each command's argument keys and types and its answer,
// read off the declarations and the field tables.
TEST(Registry, DescribesArgumentsAndAnswersAsThePageSeesThem) {
  CommandTable table;
  register_all_commands(table);
  struct Case {
    std::string_view name;
    Runs runs;
    std::string_view args;
    std::string_view answer;
  };
  const Case cases[] = {
      {"set_recordings_dir", Runs::Main, "path: string", "AppSettings"},
      {"export_project", Runs::Task, "projectPath: string; outputPath: string; options?: ProjectExportOptions | null",
       "ExportResult"},
      {"merge_projects", Runs::Task, "projectPaths: string[]", "string"},
      {"pause_state_changed", Runs::Task, "paused: boolean", "null"},
      {"get_mic_level", Runs::Main, "", "number | null"},
      {"list_recent_projects", Runs::Task, "", "RecentProjectSummary[]"},
      {"update_project_editing_state", Runs::Task, "projectPath: string; editingState: EditingState", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const CommandDef& def = command(table, c.name);
    EXPECT_EQ(def.runs, c.runs);
    EXPECT_EQ(args_text(def.shape), c.args);
    EXPECT_EQ(def.shape.answer, c.answer);
  }
  // The records named are described with their keys; a field that may be left out is marked so.
  const auto& types = table.types().interfaces();
  ASSERT_TRUE(types.contains("AppSettings"));
  EXPECT_NE(types.at("AppSettings").find("recordingsDir: string;"), std::string::npos) << types.at("AppSettings");
  ASSERT_TRUE(types.contains("ProjectManifest"));
  EXPECT_NE(types.at("ProjectManifest").find("editing: EditingState;"), std::string::npos);
  EXPECT_NE(types.at("ProjectManifest").find("merging?: boolean;"), std::string::npos) << types.at("ProjectManifest");
  // So are the records of the cursor folder's files, which the editor reads itself.
  const std::pair<const char*, const char*> file_records[] = {
      {"MouseMoveRecord", "cursorId?: string;"},
      {"MouseMoveRecord", "recordingTimeMs?: number | null;"},
      {"RecordingBounds", "height: number;"},
      {"CursorMetadataEntry", "hotSpot: CursorHotSpot;"},
      {"CursorStandardSize", "width: number;"},
  };
  for (const auto& [name, member] : file_records) {
    ASSERT_TRUE(types.contains(name)) << name;
    EXPECT_NE(types.at(name).find(member), std::string::npos) << types.at(name);
  }
}

}  // namespace
}  // namespace quorvan::core
