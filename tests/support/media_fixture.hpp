#pragma once
// Pieces shared by the tests of the previews, the project library's listings and recovery, the file
// commands and merging: a private HOME, real segmented tracks and previews made with ffmpeg, fake
// programs for the failure paths, and ffprobe questions about the results.
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "commands/process_util.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "types/models.hpp"

namespace quorvan::testing {

namespace fs = std::filesystem;

using testing::make_temp_dir;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// An executable shell script standing in for a program.
inline fs::path fake_program(const fs::path& p, const std::string& body) {
  spit(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Runs a program to its end (60 s at most) and answers its exit code, -1 when it did not exit.
struct Ran {
  int exit_code = -1;
  std::string out, err;
};
inline Ran run(const std::string& program, const std::vector<std::string>& args, std::uint64_t limit = 60) {
  auto r = commands::process_util::run_with_timeout(program, args, limit);
  if (!r) return {-1, "", r.error()};
  return {WIFEXITED(r->wait_status) ? WEXITSTATUS(r->wait_status) : -1, r->out, r->err};
}

// A real segmented track as the recorder writes one: init.mp4, seg_0.m4s ... and playlist.m3u8, from
// a test picture (or a sine tone for an audio-only track), one segment per second.
inline void make_track(const fs::path& dir, double seconds, bool audio_only = false) {
  fs::create_directories(dir);
  std::vector<std::string> args{"-v", "error", "-y"};
  if (audio_only) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                             std::to_string(seconds), "-c:a", "aac", "-b:a", "96k"});
  } else {
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", std::to_string(seconds),
                             "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p"});
  }
  args.insert(args.end(), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
                           "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                           (dir / "seg_%d.m4s").string(), (dir / "playlist.m3u8").string()});
  const auto r = run("ffmpeg", args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A plain preview file: the test picture (with a tone when `with_audio`), or a tone alone as .m4a.
inline void make_preview(const fs::path& file, double seconds, bool video = true, bool with_audio = false) {
  fs::create_directories(file.parent_path());
  std::vector<std::string> args{"-v", "error", "-y"};
  if (video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30"});
  if (!video || with_audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000"});
  args.insert(args.end(), {"-t", std::to_string(seconds)});
  if (video) args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p"});
  if (!video || with_audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k"});
  args.push_back(file.string());
  const auto r = run("ffmpeg", args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

inline std::optional<double> probed_duration(const fs::path& file) {
  return commands::process_util::probe_duration_sec(file);
}

// The codec types of a file's streams in order ("video", "audio"), as ffprobe reports them.
inline std::vector<std::string> stream_types(const fs::path& file) {
  const auto r = run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                 file.string()});
  std::vector<std::string> types;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) types.push_back(line);
  }
  return types;
}

// Decodes the whole file; true when ffmpeg reads it to the end without an error.
inline bool decodes_cleanly(const fs::path& file) {
  const auto r = run("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"});
  return r.exit_code == 0 && r.err.empty();
}

using EnvGuard = testing::ScopedEnv;

// A private HOME: the projects directory is HOME/Videos/Quorvan, the settings in HOME/.config.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("media");
    home_ = root_ / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("XDG_VIDEOS_DIR");
    projects_ = home_ / "Videos" / "Quorvan";
    fs::create_directories(projects_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A project folder with a manifest: the default take, changed by `edit`.
  template <class Edit>
  fs::path make_project(const std::string& name, Edit edit) {
    const fs::path dir = projects_ / name;
    fs::create_directories(dir);
    models::ProjectManifest m = models::ProjectManifest::create();
    edit(m);
    spit(dir / "project.json", json::to_pretty(m));
    return dir;
  }
  fs::path make_project(const std::string& name) {
    return make_project(name, [](models::ProjectManifest&) {});
  }

  fs::path root_, home_, projects_;
  EnvGuard env_;
};

using LogCapture = testing::LogCapture;

}  // namespace quorvan::testing
