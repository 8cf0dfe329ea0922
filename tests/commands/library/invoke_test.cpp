// The library's commands through quorvan-invoke (the real command table and dispatcher) with a
// private HOME.
#include "commands/process_util.hpp"
#include "commands/project.hpp"

#include "commands/library/library_fixture.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace {

using namespace quorvan::testing;
namespace process_util = quorvan::commands::process_util;
namespace json = quorvan::json;

struct Invoked {
  int exit_code = -1;
  std::string out;  // stdout without its final line break
};

class ThroughInvoke : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.set("TZ", "QRV-1");
  }
  Invoked invoke(const std::string& command, const std::string& args = "{}") {
    auto r = process_util::run_with_timeout(QUORVAN_INVOKE, {command, args}, 60);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out);
    Invoked i;
    i.exit_code = WIFEXITED(r->wait_status) ? WEXITSTATUS(r->wait_status) : -1;
    i.out = r->stdout_bytes;
    if (!i.out.empty() && i.out.back() == '\n') i.out.pop_back();
    return i;
  }
};

TEST_F(ThroughInvoke, CreateThenLoadAProject) {
  const auto created = invoke("create_project");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  auto answer = json::parse(created.out);
  ASSERT_TRUE(answer.has_value() && answer->is_string()) << created.out;
  const fs::path dir = answer->as_string();
  EXPECT_EQ(dir.parent_path(), home_ / "Videos" / "Quorvan");
  EXPECT_TRUE(dir.filename().string().starts_with("Recording ")) << dir;
  for (const char* d : {"media/screen/segments", "media/webcam/segments", "media/mic/segments", "cursor/cursors",
                        "input", "backgrounds"}) {
    EXPECT_TRUE(fs::is_directory(dir / d)) << d;
  }
  EXPECT_EQ(fs::file_size(dir / "backgrounds" / "default.jpg"), 3'268'347u);

  const std::string text = read_file(dir / "project.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 3,\n  \"createdAt\": \"")) << text.substr(0, 60);
  EXPECT_NE(text.find("\n    \"durationSeconds\": 0.0,\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  const auto loaded = invoke("load_project_manifest", "{\"projectPath\": " + json::quote(dir.string()) + "}");
  ASSERT_EQ(loaded.exit_code, 0) << loaded.out;
  auto manifest = quorvan::commands::project::load_manifest(dir);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(loaded.out, json::to_compact(*manifest));
  EXPECT_TRUE(loaded.out.starts_with("{\"version\":3,\"createdAt\":\""));
  EXPECT_EQ(loaded.out.find_first_of(" \n"), std::string::npos);
}

TEST_F(ThroughInvoke, UpdatesAndTheirArgumentErrors) {
  const auto created = invoke("create_project");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  const std::string dir = json::parse(created.out)->as_string();
  const std::string path = json::quote(dir);
  const std::string before = read_file(fs::path(dir) / "project.json");

  struct Case {
    const char* command;
    std::string args;
    std::string answer;
  };
  const Case errors[] = {
      {"update_project_editing_state", "{\"projectPath\": " + path + ", \"editingState\": 5}",
       "invalid args `editingState` for command `update_project_editing_state`: invalid type: integer `5`, "
       "expected struct EditingState"},
      {"update_project_editing_state", "{\"projectPath\": " + path + ", \"editingState\": {\"segments\": []}}",
       "invalid args `editingState` for command `update_project_editing_state`: missing field `zoomKeyframes`"},
      {"update_project_editing_state", "{\"projectPath\": " + path + "}",
       "invalid args `editingState` for command `update_project_editing_state`: command update_project_editing_state "
       "missing required key editingState"},
      {"update_project_manifest", "{\"projectPath\": " + path + ", \"manifest\": {\"version\": 3.0}}",
       "invalid args `manifest` for command `update_project_manifest`: invalid type: floating point `3.0`, "
       "expected u32"},
      {"load_project_manifest", "{\"projectPath\": 7}",
       "invalid args `projectPath` for command `load_project_manifest`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : errors) {
    const auto r = invoke(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_EQ(r.out, c.answer);
  }
  EXPECT_EQ(read_file(fs::path(dir) / "project.json"), before) << "no body ran";

  // A good document is stored, and the answer is null.
  auto manifest = quorvan::commands::project::load_manifest(dir);
  ASSERT_TRUE(manifest.has_value());
  auto doc = manifest->editing;
  doc.playhead_position = 3.5;
  const auto ok = invoke("update_project_editing_state",
                         "{\"projectPath\": " + path + ", \"editingState\": " + json::to_compact(doc) + "}");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "null");
  EXPECT_EQ(quorvan::commands::project::load_manifest(dir)->editing.playhead_position, 3.5);
  EXPECT_EQ(read_file(fs::path(dir) / "project.json.bak"), before);
}

TEST_F(ThroughInvoke, SettingsCommands) {
  const auto got = invoke("get_settings");
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, "{\"recordingsDir\":" + json::quote((home_ / "Videos" / "Quorvan").string()) + "}");

  const std::string rec = (root_ / "My Recordings").string();
  const auto set = invoke("set_recordings_dir", "{\"path\": " + json::quote(rec) + "}");
  EXPECT_EQ(set.exit_code, 0);
  EXPECT_EQ(set.out, "{\"recordingsDir\":" + json::quote(rec) + "}");
  EXPECT_EQ(read_file(home_ / ".config" / "quorvan" / "settings.json"),
            "{\n  \"recordingsDir\": " + json::quote(rec) + "\n}");

  const auto empty = invoke("set_recordings_dir", "{\"path\": \"\"}");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "Recordings directory cannot be empty");

  const auto space = invoke("get_projects_disk_space");
  EXPECT_EQ(space.exit_code, 0);
  auto value = json::parse(space.out);
  ASSERT_TRUE(value.has_value() && value->is_object()) << space.out;
  EXPECT_TRUE(space.out.starts_with("{\"availableBytes\":"));
  EXPECT_TRUE(value->find("totalBytes") && value->find("totalBytes")->is_integer());

  const auto joined = invoke("resolve_project_path", R"({"projectPath": "/p/Rec", "relativePath": "media/screen/preview.mp4"})");
  EXPECT_EQ(joined.exit_code, 0);
  EXPECT_EQ(joined.out, "\"/p/Rec/media/screen/preview.mp4\"");

  // The project folder now goes to the chosen directory.
  const auto created = invoke("create_project");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  EXPECT_EQ(fs::path(json::parse(created.out)->as_string()).parent_path(), fs::path(rec));
}

}  // namespace
