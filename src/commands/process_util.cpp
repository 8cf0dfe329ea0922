#include "commands/process_util.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/system/os_error.hpp"
#include "platform/system/utf8.hpp"

extern char** environ;

namespace quorvan::commands::process_util {

namespace {

using platform::system::os_error;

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

// Like drain, but gives up once `stop` is set and nothing more is waiting in the pipe (or after a
// last few megabytes when something keeps writing).
std::string drain_until_stopped(int fd, const std::atomic<bool>& stop) {
  std::string out;
  if (fd < 0) return out;
  char buf[65536];
  int reads_after_stop = 0;
  for (;;) {
    const bool stopping = stop.load();
    if (stopping && ++reads_after_stop > 64) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, stopping ? 0 : 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (stopping) break;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // what was read so far is the answer
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Blocking wait that survives signals; the child's status, or -1.
pid_t reap(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The child runs in a process group of its own, so the kill also reaches whatever it started and
// still holds the output pipes (a shell script's own children, for one).
void kill_child(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

struct Pipe {
  int read = -1, write = -1;
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// One reader thread; the buffer is handed over at join. A thread that cannot be made is a failed
// invariant of the process.
class Drainer {
 public:
  explicit Drainer(int fd) {
    try {
      finished_ = done_.get_future();
      thread_ = std::thread([this, fd] {
        bytes_ = drain_until_stopped(fd, stop_);
        done_.set_value();
      });
    } catch (...) {
      std::abort();
    }
  }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  ~Drainer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True once the pipe has reached its end.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    return finished_.wait_until(deadline) == std::future_status::ready;
  }
  void stop() { stop_ = true; }
  std::string join() {
    if (thread_.joinable()) thread_.join();
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::promise<void> done_;
  std::future<void> finished_;
  std::thread thread_;
};

// After the child has been reaped, a process it started may still hold its pipes open (a daemon, a
// job put in the background). The pipes are read until the run's deadline; then the child's process
// group is killed, which closes them for everything that stayed in it, and after a short grace the
// reading stops even if a process that left the group holds them on. So no run outlasts its limit
// by more than that grace.
void finish_reading(pid_t pid, Drainer& out, Drainer& err, std::chrono::steady_clock::time_point deadline) {
  if (out.wait_until(deadline) && err.wait_until(deadline)) return;
  ::kill(-pid, SIGKILL);  // the group's id stays reserved while any member is left
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (out.wait_until(grace) && err.wait_until(grace)) return;
  out.stop();
  err.stop();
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
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  out = {fds[0], fds[1]};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno;
    out.close_both();
    return fail(os_error(e));
  }
  err = {fds[0], fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const std::string prog(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out.write);
  ::close(err.write);
  out.write = err.write = -1;
  if (rc != 0) {
    out.close_both();
    err.close_both();
    return fail(os_error(rc));
  }

  Drainer out_reader(out.read);
  Drainer err_reader(err.read);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(limit_secs);

  const auto query = [&](int* status) -> pid_t {
    if (options.query_status) return options.query_status(pid, status, WNOHANG);
    for (;;) {
      const pid_t r = ::waitpid(pid, status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  };

  int status = 0;
  bool complete = false;
  for (;;) {
    const pid_t r = query(&status);
    if (r < 0) {
      // The status cannot be read: the child must not outlive the run, so kill it and reap it here.
      const int e = errno;
      kill_child(pid);
      int ignored = 0;
      reap(pid, &ignored);
      finish_reading(pid, out_reader, err_reader, std::chrono::steady_clock::now());
      out_reader.join();
      err_reader.join();
      return fail(os_error(e));
    }
    if (r == pid) {
      complete = true;
      break;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    if (static_cast<std::uint64_t>(elapsed) >= limit_secs) {
      kill_child(pid);
      if (reap(pid, &status) < 0) {
        const int e = errno;
        out_reader.stop();
        err_reader.stop();
        out_reader.join();
        err_reader.join();
        return fail(os_error(e));
      }
      break;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }

  finish_reading(pid, out_reader, err_reader, deadline);
  TimedRunOutput result;
  result.stdout_bytes = out_reader.join();
  result.stderr_bytes = err_reader.join();
  result.wait_status = status;
  result.success = complete && status == 0;
  result.timed_out = !complete;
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
