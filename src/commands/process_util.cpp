#include "commands/process_util.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/system/process.hpp"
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

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the valid UTF-8 sequence ending (or starting) at a position; the probe's text has
// had its invalid sequences replaced already, so every sequence here is valid.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t n;
    if (!is_unicode_space(decode_at(s, 0, &n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n;
    if (!is_unicode_space(decode_at(s, start, &n))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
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
  auto run = platform::system::run(argv, run_options);
  if (!run) return fail(std::move(run.error()));
  TimedRunOutput result;
  result.stdout_bytes = std::move(run->out);
  result.stderr_bytes = std::move(run->err);
  result.success = run->success;
  result.timed_out = run->timed_out;
  result.wait_status = run->wait_status;
  return result;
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
  line = trim_unicode(line);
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
    if (auto d = parse_probe_output(run->stdout_bytes)) return d;
  }
  return std::nullopt;
}

std::optional<double> probe_duration_sec(const std::filesystem::path& media_path) {
  return probe_duration_sec_with(FFPROBE_CANDIDATES, media_path, PROBE_TIMEOUT_SECS);
}

}  // namespace quorvan::commands::process_util
