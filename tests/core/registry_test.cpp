#include <gtest/gtest.h>

#include <map>
#include <string>

#include "commands/cloud.hpp"
#include "commands/export.hpp"
#include "commands/merge.hpp"
#include "commands/window.hpp"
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

// The events the core sends are in the table with their payloads, for the page's event map; each
// payload is written with its keys in its record's order.
TEST(Registry, DescribesTheEventsTheCoreSends) {
  CommandTable table;
  register_all_commands(table);
  std::map<std::string, std::string> events;
  for (const EventShape& e : table.events()) EXPECT_TRUE(events.emplace(e.name, e.payload).second) << e.name;
  const std::map<std::string, std::string> expected = {
      {"menu-new-recording", "null"},
      {"menu-open-project", "null"},
      {"menu-save-project", "null"},
      {"menu-export-video", "null"},
      {"menu-stop-recording", "null"},
      {"menu-toggle-pause-recording", "null"},
      {"export-progress", "ExportProgressPayload"},
      {"merge:phase", "MergePhasePayload"},
      {"quorvan-upload-progress", "UploadProgressPayload"},
  };
  EXPECT_EQ(events, expected);
  const auto& types = table.types().interfaces();
  for (const auto& [name, payload] : expected) {
    if (payload != "null") {
      EXPECT_TRUE(types.contains(payload)) << payload;
    }
  }

  struct Sink final : EventSink {
    std::vector<std::string> sent;
    void emit(std::string_view event, std::string_view payload) override {
      sent.push_back(std::string(event) + " " + std::string(payload));
    }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
  } sink;
  emit(sink, commands::merge::kMergePhaseEvent, {commands::merge::MergePhase::Webcam, 1, 3});
  emit(sink, commands::export_::kExportProgressEvent, {0.5, "Encoding..."});
  emit(sink, commands::cloud::kUploadProgressEvent, {"uploading", 0.25});
  emit(sink, commands::window::kMenuStopRecording);
  EXPECT_EQ(sink.sent, (std::vector<std::string>{
                           R"(merge:phase {"phase":"webcam","index":1,"total":3})",
                           R"(export-progress {"progress":0.5,"phase":"Encoding..."})",
                           R"(quorvan-upload-progress {"phase":"uploading","progress":0.25})",
                           "menu-stop-recording null",
                       }));
}

}  // namespace
}  // namespace quorvan::core
