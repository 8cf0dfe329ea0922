// The library's commands through quorvan-invoke (the real command table and dispatcher) with a
// private HOME.
#include <cstring>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "commands/process_util.hpp"
#include "commands/project.hpp"

#include "support/library_fixture.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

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
  Invoked invoke(const std::string& command, const std::string& args = "{}", std::uint64_t limit_secs = 60) {
    auto r = process_util::run_with_timeout(QUORVAN_INVOKE, {command, args}, quorvan::testing::scaled_secs(limit_secs));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out);
    Invoked i;
    i.exit_code = WIFEXITED(r->wait_status) ? WEXITSTATUS(r->wait_status) : -1;
    i.out = r->out;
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

// Every command argument that names a file or folder refuses a NUL byte before anything is touched: the
// system calls would end the path at the NUL and act on another file ("Victim\0junk" is "Victim").
TEST_F(ThroughInvoke, PathsWithANulByteAreRefusedBeforeAnythingIsTouched) {
  const auto created = invoke("create_project");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  const fs::path victim = json::parse(created.out)->as_string();
  const fs::path data = root_ / "data";
  write_file(data / "secret", "secret bytes");
  write_file(data / "w5", "old");
  fs::create_directories(data / "out");
  const fs::path segments = victim / "media" / "screen" / "segments";
  write_file(segments / "playlist.m3u8", "#EXTM3U\n");
  write_file(data / "a.m4a", "not audio");
  write_file(data / "v.mp4", "not video");

  // What is on disk: every entry below the two trees with its kind, size and bytes.
  auto snapshot = [&] {
    std::map<std::string, std::string> all;
    for (const fs::path& top : {home_, data}) {
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string rel = e.path().string();
        if (e.is_directory()) {
          all[rel] = "dir";
        } else {
          const std::string bytes = read_file(e.path());
          all[rel] = fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
        }
      }
    }
    return all;
  };
  const auto before = snapshot();

  auto q = [](const fs::path& p) { return json::quote(p.string()); };
  auto nul = [](const fs::path& p, std::string_view tail = "junk") {
    return json::quote(p.string() + std::string(1, '\0') + std::string(tail));
  };
  auto manifest = quorvan::commands::project::load_manifest(victim);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  const std::string m = json::to_compact(*manifest);
  const std::string e = json::to_compact(manifest->editing);

  struct Case {
    const char* command;
    const char* key;
    std::string args;
  };
  const Case cases[] = {
      {"delete_project", "projectPath", "{\"projectPath\": " + nul(victim) + "}"},
      {"copy_project", "sourcePath", "{\"sourcePath\": " + nul(victim) + ", \"destPath\": " + q(data / "copy") + "}"},
      {"copy_project", "destPath", "{\"sourcePath\": " + q(victim) + ", \"destPath\": " + nul(data / "copy") + "}"},
      {"recover_project", "projectPath", "{\"projectPath\": " + nul(victim) + "}"},
      {"load_project_manifest", "projectPath", "{\"projectPath\": " + nul(victim) + "}"},
      {"update_project_manifest", "projectPath", "{\"projectPath\": " + nul(victim) + ", \"manifest\": " + m + "}"},
      {"update_project_editing_state", "projectPath",
       "{\"projectPath\": " + nul(victim) + ", \"editingState\": " + e + "}"},
      {"read_file", "path", "{\"path\": " + nul(data / "secret", ".txt") + "}"},
      {"write_file", "path", "{\"path\": " + nul(data / "w5", "evil") + ", \"data\": [1, 2, 3]}"},
      {"copy_file_to_clipboard", "path", "{\"path\": " + nul(data / "secret", ".png") + "}"},
      {"get_project_input_events", "projectPath",
       "{\"projectPath\": " + nul(victim) + ", \"sessionStartTimeMs\": 0}"},
      {"apply_project_wallpaper", "projectPath",
       "{\"projectPath\": " + nul(victim) + ", \"wallpaperName\": \"dusk\"}"},
      {"apply_project_wallpaper", "wallpaperName",
       "{\"projectPath\": " + q(victim) + ", \"wallpaperName\": " + nul("dusk", ".jpg") + "}"},
      {"remux_segments_to_mp4", "segmentsDir", "{\"segmentsDir\": " + nul(segments) + "}"},
      {"remux_segments_to_mp4", "outputPath",
       "{\"segmentsDir\": " + q(segments) + ", \"outputPath\": " + nul(data / "out" / "rx.mp4", ".txt") + "}"},
      {"mux_preview_audio_into_video", "videoPath",
       "{\"videoPath\": " + nul(data / "v.mp4") + ", \"audioPath\": " + q(data / "a.m4a") + ", \"audioOffsetSec\": 0}"},
      {"mux_preview_audio_into_video", "audioPath",
       "{\"videoPath\": " + q(data / "v.mp4") + ", \"audioPath\": " + nul(data / "a.m4a") + ", \"audioOffsetSec\": 0}"},
      {"mux_preview_audio_into_video", "outputPath",
       "{\"videoPath\": " + q(data / "v.mp4") + ", \"audioPath\": " + q(data / "a.m4a") +
           ", \"audioOffsetSec\": 0, \"outputPath\": " + nul(data / "out" / "m.mp4") + "}"},
      {"set_recordings_dir", "path", "{\"path\": " + nul(data / "elsewhere") + "}"},
      {"resolve_project_path", "projectPath",
       "{\"projectPath\": " + nul(victim) + ", \"relativePath\": \"media/screen/preview.mp4\"}"},
      {"resolve_project_path", "relativePath",
       "{\"projectPath\": " + q(victim) + ", \"relativePath\": " + nul("media/screen/preview.mp4") + "}"},
      {"merge_projects", "projectPaths", "{\"projectPaths\": [" + q(victim) + ", " + nul(victim) + "]}"},
      {"export_project", "projectPath", "{\"projectPath\": " + nul(victim) + ", \"outputPath\": " + q(data / "out" / "e.mp4") + "}"},
      {"export_project", "outputPath", "{\"projectPath\": " + q(victim) + ", \"outputPath\": " + nul(data / "w5", ".mp4") + "}"},
      {"quorvan_upload", "filePath",
       "{\"title\": \"t\", \"filePath\": " + nul(data / "v.mp4") + ", \"captionLanguages\": []}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.key);
    const auto r = invoke(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, fmt::format("invalid args `{}` for command `{}`: a path must not contain a NUL byte", c.key,
                                 c.command));
    EXPECT_EQ(snapshot(), before) << "the call touched a file";
  }
}

