#include "commands/process_util.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/system/utf8.hpp"

namespace quorvan::commands::process_util {

namespace {

std::string drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // what was read so far is the answer
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The text without the Unicode white space at either end.
std::string trim_unicode(std::string_view s) {
  const std::u32string cps = lossy_code_points(s);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_unicode_space(cps[begin])) ++begin;
  while (end > begin && is_unicode_space(cps[end - 1])) --end;
  return encode_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace

std::string drain_child_stdout(int fd) { return drain(fd); }
std::string drain_child_stderr(int fd) { return drain(fd); }

Result<TimedRunOutput> run_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                        std::uint64_t limit_secs, const RunOptions& options) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::RunOptions run_options;
  run_options.limit = std::chrono::seconds(limit_secs);
  run_options.working_dir = options.working_dir;
  run_options.query_status = options.query_status;
  return platform::system::run(argv, run_options);
}

std::expected<CandidateRun, StartFailure> run_first_candidate(std::span<const std::string_view> candidates,
                                                             const std::vector<std::string>& args,
                                                             std::uint64_t limit_secs,
                                                             const RunOptions& options) {
  StartFailure last{"", "no candidate"};
  for (const auto candidate : candidates) {
    auto run = run_with_timeout(candidate, args, limit_secs, options);
    if (run) return CandidateRun{std::string(candidate), std::move(*run)};
    last = {std::string(candidate), std::move(run.error())};
  }
  return std::unexpected(std::move(last));
}

std::optional<double> parse_probe_output(std::string_view stdout_bytes) {
  if (stdout_bytes.empty()) return std::nullopt;
  const std::string text = platform::system::lossy_utf8(stdout_bytes);
  std::string_view line = text;
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const std::string trimmed = trim_unicode(line);
  line = trimmed;
  // A decimal number: optional sign, digits with an optional fraction, an optional exponent.
  std::string_view body = line;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;  // overflow to infinity, or underflow to 0
  if (ec != std::errc()) return std::nullopt;
  if (negative) value = -value;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

std::optional<double> probe_duration_sec_with(std::span<const std::string_view> candidates,
                                              const std::filesystem::path& media_path, std::uint64_t limit_secs) {
  const std::vector<std::string> args{"-v", "error", "-show_entries", "format=duration",
                                      "-of", "default=noprint_wrappers=1:nokey=1", media_path.native()};
  for (const auto candidate : candidates) {
    auto run = run_with_timeout(candidate, args, limit_secs);
    if (!run || !run->success) continue;
    if (auto d = parse_probe_output(run->out)) return d;
  }
  return std::nullopt;
}

std::optional<double> probe_duration_sec(const std::filesystem::path& media_path) {
  return probe_duration_sec_with(FFPROBE_CANDIDATES, media_path, PROBE_TIMEOUT_SECS);
}

}  // namespace quorvan::commands::process_util
