#include "platform/system/process.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/fd_io.hpp"
#include "platform/system/os_error.hpp"
#include "platform/system/thread_group.hpp"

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

// After the child has been reaped (its process group ended with it), a process that left the group
// (a daemon) may still hold its pipes open. The pipes are read until the run's deadline and a short
// grace after it, no longer: no run outlasts its limit by more than that grace.
void finish_reading(Drainer& out, Drainer& err, std::chrono::steady_clock::time_point deadline) {
  if (out.wait_until(deadline) && err.wait_until(deadline)) return;
  const auto grace = std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::seconds(1);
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

// Where the program of argv[0] may be, in the order tried: the name itself when it holds a '/', else
// the name in each folder of PATH (the system's default folders when PATH is unset), as execvp looks.
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', at);
    const std::string_view folder = folders.substr(at, colon == std::string_view::npos ? colon : colon - at);
    out.push_back(folder.empty() ? "./" + name : std::string(folder) + "/" + name);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return out;
}

// Everything the child needs between the fork and the exec, made before the fork: the child only
// makes system calls.
struct ChildPlan {
  std::vector<const char*> programs;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[3] = {-1, -1, -1};  // its standard input (-1: /dev/null), output and error
  const char* working_dir = nullptr;
  bool own_group = false;
  bool die_with_parent = false;
  pid_t parent = 0;
  int report = -1;  // the write end of the pipe the start error goes back through
};

// Whether an exec error means "not here, try the next folder", as execvp takes it.
bool try_next_folder(int e) {
  return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ELOOP || e == ENAMETOOLONG || e == ENODEV ||
         e == ETIMEDOUT || e == EACCES;
}

// Tells the parent why the child could not become the program, and ends the child.
[[noreturn]] void report_and_exit(int report, int error) noexcept {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of the start. Signals stay blocked (as the parent forked) until every handler is
// back to its default, so that no handler of ours runs here.
[[noreturn]] void become_child(const ChildPlan& plan) noexcept {
  int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 3);  // clear of 0..2, which are about to change
  if (report < 0) report = plan.report;
  const auto give_up = [&report](int e) { report_and_exit(report, e); };
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &fallback, nullptr);  // the C library's own refuse: fine
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) give_up(errno);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
    if (::getppid() != plan.parent) ::_exit(127);  // the parent died before the signal was asked for
  }
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    const int from = i == 0 && plan.fds[0] < 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : plan.fds[i];
    if (from < 0) give_up(errno);
    fds[i] = ::fcntl(from, F_DUPFD_CLOEXEC, 3);  // all above 2 first: no dup2 below overwrites another
    if (fds[i] < 0) give_up(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(fds[i], i) < 0) give_up(errno);  // the copy at 0..2 stays open across the exec
  }
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) give_up(errno);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int last = ENOENT;
  bool denied = false;
  for (const char* program : plan.programs) {
    ::execve(program, plan.argv, plan.envp);
    last = errno;
    if (last == EACCES) denied = true;
    if (!try_next_folder(last)) give_up(last);
  }
  report_and_exit(report, denied ? EACCES : last);
}

// Starts the child with its descriptors in place; answers its pid or the start error. A child of a
// run dies with this process (SIGKILL when the thread that started it, which waits for it, goes).
Result<pid_t> start(const std::vector<std::string>& argv, const RunOptions& options, const ChildFds& fds,
                    bool die_with_parent) {
  if (argv.empty()) return fail(os_error(EINVAL));
  const std::vector<std::string> programs = program_candidates(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildPlan plan;
  for (const auto& p : programs) plan.programs.push_back(p.c_str());
  plan.argv = args.data();
  plan.envp = environ;
  plan.fds[0] = fds.in;
  plan.fds[1] = fds.out_file >= 0 ? fds.out_file : fds.out.write;
  plan.fds[2] = fds.err_file >= 0 ? fds.err_file : fds.err.write;
  if (options.working_dir) plan.working_dir = options.working_dir->c_str();
  plan.own_group = options.own_group || options.capture == Capture::Pipes;
  plan.die_with_parent = die_with_parent;
  plan.parent = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
  plan.report = report[1];

  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(os_error(fork_error));
  }
  // Nothing comes through once the exec has closed the pipe; an error number when the child gave up.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int ignored = 0;
    reap(pid, &ignored);
    return fail(os_error(child_error));
  }
  return pid;
}

}  // namespace

