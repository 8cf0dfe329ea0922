#include "platform/system/process.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/fd_io.hpp"
#include "platform/system/os_error.hpp"

extern char** environ;

namespace quorvan::platform::system {

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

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

// An anonymous in-memory file (standard input, or an output read after the child has ended).
int memory_file(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

std::string read_from_start(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors a child is started with, closed on every path.
struct ChildFds {
  int in = -1;  // the input's memory file; /dev/null when none
  Pipe out, err;
  int out_file = -1, err_file = -1;
  ~ChildFds() {
    close_fd(in);
    out.close_both();
    err.close_both();
    close_fd(out_file);
    close_fd(err_file);
  }
};

Result<void> open_fds(const RunOptions& options, ChildFds& fds) {
  if (options.input) {
    fds.in = memory_file("quorvan-child-in");
    if (fds.in < 0 || !write_all(fds.in, *options.input) || ::lseek(fds.in, 0, SEEK_SET) != 0) {
      return fail(os_error(errno));
    }
  }
  if (options.capture == Capture::Files) {
    fds.out_file = memory_file("quorvan-child-out");
    fds.err_file = memory_file("quorvan-child-err");
    if (fds.out_file < 0 || fds.err_file < 0) return fail(os_error(errno));
    return ok();
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error(errno));
  fds.out = {p[0], p[1]};
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error(errno));
  fds.err = {p[0], p[1]};
  return ok();
}

// posix_spawnp with the child's descriptors in place; answers the pid or the spawn error number.
Result<pid_t> start(const std::vector<std::string>& argv, const RunOptions& options, const ChildFds& fds) {
  if (argv.empty()) return fail(os_error(EINVAL));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fds.in >= 0) posix_spawn_file_actions_adddup2(&actions, fds.in, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.out_file >= 0 ? fds.out_file : fds.out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, fds.err_file >= 0 ? fds.err_file : fds.err.write, 2);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const bool own_group = options.own_group || options.capture == Capture::Pipes;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error(rc));
  return pid;
}

}  // namespace

namespace {

// Polls the child until it ends or its limit passes (then kills its group and reaps it). Answers
// whether it ended by itself; the error when its status cannot be read (it is killed and reaped then).
Result<bool> wait_for(pid_t pid, const RunOptions& options, bool own_group, int& status) {
  const auto started = std::chrono::steady_clock::now();
  const auto query = [&](int* st) -> pid_t {
    if (options.query_status) return options.query_status(pid, st, WNOHANG);
    for (;;) {
      const pid_t r = ::waitpid(pid, st, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  };
  const auto kill_it = [&] {
    if (!own_group || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  };
  for (;;) {
    const pid_t r = query(&status);
    if (r < 0) {
      const int e = errno;
      kill_it();
      int ignored = 0;
      reap(pid, &ignored);
      return fail(os_error(e));
    }
    if (r == pid) return true;
    if (options.limit && std::chrono::steady_clock::now() - started >= *options.limit) {
      kill_it();
      if (reap(pid, &status) < 0) return fail(os_error(errno));
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options) {
  ChildFds fds;
  if (auto opened = open_fds(options, fds); !opened) return fail(opened.error());
  auto pid = start(argv, options, fds);
  // The child has its own copies now; ours of the writing ends must go for the pipes to end.
  close_fd(fds.in);
  close_fd(fds.out.write);
  close_fd(fds.err.write);
  if (!pid) return fail(pid.error());
  const bool own_group = options.own_group || options.capture == Capture::Pipes;
  const auto started = std::chrono::steady_clock::now();

  RunOutput result;
  int status = 0;
  if (options.capture == Capture::Files) {
    auto ended = wait_for(*pid, options, own_group, status);
    if (!ended) return fail(ended.error());
    result.out = read_from_start(fds.out_file);
    result.err = read_from_start(fds.err_file);
    result.success = *ended && status == 0;
    result.timed_out = !*ended;
    result.wait_status = status;
    return result;
  }

  Drainer out_reader(fds.out.read);
  Drainer err_reader(fds.err.read);
  fds.out.read = fds.err.read = -1;  // the readers close them
  auto ended = wait_for(*pid, options, own_group, status);
  if (!ended) {
    finish_reading(*pid, out_reader, err_reader, std::chrono::steady_clock::now());
    out_reader.join();
    err_reader.join();
    return fail(ended.error());
  }
  // Without a limit there is no deadline to read what a child's own children hold open until: they
  // get the same second of grace as after a limit.
  const auto deadline = options.limit ? started + *options.limit : std::chrono::steady_clock::now();
  finish_reading(*pid, out_reader, err_reader, deadline);
  result.out = out_reader.join();
  result.err = err_reader.join();
  result.wait_status = status;
  result.success = *ended && status == 0;
  result.timed_out = !*ended;
  return result;
}

Result<void> spawn_detached(const std::vector<std::string>& argv, std::function<void(int wait_status)> ended) {
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out < 0) return fail(os_error(errno));
  ChildFds fds;
  fds.out_file = null_out;
  fds.err_file = ::dup(null_out);
  RunOptions options;
  options.own_group = true;
  options.capture = Capture::Files;
  auto pid = start(argv, options, fds);
  if (!pid) return fail(pid.error());
  try {
    std::thread([pid = *pid, ended = std::move(ended)] {
      int status = 0;
      if (reap(pid, &status) == pid && ended) ended(status);
    }).detach();
  } catch (...) {
    std::abort();  // no thread to reap it: a failed invariant of the process
  }
  return ok();
}

}  // namespace quorvan::platform::system
