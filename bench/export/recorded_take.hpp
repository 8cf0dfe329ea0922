#pragma once
// The take the export benchmarks measure: recorded by Quorvan itself, as the app records one, and
// exported with the edit a new take gets.
//
// A private 1920x1080 Xvfb is kept busy by quorvan-busy-painter (every frame differs everywhere); the
// recording commands record its display through quorvan-invoke, with the camera (the simulated one,
// QUORVAN_SIMULATED_CAMERA) and input tracking on, while xdotool moves the pointer round the screen
// and clicks at 2 s and 6 s (and every 4 s after): the default edit turns each click into a zoom, the
// default motion blur blurs the zooms and the moving cursor. The stop finishes the take (previews,
// manifest, first cut). A take is recorded once into the work folder and reused by later runs.
//
// The export then runs through the export command (`export_project`) on that project folder, in a
// process of its own, so that wait4 gives its CPU and peak memory alone.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/capture/bench_child.hpp"

namespace quorvan::bench::export_ {

namespace fs = std::filesystem;

inline constexpr int kTakeFps = 60;

struct RecordedTake {
  fs::path project;  // the project folder
  fs::path screen;   // its screen preview, what the export decodes
};

namespace take_detail {

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of "key":"..." in a compact JSON answer (paths of ours hold no quote), or "".
inline std::string string_member(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\":\"";
  const auto at = json.find(tag);
  if (at == std::string::npos) return "";
  const auto end = json.find('"', at + tag.size());
  return end == std::string::npos ? "" : json.substr(at + tag.size(), end - at - tag.size());
}

// xdotool's arguments: the pointer circling the screen's middle for `seconds`, 30 moves a second,
// a click at 2 s, 6 s, 10 s, ...
inline std::vector<std::string> pointer_script(int seconds) {
  std::vector<std::string> a{"xdotool"};
  const int steps = seconds * 30;
  for (int i = 0; i <= steps; ++i) {
    const double t = i / 30.0;
    const int x = static_cast<int>(960 + 560 * std::sin(t * 0.9));
    const int y = static_cast<int>(540 + 300 * std::cos(t * 1.3));
    a.insert(a.end(), {"mousemove", std::to_string(x), std::to_string(y)});
    if (i % 120 == 60) a.insert(a.end(), {"click", "1"});
    a.insert(a.end(), {"sleep", "0.033"});
  }
  return a;
}

}  // namespace take_detail

// The variables of the private home the takes are recorded and exported in (its settings name the
// recordings folder).
inline std::vector<std::string> home_variables(const fs::path& work) {
  const fs::path home = work / "home";
  return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string()};
}

// The environment the export benchmarks run an export in: this one, in the private home.
inline std::vector<std::string> take_environment(const fs::path& work) {
  return environment_with(home_variables(work), {"XDG_VIDEOS_DIR"});
}

