#pragma once
// Child processes of the core: the lookup of ffmpeg and ffprobe, one timed run, the duration probe.
//
// Every run gets an argument vector (no shell), standard input from /dev/null, both output pipes
// drained by a thread each, a status poll every 50 ms and SIGKILL once its limit has passed; the child
// is always reaped before run_with_timeout returns, whatever happened.
//
//   auto run = process_util::run_first_candidate(process_util::FFMPEG_CANDIDATES,
//                                                {"-hide_banner", "-y", "-i", in, out}, 120);
//   if (!run) return fail(fmt::format("failed to execute {}: {}", run.error().program, run.error().error));
//   if (run->output.timed_out) ...; else if (!run->output.success) ... run->output.err ...;
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "base/result.hpp"
#include "platform/system/process.hpp"

namespace quorvan::commands::process_util {

// Tried in this order; a name with a slash is that exact file, the bare name is searched on PATH.
inline constexpr std::array<std::string_view, 4> FFMPEG_CANDIDATES{
    "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "ffmpeg"};
inline constexpr std::array<std::string_view, 4> FFPROBE_CANDIDATES{
    "/opt/homebrew/bin/ffprobe", "/usr/local/bin/ffprobe", "/usr/bin/ffprobe", "ffprobe"};

inline constexpr std::uint64_t PROBE_TIMEOUT_SECS = 20;
inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// One run that started: what the system's process runner answers (out, err, success, timed_out and
// the raw wait status).
using TimedRunOutput = platform::system::RunOutput;

struct RunOptions {
  // Working directory of the child; the process's own when none.
  std::optional<std::filesystem::path> working_dir;
  // The non-blocking look at the child's state, shaped like waitid (platform::system::RunOptions).
  // Empty means ::waitid; tests put a failing one here to check that the child is still killed and
  // reaped.
  std::function<int(pid_t, siginfo_t*, int)> query_status;
};

// Runs `program` with `args` and waits until it ends or `limit_secs` whole seconds have passed (then
// SIGKILL to its process group, and the wait). Output that something the child left running holds
// open is read until the same limit, no longer. The error is a start error, as the system writes an
// operating-system error ("No such file or directory (os error 2)"): the program could not be started,
// or its status could not be read (the child is then killed and reaped, its output discarded).
Result<TimedRunOutput> run_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                        std::uint64_t limit_secs, const RunOptions& options = {});

// The first candidate that could be started, with the output of its run.
struct CandidateRun {
  std::string program;
  TimedRunOutput output;
};
// No candidate could be started: the last candidate tried and its start error.
struct StartFailure {
  std::string program;
  std::string error;
};
std::expected<CandidateRun, StartFailure> run_first_candidate(std::span<const std::string_view> candidates,
                                                             const std::vector<std::string>& args,
                                                             std::uint64_t limit_secs,
                                                             const RunOptions& options = {});

// Reads a pipe to its end (or to a read error), closes it, gives the bytes. A negative fd gives "".
std::string drain_child_stdout(int fd);
std::string drain_child_stderr(int fd);

// The duration of a media file in seconds from ffprobe, or none. Each candidate is tried in turn
// until one exits 0 and prints a finite positive number on its first line. Never fails, never logs.
std::optional<double> probe_duration_sec(const std::filesystem::path& media_path);
// The same with other candidates and limit (tests use fake programs).
std::optional<double> probe_duration_sec_with(std::span<const std::string_view> candidates,
                                              const std::filesystem::path& media_path,
                                              std::uint64_t limit_secs = PROBE_TIMEOUT_SECS);

// The duration in ffprobe's answer: its first line, trimmed, as a finite number above 0.
std::optional<double> parse_probe_output(std::string_view stdout_bytes);

}  // namespace quorvan::commands::process_util
