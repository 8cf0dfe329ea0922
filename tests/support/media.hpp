#pragma once
// Helpers for tests that check recorded tracks with the real ffmpeg and ffprobe programs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::testing {

struct ProcessResult {
  int exit_code = -1;  // -1: did not start or was killed at its time limit
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with stdin from `stdin_path` (/dev/null when empty), both pipes
// drained, killed after `limit_seconds`; always reaped.
ProcessResult run_process(const std::vector<std::string>& argv, double limit_seconds = 60,
                          const std::string& stdin_path = {});

bool have_program(const std::string& name);

// A fresh folder under the system's temp folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Media segment files of a track directory ("seg_N.m4s") in ascending number order.
std::vector<std::filesystem::path> segment_files(const std::filesystem::path& dir);

// Joins "init.mp4" and every segment into `joined` (the byte concatenation), then remuxes it with
// ffmpeg stream copy into `remuxed`. Empty on success, else what failed.
std::string join_and_remux(const std::filesystem::path& dir, const std::filesystem::path& joined,
                           const std::filesystem::path& remuxed);

struct StreamFacts {
  std::string codec;       // codec_name
  long long frames = -1;   // counted packets (nb_read_packets)
  double duration = -1;    // of the stream, seconds
  double start_time = 0;   // seconds
  int width = 0, height = 0;
  int sample_rate = 0, channels = 0;
};
// ffprobe of the first stream of a file; none when ffprobe cannot read it.
std::optional<StreamFacts> probe_first_stream(const std::filesystem::path& file);

// Presentation times (seconds) of the first stream's packets, in file order.
std::vector<double> packet_times(const std::filesystem::path& file);

// Decoded audio of a file as mono float samples at `rate` (ffmpeg to raw f32le).
std::vector<float> decode_audio(const std::filesystem::path& file, int rate);

std::string read_text(const std::filesystem::path& file);

}  // namespace quorvan::testing