namespace {

// Polls the child until it ends or its limit passes, and reaps it. Its process group (when it has
// one) is ended on every way out, before the child is reaped: while the child is a zombie its pid, and
// so the group's id, cannot name anything else. Answers whether it ended by itself; the error when its
// state cannot be read (it is killed and reaped then).
Result<bool> wait_for(pid_t pid, const RunOptions& options, bool own_group, int& status) {
  const auto started = std::chrono::steady_clock::now();
  constexpr int kLook = WEXITED | WNOHANG | WNOWAIT;
  const auto look = [&](siginfo_t* info) -> int {
    if (options.query_status) return options.query_status(pid, info, kLook);
    for (;;) {
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), info, kLook);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  };
  const auto kill_all = [&] {
    if (!own_group || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  };
  for (;;) {
    siginfo_t info{};
    if (look(&info) < 0) {
      const int e = errno;
      kill_all();
      int ignored = 0;
      reap(pid, &ignored);
      return fail(os_error(e));
    }
    const bool ended = info.si_pid == pid;
    const bool late = !ended && options.limit && std::chrono::steady_clock::now() - started >= *options.limit;
    if (ended || late) {
      // What the child left in its group goes with it; a child past its limit is killed with them.
      if (own_group || late) kill_all();
      if (reap(pid, &status) < 0) return fail(os_error(errno));
      return ended;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options) {
  ChildFds fds;
  if (auto opened = open_fds(options, fds); !opened) return fail(opened.error());
  auto pid = start(argv, options, fds, /*die_with_parent=*/true);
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
    finish_reading(out_reader, err_reader, std::chrono::steady_clock::now());
    out_reader.join();
    err_reader.join();
    return fail(ended.error());
  }
  // Without a limit there is no deadline to read what a process that left the child's group holds
  // open until: it gets the same second of grace as after a limit.
  const auto deadline = options.limit ? started + *options.limit : std::chrono::steady_clock::now();
  finish_reading(out_reader, err_reader, deadline);
  result.out = out_reader.join();
  result.err = err_reader.join();
  result.wait_status = status;
  result.success = *ended && status == 0;
  result.timed_out = !*ended;
  return result;
}

namespace {

// How often a watcher looks whether its child has ended.
constexpr std::chrono::milliseconds kWatchInterval{100};

ThreadGroup& child_watchers() { return process_group("child-watch"); }

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv, std::function<void(int wait_status)> ended) {
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out < 0) return fail(os_error(errno));
  ChildFds fds;
  fds.out_file = null_out;
  fds.err_file = ::dup(null_out);
  RunOptions options;
  options.own_group = true;
  options.capture = Capture::Files;
  // Left running by design (a browser the opener started may be it, after an exec): it does not die
  // with this process.
  auto pid = start(argv, options, fds, /*die_with_parent=*/false);
  if (!pid) return fail(pid.error());
  // Reaped by a watcher of the one group of them; one still running when the group stops (the end of
  // the process) is left to the system, which reaps it once we are gone.
  const bool watched = child_watchers().start([pid = *pid, ended = std::move(ended)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid && ended) ended(status);
      if (r != 0) return;
      std::this_thread::sleep_for(kWatchInterval);
    }
  });
  if (!watched && !child_watchers().stopping()) std::abort();  // no thread to reap it: a failed invariant
  return ok();
}

}  // namespace quorvan::platform::system