// Records a take of `seconds` (or finds the one recorded before) with `invoke` (quorvan-invoke) and
// `painter` (quorvan-busy-painter). None, after a line on stderr, when it cannot be recorded.
inline std::optional<RecordedTake> recorded_take(const fs::path& work, int seconds, const std::string& invoke,
                                                 const std::string& painter) {
  const fs::path note = work / fmt::format("take-{}s.path", seconds);
  if (fs::exists(note)) {
    RecordedTake t;
    t.project = take_detail::slurp(note);
    t.screen = t.project / "media/screen/preview.mp4";
    if (fs::exists(t.project / "project.json") && fs::exists(t.screen)) return t;
  }
  std::printf("Recording a %d s take of a busy 1920x1080 display ...\n", seconds);
  std::fflush(stdout);
  const PrivateX x = start_xvfb();
  if (x.pid < 0) {
    std::fprintf(stderr, "recorded_take: Xvfb did not start\n");
    return std::nullopt;
  }
  std::vector<std::string> set = home_variables(work);
  set.insert(set.end(), {"DISPLAY=:" + x.number, "QUORVAN_CAPTURE_BACKEND=x11", "QUORVAN_SIMULATED_CAMERA=1"});
  const std::vector<std::string> env = environment_with(set, {"WAYLAND_DISPLAY", "XDG_VIDEOS_DIR"});
  std::optional<RecordedTake> take;
  Child paint = spawn({painter}, {.in = true, .out = true}, env);
  Child rec, pointer;
  auto end_all = [&] {
    stop_child(pointer, std::chrono::seconds(1));
    stop_child(rec, std::chrono::seconds(5));
    stop_child(paint);
    kill(x.pid, SIGTERM);
    waitpid(x.pid, nullptr, 0);
  };
  if (paint.pid < 0 || read_line(paint.out, std::chrono::seconds(20)) != "ready") {
    std::fprintf(stderr, "recorded_take: the painter did not start\n");
    end_all();
    return std::nullopt;
  }
  // First the sources: the display's id as the source list names it (the private server's primary
  // monitor comes first).
  rec = spawn({invoke}, {.in = true, .out = true}, env);
  const std::string ask = "get_sources\n";
  if (rec.pid < 0 || write(rec.in, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
    std::fprintf(stderr, "recorded_take: quorvan-invoke did not start\n");
    end_all();
    return std::nullopt;
  }
  const std::string sources = read_line(rec.out, std::chrono::seconds(30));
  const auto id_at = sources.find("\"id\":\"screen:");
  const std::string source_id =
      id_at == std::string::npos ? "" : sources.substr(id_at + 6, sources.find('"', id_at + 6) - id_at - 6);
  if (source_id.empty()) {
    std::fprintf(stderr, "recorded_take: no display among the sources: %s\n", sources.c_str());
    end_all();
    return std::nullopt;
  }
  const std::string start = fmt::format(
      "start_multi_track_recording {{\"sourceId\":\"{}\",\"sourceName\":\"Bench\",\"webcamEnabled\":true,"
      "\"webcamDeviceId\":\"quorvan-simulated-camera\",\"micEnabled\":false}}\n"
      "start_input_tracking {{\"bounds\":{{\"x\":0,\"y\":0,\"width\":1920,\"height\":1080}}}}\n",
      source_id);
  if (write(rec.in, start.data(), start.size()) != static_cast<ssize_t>(start.size())) {
    end_all();
    return std::nullopt;
  }
  const std::string started = read_line(rec.out, std::chrono::seconds(30));
  const std::string project = take_detail::string_member(started, "projectPath");
  if (started.rfind("ok ", 0) != 0 || project.empty()) {
    std::fprintf(stderr, "recorded_take: the recording did not start: %s\n", started.c_str());
    end_all();
    return std::nullopt;
  }
  pointer = spawn(take_detail::pointer_script(seconds), {}, env);
  const std::string tracking = read_line(rec.out, std::chrono::seconds(30));
  const std::string rest = fmt::format("sleep {}\nstop_input_tracking\nstop_multi_track_recording\n", seconds);
  if (write(rec.in, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) {
    end_all();
    return std::nullopt;
  }
  // The answers of the two stops ("sleep" answers nothing); the recording's stop says "success".
  std::string stopped;
  for (int i = 0; i < 2 && stopped.find("\"success\":") == std::string::npos; ++i)
    stopped = read_line(rec.out, std::chrono::seconds(seconds + 120));
  if (stopped.rfind("ok ", 0) != 0) {
    std::fprintf(stderr, "recorded_take: the recording did not stop: %s (input tracking: %s)\n", stopped.c_str(),
                 tracking.c_str());
  } else {
    RecordedTake t;
    t.project = project;
    t.screen = t.project / "media/screen/preview.mp4";
    if (fs::exists(t.screen)) {
      std::ofstream(note) << project;
      take = t;
    } else {
      std::fprintf(stderr, "recorded_take: the stop made no screen preview\n");
    }
  }
  end_all();
  return take;
}

// ffmpeg's output options for the export's own x264 settings: the preset, High profile with CABAC
// and the 8x8 transform, two B-frames, a key frame every 2 x fps, the average bit rate, 4:2:0.
inline std::vector<std::string> x264_args(int fps, const std::string& preset, long long bitrate) {
  return {"-c:v",         "libx264",
          "-preset",      preset,
          "-profile:v",   "high",
          "-x264-params", "cabac=1:8x8dct=1",
          "-bf",          "2",
          "-g",           std::to_string(2 * fps),
          "-b:v",         std::to_string(bitrate),
          "-pix_fmt",     "yuv420p",
          "-r",           std::to_string(fps)};
}

// ffmpeg's arguments (after "ffmpeg") for the bare transcode of `screen` into `out`: decoded and
// encoded again at the export's x264 settings, without styling.
inline std::vector<std::string> bare_transcode_args(const fs::path& screen, const fs::path& out, int fps,
                                                    const std::string& preset, long long bitrate) {
  std::vector<std::string> a{"-nostdin", "-v", "error", "-y", "-i", screen.string(), "-an"};
  const auto enc = x264_args(fps, preset, bitrate);
  a.insert(a.end(), enc.begin(), enc.end());
  a.push_back(out.string());
  return a;
}

}  // namespace quorvan::bench::export_
