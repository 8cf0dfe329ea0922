// Argument decoding of the command table: every kind of argument the commands declare, the answers of
// calls whose arguments do not read, and bodies that then never run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include <unistd.h>

#include "core/command_table.hpp"
#include "core/state.hpp"
#include "platform/system/page_access.hpp"
#include "base/json/value.hpp"
#include "types/recording.hpp"

namespace quorvan::core {
namespace {

std::atomic<int> body_runs{0};

template <class T>
Result<T> echo(T v) {
  ++body_runs;
  return v;
}

// Commands with the argument kinds of the system, under their real keys.
CommandTable decoding_table() {
  CommandTable t;
  t.add("set_recordings_dir", Runs::Main, &echo<std::string>, arg<std::string>("path"));
  t.add("start_webcam_preview", Runs::Main, &echo<std::optional<std::string>>,
        arg<std::optional<std::string>>("deviceId"));
  t.add("pause_state_changed", Runs::Main, &echo<bool>, arg<bool>("paused"));
  t.add("echo_cursor_enabled", Runs::Main, &echo<std::optional<bool>>, arg<std::optional<bool>>("cursorEnabled"));
  t.add("get_project_input_events", Runs::Main, &echo<double>, arg<double>("sessionStartTimeMs"));
  t.add("echo_window_width", Runs::Main, &echo<std::uint32_t>, arg<std::uint32_t>("width"));
  t.add("merge_projects", Runs::Main, &echo<std::vector<std::string>>, arg<std::vector<std::string>>("projectPaths"));
  t.add("write_file", Runs::Main, &echo<std::vector<std::uint8_t>>, arg<std::vector<std::uint8_t>>("data"));
  t.add("echo_track_timestamps", Runs::Main, &echo<models::TrackTimestamps>,
        arg<models::TrackTimestamps>("timestamps"));
  t.add("echo_optional_timestamps", Runs::Main, &echo<std::optional<models::TrackTimestamps>>,
        arg<std::optional<models::TrackTimestamps>>("timestamps"));
  t.add("copy_project", Runs::Main,
        [](std::string source, std::string dest) -> Result<std::string> {
          ++body_runs;
          return source + "->" + dest;
        },
        arg<std::string>("sourcePath"), arg<std::string>("destPath"));
  t.add("create_project", Runs::Main, []() -> Result<void> {
    ++body_runs;
    return ok();
  });
  return t;
}

struct Case {
  const char* command;
  const char* args;    // JSON text of the argument object
  Answer expected;     // the compact answer, or the error text
};

Answer error(std::string text) { return fail(std::move(text)); }

class Decoding : public ::testing::TestWithParam<Case> {};

TEST_P(Decoding, AnswersAsDeclared) {
  const Case& c = GetParam();
  const CommandTable table = decoding_table();
  const CommandDef* def = table.find(c.command);
  ASSERT_NE(def, nullptr);
  auto args = json::parse(c.args);
  ASSERT_TRUE(args) << args.error();
  const int before = body_runs.load();
  const Answer got = def->invoke(Payload(*args), States{});
  EXPECT_EQ(got, c.expected);
  // The body runs exactly when every argument was read.
  EXPECT_EQ(body_runs.load() - before, c.expected.has_value() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Decoding,
    ::testing::Values(
        Case{"set_recordings_dir", R"({"path":"/tmp/rec dir"})", "\"/tmp/rec dir\""},
        // keys are exact: an unknown key is ignored and the one asked for is missing
        Case{"set_recordings_dir", R"({"recordingsDir":"/tmp/x"})",
             error("invalid args `path` for command `set_recordings_dir`: "
                   "command set_recordings_dir missing required key path")},
        Case{"set_recordings_dir", R"({"Path":"/tmp/x"})",
             error("invalid args `path` for command `set_recordings_dir`: "
                   "command set_recordings_dir missing required key path")},
        Case{"set_recordings_dir", R"({"path":"/a","other":[1,2]})", "\"/a\""},
        Case{"set_recordings_dir", R"({"path":5})",
             error("invalid args `path` for command `set_recordings_dir`: invalid type: integer `5`, expected a string")},
        Case{"set_recordings_dir", R"({"path":null})",
             error("invalid args `path` for command `set_recordings_dir`: invalid type: null, expected a string")},
        Case{"set_recordings_dir", R"({"path":{"p":1}})",
             error("invalid args `path` for command `set_recordings_dir`: invalid type: map, expected a string")},
        Case{"start_webcam_preview", R"({})", "null"},
        Case{"start_webcam_preview", R"({"deviceId":null})", "null"},
        Case{"start_webcam_preview", R"({"deviceId":"cam0"})", "\"cam0\""},
        Case{"start_webcam_preview", R"({"deviceId":1})",
             error("invalid args `deviceId` for command `start_webcam_preview`: "
                   "invalid type: integer `1`, expected a string")},
        // arguments decode in declaration order; the first failure answers
        Case{"copy_project", R"({"destPath":"/b","sourcePath":"/a"})", "\"/a->/b\""},
        Case{"copy_project", R"({"destPath":3})",
             error("invalid args `sourcePath` for command `copy_project`: "
                   "command copy_project missing required key sourcePath")},
        Case{"copy_project", R"({"sourcePath":"/a","destPath":true})",
             error("invalid args `destPath` for command `copy_project`: "
                   "invalid type: boolean `true`, expected a string")},
        Case{"create_project", R"({"anything":1})", "null"}));

INSTANTIATE_TEST_SUITE_P(
    Flags, Decoding,
    ::testing::Values(
        Case{"pause_state_changed", R"({"paused":true})", "true"},
        Case{"pause_state_changed", R"({"paused":"yes"})",
             error("invalid args `paused` for command `pause_state_changed`: "
                   "invalid type: string \"yes\", expected a boolean")},
        Case{"pause_state_changed", R"({"paused":0})",
             error("invalid args `paused` for command `pause_state_changed`: "
                   "invalid type: integer `0`, expected a boolean")},
        Case{"pause_state_changed", R"({})",
             error("invalid args `paused` for command `pause_state_changed`: "
                   "command pause_state_changed missing required key paused")},
        Case{"echo_cursor_enabled", R"({})", "null"},
        Case{"echo_cursor_enabled", R"({"cursorEnabled":null})", "null"},
        Case{"echo_cursor_enabled", R"({"cursorEnabled":false})", "false"}));

INSTANTIATE_TEST_SUITE_P(
    Numbers, Decoding,
    ::testing::Values(
        Case{"get_project_input_events", R"({"sessionStartTimeMs":0})", "0.0"},
        Case{"get_project_input_events", R"({"sessionStartTimeMs":1712345678901.5})", "1712345678901.5"},
        Case{"get_project_input_events", R"({"sessionStartTimeMs":-2})", "-2.0"},
        Case{"get_project_input_events", R"({"sessionStartTimeMs":null})",
             error("invalid args `sessionStartTimeMs` for command `get_project_input_events`: "
                   "invalid type: null, expected f64")},
        Case{"get_project_input_events", R"({"sessionStartTimeMs":"0"})",
             error("invalid args `sessionStartTimeMs` for command `get_project_input_events`: "
                   "invalid type: string \"0\", expected f64")},
        Case{"echo_window_width", R"({"width":0})", "0"},
        Case{"echo_window_width", R"({"width":4294967295})", "4294967295"},
        Case{"echo_window_width", R"({"width":4294967296})",
             error("invalid args `width` for command `echo_window_width`: "
                   "invalid value: integer `4294967296`, expected u32")},
        Case{"echo_window_width", R"({"width":-1})",
             error("invalid args `width` for command `echo_window_width`: "
                   "invalid value: integer `-1`, expected u32")},
        Case{"echo_window_width", R"({"width":1280.5})",
             error("invalid args `width` for command `echo_window_width`: "
                   "invalid type: floating point `1280.5`, expected u32")},
        Case{"echo_window_width", R"({"width":1280.0})",
             error("invalid args `width` for command `echo_window_width`: "
                   "invalid type: floating point `1280.0`, expected u32")},
        Case{"echo_window_width", R"({"width":null})",
             error("invalid args `width` for command `echo_window_width`: "
                   "invalid type: null, expected u32")}));

INSTANTIATE_TEST_SUITE_P(
    Lists, Decoding,
    ::testing::Values(
        Case{"merge_projects", R"({"projectPaths":["/a","/b"]})", "[\"/a\",\"/b\"]"},
        Case{"merge_projects", R"({"projectPaths":[]})", "[]"},
        Case{"merge_projects", R"({"projectPaths":"/a"})",
             error("invalid args `projectPaths` for command `merge_projects`: "
                   "invalid type: string \"/a\", expected a sequence")},
        Case{"merge_projects", R"({"projectPaths":["/a",2]})",
             error("invalid args `projectPaths` for command `merge_projects`: "
                   "invalid type: integer `2`, expected a string")},
        Case{"write_file", R"({"data":[104,105,0,255]})", "[104,105,0,255]"},
        Case{"write_file", R"({"data":[256]})",
             error("invalid args `data` for command `write_file`: invalid value: integer `256`, expected u8")},
        Case{"write_file", R"({"data":[-1]})",
             error("invalid args `data` for command `write_file`: invalid value: integer `-1`, expected u8")}));

INSTANTIATE_TEST_SUITE_P(
    Records, Decoding,
    ::testing::Values(
        Case{"echo_track_timestamps", R"({"timestamps":{"screen":1,"webcam":2,"mic":3}})",
             R"({"screen":1,"webcam":2,"mic":3,"cursor":0})"},
        Case{"echo_track_timestamps", R"({"timestamps":{"screen":1,"webcam":2}})",
             error("invalid args `timestamps` for command `echo_track_timestamps`: missing field `mic`")},
        Case{"echo_track_timestamps", R"({"timestamps":"now"})",
             error("invalid args `timestamps` for command `echo_track_timestamps`: "
                   "invalid type: string \"now\", expected struct TrackTimestamps")},
        Case{"echo_track_timestamps", R"({"timestamps":null})",
             error("invalid args `timestamps` for command `echo_track_timestamps`: "
                   "invalid type: null, expected struct TrackTimestamps")},
        Case{"echo_optional_timestamps", R"({})", "null"},
        Case{"echo_optional_timestamps", R"({"timestamps":null})", "null"},
        Case{"echo_optional_timestamps", R"({"timestamps":{"screen":5,"webcam":0,"mic":0,"cursor":7}})",
             R"({"screen":5,"webcam":0,"mic":0,"cursor":7})"}));

TEST(DecodingBytesPayload, KeyedArgumentsRefuseItAndCommandsWithoutArgumentsRun) {
  const CommandTable table = decoding_table();
  const Payload bytes = std::vector<std::uint8_t>{1, 2, 3};
  const int before = body_runs.load();
  EXPECT_EQ(table.find("set_recordings_dir")->invoke(bytes, States{}),
            error("invalid args `path` for command `set_recordings_dir`: command set_recordings_dir expected a "
                  "value for key path but the IPC call used a bytes payload"));
  // Optional keys cannot be told absent from a byte payload either.
  EXPECT_EQ(table.find("start_webcam_preview")->invoke(bytes, States{}),
            error("invalid args `deviceId` for command `start_webcam_preview`: command start_webcam_preview "
                  "expected a value for key deviceId but the IPC call used a bytes payload"));
  EXPECT_EQ(body_runs.load(), before);
  EXPECT_EQ(table.find("create_project")->invoke(bytes, States{}), Answer("null"));
}

// Once the program has said where its pages may reach, every path argument of every command is held to
// it before the body runs: a path outside, a link out of a place and ".." out of it are refused.
TEST(DecodingPaths, PathsThePageNamesAreHeldToWhatPagesMayReach) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("quorvan-decoding-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "place");
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", root / "place" / "link");
  auto& access = platform::system::page_access();
  access.set_program_places([place = root / "place"] {
    return std::vector<platform::system::PagePlace>{{place, true}};
  });
  int runs = 0;
  CommandTable table;
  table.add("read_paths", Runs::Task, [&runs](std::string, std::optional<std::string>, std::vector<std::string>) {
    ++runs;
    return Result<void>();
  }, path_arg("path"), path_arg<std::optional<std::string>>("outputPath"),
     path_arg<std::vector<std::string>>("projectPaths"));
  const auto call = [&](const std::string& path, const std::string& output, const std::string& listed) {
    json::Object args;
    args["path"] = json::Value(path);
    args["outputPath"] = json::Value(output);
    args["projectPaths"] = json::Value(json::Array{json::Value(listed)});
    return table.find("read_paths")->invoke(Payload(json::Value(std::move(args))), States{});
  };
  const std::string in = (root / "place" / "a.mp4").string();
  struct Case {
    std::string path, output, listed;
    bool allowed;
  };
  const Case cases[] = {
      {in, in, in, true},
      {"/etc/shadow", in, in, false},
      {in, (root / "outside" / "b.mp4").string(), in, false},
      {in, in, (root / "place" / "link" / "c.mp4").string(), false},
      {(root / "place" / ".." / "outside" / "d.mp4").string(), in, in, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.output + " " + c.listed);
    const int before = runs;
    const Answer got = call(c.path, c.output, c.listed);
    EXPECT_EQ(got.has_value(), c.allowed) << (got ? *got : got.error());
    EXPECT_EQ(runs, before + (c.allowed ? 1 : 0));
    if (!got) {
      EXPECT_NE(got.error().find(" is not allowed: "), std::string::npos) << got.error();
    }
  }
  access.set_program_places({});
  EXPECT_TRUE(call("/etc/shadow", in, in).has_value()) << "without places nothing is refused";
  fs::remove_all(root);
}

// State arguments read nothing from the call: they are the one registered cell, by type.
TEST(DecodingState, BodiesReceiveTheRegisteredCells) {
  CommandTable t;
  const RecorderState* seen = nullptr;
  t.add("start_input_tracking", Runs::Main,
        [&seen](std::string source, InputTrackerState& input, RecorderState& rec) -> Result<std::string> {
          seen = &rec;
          if (input.is_tracking()) return fail("Already tracking");
          input.set_tracking(true);
          return source;
        },
        arg<std::string>("sourceId"), state<InputTrackerState>(), state<RecorderState>());
  t.add("stop_input_tracking", Runs::Main,
        [](InputTrackerState& input, RecorderState& rec) -> Result<bool> {
          input.set_tracking(false);
          return rec.is_recording();
        },
        state<InputTrackerState>(), state<RecorderState>());
  States states;
  register_app_state(states, AppHandle{});
  const Payload args = json::Value(json::Object{{"sourceId", "screen:1"}});

  const CommandDef* start = t.find("start_input_tracking");
  EXPECT_EQ(start->invoke(json::Value(json::Object{}), states),
            error("invalid args `sourceId` for command `start_input_tracking`: "
                  "command start_input_tracking missing required key sourceId"));
  EXPECT_EQ(seen, nullptr) << "a call that does not decode reaches no body";
  EXPECT_FALSE(states.get<InputTrackerState>().is_tracking());
  EXPECT_EQ(start->invoke(args, states), Answer("\"screen:1\""));
  EXPECT_EQ(seen, &states.get<RecorderState>());
  EXPECT_TRUE(states.get<InputTrackerState>().is_tracking());
  EXPECT_EQ(start->invoke(args, states), error("Already tracking"));

  // The recorder state reads the take's phase: no take runs in this process.
  EXPECT_EQ(t.find("stop_input_tracking")->invoke(json::Value(json::Object{}), states), Answer("false"));
  EXPECT_FALSE(states.get<InputTrackerState>().is_tracking());
}

TEST(DecodingState, StartUpRegistersTheCellsFreshAndTheHandleAsGiven) {
  States states;
  register_app_state(states, AppHandle{nullptr, nullptr, "/opt/quorvan/share/quorvan"});
  EXPECT_FALSE(states.get<RecorderState>().is_recording());
  EXPECT_FALSE(states.get<InputTrackerState>().is_tracking());
  EXPECT_EQ(states.get<AppHandle>().resource_dir, "/opt/quorvan/share/quorvan");
}

TEST(DecodingStateDeathTest, RegisteringTheStartUpStateTwiceAborts) {
  auto twice = [] {
    States states;
    register_app_state(states, AppHandle{});
    register_app_state(states, AppHandle{});
  };
  EXPECT_DEATH(twice(), "registered twice");
}

}  // namespace
}  // namespace quorvan::core