// Readers of user-named files take regular files only: /dev/zero never ends, a FIFO blocks the reader
// forever, a socket or a directory is no file's content. Each call answers a clear error at once.
TEST_F(ThroughInvoke, ReadersRefuseWhatIsNotARegularFile) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "folder");
  const fs::path fifo = data / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sock = data / "sock";
  const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A project whose manifest and recorded input are FIFOs.
  const auto created = invoke("create_project");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  const fs::path project = json::parse(created.out)->as_string();
  const fs::path fifo_project = data / "fifo project";
  fs::create_directories(fifo_project);
  ASSERT_EQ(::mkfifo((fifo_project / "project.json").c_str(), 0600), 0);
  fs::create_directories(project / "input");
  ASSERT_EQ(::mkfifo((project / "input" / "mouseclicks.json").c_str(), 0600), 0);
  {
    std::string text = read_file(project / "project.json");
    const std::string from = "\"inputDir\": null";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "\"inputDir\": \"input\"");
    write_file(project / "project.json", text);
  }
  write_file(data / "v.mp4", "not video");
  const fs::path segments = data / "segments";
  write_file(segments / "playlist.m3u8", "#EXTM3U\n#EXTINF:1.0,\nseg_0.m4s\n#EXT-X-ENDLIST\n");
  ASSERT_EQ(::mkfifo((segments / "init.mp4").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((segments / "seg_0.m4s").c_str(), 0600), 0);

  auto q = [](const fs::path& p) { return json::quote(p.string()); };
  const std::string not_regular = "Failed to read file: Not a regular file";
  struct Case {
    const char* command;
    std::string args;
    std::string answer;  // the whole answer, or a part of it when `part`
    bool part = false;
  };
  const Case cases[] = {
      {"read_file", "{\"path\": \"/dev/zero\"}", not_regular},
      {"read_file", "{\"path\": \"/dev/null\"}", not_regular},
      {"read_file", "{\"path\": " + q(fifo) + "}", not_regular},
      {"read_file", "{\"path\": " + q(sock) + "}", "Failed to read file: No such device or address (os error 6)"},
      {"read_file", "{\"path\": " + q(data / "folder") + "}", "Failed to read file: Is a directory (os error 21)"},
      {"write_file", "{\"path\": " + q(fifo) + ", \"data\": [1]}", "Failed to write file: Not a regular file"},
      {"write_file", "{\"path\": \"/dev/zero\", \"data\": [1]}", "Failed to write file: Not a regular file"},
      {"load_project_manifest", "{\"projectPath\": " + q(fifo_project) + "}", "Not a regular file", true},
      {"get_project_input_events", "{\"projectPath\": " + q(project) + ", \"sessionStartTimeMs\": 0}",
       "Not a regular file", true},
      {"remux_segments_to_mp4", "{\"segmentsDir\": " + q(segments) + "}", "Not a regular file", true},
      {"mux_preview_audio_into_video",
       "{\"videoPath\": " + q(data / "v.mp4") + ", \"audioPath\": " + q(fifo) + ", \"audioOffsetSec\": 0}",
       "Audio preview is not a regular file: " + fifo.string()},
      {"mux_preview_audio_into_video",
       "{\"videoPath\": \"/dev/zero\", \"audioPath\": " + q(data / "v.mp4") + ", \"audioOffsetSec\": 0}",
       "Video preview is not a regular file: /dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args));
    const auto started = std::chrono::steady_clock::now();
    const auto r = invoke(c.command, c.args, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - started, quorvan::testing::scaled(std::chrono::seconds(15)))
        << "the call waited";
    EXPECT_EQ(r.exit_code, 1);
    if (c.part) EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
    else EXPECT_EQ(r.out, c.answer);
  }
  ::close(sfd);
}

}  // namespace
