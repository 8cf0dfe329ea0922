// A take recorded by the recording commands through quorvan-invoke under the test run's X server and
// PulseAudio, finished as the page does (remux, manifest) and exported through quorvan-invoke: the
// answer, the "export-progress" events and the file. The recording is real time: nothing runs beside it.
#include <cmath>

#include "commands/export.hpp"
#include "commands/preview.hpp"
#include "support/media_fixture.hpp"
#include "commands/project.hpp"
#include "platform/display/display.hpp"

namespace {

using namespace quorvan::testing;
namespace project = quorvan::commands::project;
namespace json = quorvan::json;

std::string probe_field(const fs::path& file, const char* stream, const char* entry) {
  auto r = run("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries", std::string("stream=") + entry,
                           "-of", "csv=p=0", file.string()});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

class ExportInvoke : public TempHome {};

// A take recorded by the recording commands, finished as the page does (remux, manifest), exported
// through quorvan-invoke: its answer and its events.
TEST_F(ExportInvoke, ThroughQuorvanInvokeOnARecordedTake) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test run's X server";
  auto displays = quorvan::platform::display::list_displays();
  ASSERT_TRUE(displays && !displays->empty());
  // The test run's PulseAudio offers a 440 Hz microphone.
  const bool mic = std::getenv("PULSE_SERVER") != nullptr;
  const std::string script = "start_multi_track_recording {\"sourceId\":\"screen:" +
                             std::to_string(displays->front().id) +
                             ":0\",\"sourceName\":\"Export\",\"webcamEnabled\":false,\"micEnabled\":" +
                             (mic ? "true,\"micDeviceId\":\"test_sine\"}\n" : "false}\n") +
                             "sleep 2\n"
                             "stop_multi_track_recording\n";
  spit(root_ / "record.txt", script);
  auto rec = quorvan::commands::process_util::run_with_timeout(
      "sh", {"-c", std::string("exec \"$0\" < \"$1\""), QUORVAN_INVOKE, (root_ / "record.txt").string()}, 60);
  ASSERT_TRUE(rec.has_value()) << rec.error();
  ASSERT_TRUE(rec->success) << rec->out << rec->err;
  std::istringstream lines(rec->out);
  std::string start_line;
  std::getline(lines, start_line);
  ASSERT_EQ(start_line.rfind("ok ", 0), 0u) << start_line;
  auto start = json::parse(start_line.substr(3));
  ASSERT_TRUE(start && start->find("projectPath"));
  const fs::path dir = start->find("projectPath")->as_string();

  auto manifest = project::load_manifest(dir);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  auto remuxed = quorvan::commands::preview::remux_segments_to_mp4((dir / "media/screen/segments").string(),
                                                                   (dir / "media/screen/preview.mp4").string());
  ASSERT_TRUE(remuxed) << remuxed.error();
  manifest->media.screen_preview = "media/screen/preview.mp4";
  if (manifest->media.mic_segments_dir &&
      quorvan::commands::preview::remux_segments_to_mp4((dir / *manifest->media.mic_segments_dir).string(),
                                                        (dir / "media/mic/preview.m4a").string())) {
    manifest->media.mic_preview = "media/mic/preview.m4a";
  }
  ASSERT_TRUE(project::save_manifest(dir, *manifest, false));

  const fs::path out = root_ / "Recorded export.mp4";
  const std::string args = json::write_compact(json::Value(json::Object{
      {"projectPath", dir.string()},
      {"outputPath", out.string()},
      {"options", json::Value(json::Object{{"resolution", "480p"}, {"fps", 15}})}}));
  auto exp = quorvan::commands::process_util::run_with_timeout(QUORVAN_INVOKE, {"export_project", args}, 300);
  ASSERT_TRUE(exp.has_value()) << exp.error();
  ASSERT_TRUE(exp->success) << exp->out << exp->err;
  auto answer = json::parse(exp->out);
  ASSERT_TRUE(answer && answer->is_object()) << exp->out;
  EXPECT_EQ(answer->find("success")->as_bool(), true) << exp->out;
  EXPECT_EQ(answer->find("outputPath")->as_string(), out.string());
  // The whole preview at 15 frames a second (how long the recorder's take came out is its business).
  const auto preview_seconds = quorvan::commands::process_util::probe_duration_sec(dir / "media/screen/preview.mp4");
  ASSERT_TRUE(preview_seconds);
  EXPECT_GT(answer->find("totalFrames")->as_number(), 0);
  EXPECT_NEAR(answer->find("totalFrames")->as_number(), std::floor(*preview_seconds * 15), 1.0);
  // The written file's length, whatever the manifest says.
  const auto written_seconds = quorvan::commands::process_util::probe_duration_sec(out);
  ASSERT_TRUE(written_seconds);
  EXPECT_EQ(answer->find("durationSeconds")->as_number(), *written_seconds);
  std::vector<std::string> events;
  std::istringstream err(exp->err);
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("event export-progress ", 0) == 0) events.push_back(line);
  }
  ASSERT_GE(events.size(), 2u) << exp->err;
  EXPECT_EQ(events.front(), "event export-progress {\"progress\":0.0,\"phase\":\"Initializing\"}");
  EXPECT_EQ(events.back(), "event export-progress {\"progress\":1.0,\"phase\":\"Complete\"}");
  EXPECT_EQ(probe_field(out, "v:0", "codec_name,profile,width,height"), "h264,High,854,480");
  if (manifest->media.mic_preview) {
    EXPECT_EQ(probe_field(out, "a:0", "codec_name"), "aac");
  }
}

}  // namespace
