#pragma once
// A headless Wayland session of a test's own: sway on its headless backend with the pixman renderer
// and one output of a fixed size, PipeWire with WirePlumber, and xdg-desktop-portal with the wlroots
// portal backend set to share that output without asking, all on a private session bus under a
// private XDG_RUNTIME_DIR. A test client (quorvan-test-wayland-client) paints known colours.
//
//   class MyTest : public quorvan::testing::WaylandSessionTest {};
//   TEST_F(MyTest, Case) {
//     auto& s = session();                       // started in SetUp; the test is skipped when sway
//     s.start_client({});                        // cannot start here, saying why
//     ...
//   }
//
// or, without the test fixture class: `WaylandSession s; if (!s.start()) ...` (see start()).
//
// Every wait has a time limit; every child runs in a process group of its own, dies with the test
// process (PR_SET_PDEATHSIG), and is stopped (SIGTERM, then SIGKILL when it does not end in time) and
// reaped when the session ends. The session's folder goes with it.
//
// The process's own environment is left alone until export_environment(), which points
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, XDG_CURRENT_DESKTOP and XDG_SESSION_TYPE
// at the session (and takes DISPLAY away) until the session ends. GLib keeps the first session bus
// connection of a process for good, so in-process D-Bus clients should connect to bus_address()
// themselves (g_dbus_connection_new_for_address_sync) rather than through g_bus_get_sync.
//
// CMake: tests/support/wayland_session.cmake, quorvan_uses_wayland_session(<test target>).
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quorvan::testing {

namespace wayland_detail {

using Clock = std::chrono::steady_clock;

inline int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The program's full path from PATH (looked up before fork, so the child only calls execve).
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

inline std::string tail_of_file(const std::filesystem::path& path, std::size_t max_bytes = 2000) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() > max_bytes) all = "..." + all.substr(all.size() - max_bytes);
  return all;
}

// True once something accepts connections on the Unix socket at path.
inline bool socket_accepts(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace wayland_detail

struct SessionChildOptions {
  bool own_user_namespace = false;  // for sway, which will not run as root
  bool pipe_stdout = false;
  bool pipe_stdin = false;
};

// One child process in a process group of its own, with its output in a log file (and, on request,
// its stdout on a pipe and its stdin on a pipe that this side holds open).
class SessionChild {
 public:
  using Options = SessionChildOptions;

  SessionChild() = default;
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;
  ~SessionChild() { stop(); }

  // Starts argv[0] (looked up in PATH) with the given environment. False with error() when it cannot.
  bool start(const std::string& name, const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& log, Options options) {
    name_ = name;
    log_ = log;
    const std::string program = wayland_detail::find_program(argv.at(0));
    if (program.empty()) {
      error_ = argv[0] + " is not installed";
      return false;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string log_path = log.string();

    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    if (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return false;
    }
    if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      if (out_pipe[0] >= 0) close(out_pipe[0]), close(out_pipe[1]);
      return false;
    }
    const bool unshare_user = options.own_user_namespace && geteuid() == 0;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // sway refuses to run as root; in a user namespace of its own (where uid 0 is not mapped) it
      // cannot regain root, so it runs.
      if (unshare_user && unshare(CLONE_NEWUSER) != 0) _exit(126);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
      int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(in_pipe[0] >= 0 ? in_pipe[0] : null_fd, 0);
      dup2(out_pipe[1] >= 0 ? out_pipe[1] : (log_fd >= 0 ? log_fd : null_fd), 1);
      dup2(log_fd >= 0 ? log_fd : null_fd, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program.c_str(), cargv.data(), cenv.data());
      _exit(127);
    }
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    if (pid < 0) {
      if (out_pipe[0] >= 0) close(out_pipe[0]);
      if (in_pipe[1] >= 0) close(in_pipe[1]);
      error_ = "cannot fork for " + name;
      return false;
    }
    setpgid(pid, pid);  // also from this side, so the group exists before any kill
    pid_ = pid;
    stdout_fd_ = out_pipe[0];
    stdin_fd_ = in_pipe[1];
    return true;
  }

  // True while the child has not ended. Once it has, whatever it left in its group is killed (while
  // the ended child still holds its pid, so the group id cannot have been reused) and it is reaped.
  bool running() {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      pid_ = -1;  // not our child any more (cannot happen unless someone else reaped it)
      return false;
    }
    if (info.si_pid != pid_) return true;
    kill(-pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) exit_status_ = st;
    pid_ = -1;
    return false;
  }

  // The next line of the child's stdout (without the line break), or none when it did not come in
  // time or the child closed its stdout.
  std::optional<std::string> read_line(int timeout_ms) {
    if (stdout_fd_ < 0) return std::nullopt;
    const auto deadline = wayland_detail::Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto nl = out_buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_fd_, POLLIN, 0};
      int n = poll(&p, 1, wayland_detail::remaining_ms(deadline));
      if (n <= 0) return std::nullopt;
      char buf[512];
      ssize_t got = read(stdout_fd_, buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      out_buffer_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // Everything the child writes on stdout until it closes it, or until timeout_ms pass (then
  // timed_out is set).
  std::string read_all(int timeout_ms, bool* timed_out) {
    *timed_out = false;
    std::string all = std::move(out_buffer_);
    out_buffer_.clear();
    if (stdout_fd_ < 0) return all;
    const auto deadline = wayland_detail::Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      pollfd p{stdout_fd_, POLLIN, 0};
      int n = poll(&p, 1, wayland_detail::remaining_ms(deadline));
      if (n == 0) {
        *timed_out = true;
        return all;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return all;
      }
      char buf[65536];
      ssize_t got = read(stdout_fd_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return all;
      all.append(buf, static_cast<std::size_t>(got));
    }
  }

  // SIGTERM to the child's group; SIGKILL when it has not ended within grace_ms; always reaped.
  void stop(int grace_ms = 3000) {
    if (stdin_fd_ >= 0) close(stdin_fd_), stdin_fd_ = -1;
    if (pid_ > 0 && running()) {
      kill(-pid_, SIGTERM);
      const auto deadline = wayland_detail::Clock::now() + std::chrono::milliseconds(grace_ms);
      while (running() && wayland_detail::Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (stdout_fd_ >= 0) close(stdout_fd_), stdout_fd_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::string log_tail() const { return wayland_detail::tail_of_file(log_); }
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  std::string name_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  std::string out_buffer_;
  std::string error_;
  std::optional<int> exit_status_;
};

// What a program printed and how it ended, for short helpers (grim, swaymsg, pw-cli) run with a limit.
struct BoundedRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
};

// Runs argv with env and a time limit; the program is killed (its whole group) when it runs over.
inline BoundedRun run_bounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::filesystem::path& log, int timeout_ms) {
  BoundedRun result;
  SessionChild child;
  if (!child.start(argv.at(0), argv, env, log, {.pipe_stdout = true})) return result;
  result.started = true;
  const auto deadline = wayland_detail::Clock::now() + std::chrono::milliseconds(timeout_ms);
  result.out = child.read_all(timeout_ms, &result.timed_out);
  while (!result.timed_out && child.running()) {
    if (wayland_detail::Clock::now() >= deadline) result.timed_out = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child.stop(500);
  if (auto st = child.exit_status(); st && WIFEXITED(*st)) result.exit_code = WEXITSTATUS(*st);
  return result;
}

// An RGB picture (8 bits per channel, rows top to bottom).
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
  }
};

struct WaylandSessionOptions {
  int width = 1280;         // the output's mode, pixels
  int height = 720;
  double scale = 1.0;
  bool portal = true;       // PipeWire, WirePlumber and the portals; off for tests that need sway only
};

struct WaylandClientOptions {
  std::string title = "Quorvan Wayland Test";
  std::string app_id = "quorvan-test-wayland-client";
  // Top-left, top-right, bottom-left, bottom-right quadrants, 0xRRGGBB.
  std::uint32_t colors[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  // Paints the same picture again at every frame, as a client that redraws without change.
  bool repaint = false;
};

class WaylandSession {
 public:
  using Options = WaylandSessionOptions;
  using ClientOptions = WaylandClientOptions;

  static constexpr const char* kOutputName = "HEADLESS-1";
  static constexpr int kWaitMs = 15000;

  WaylandSession() = default;
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;
  ~WaylandSession() { stop(); }

  // Starts everything and waits (bounded) until each part answers. False with skip_reason() set when
  // sway cannot start on this machine, or with error() set when a later part fails.
  bool start(Options options = {}) {
    options_ = options;
    dir_ = make_temp_dir("wayland");
    runtime_ = dir_ / "run";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    for (const char* d : {"config", "data", "state", "cache", "dbus-services"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    bus_address_ = "unix:path=" + (runtime_ / "bus").string();
    if (!start_bus()) return false;
    if (!start_sway()) return false;
    if (options_.portal && !start_portal()) return false;
    return true;
  }

  // Stops every child (newest first) and removes the session's folder.
  void stop() {
    env_.reset();
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->stop();
    children_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // Starts quorvan-test-wayland-client and waits until the compositor has shown its picture.
  // Returns the client's size as the compositor laid it out ("WxH"), or none with error() set.
  std::optional<std::string> start_client(const ClientOptions& client) {
    char colors[64];
    std::snprintf(colors, sizeof colors, "%06x,%06x,%06x,%06x", client.colors[0], client.colors[1],
                  client.colors[2], client.colors[3]);
    auto child = std::make_unique<SessionChild>();
    if (!child->start("client", {QUORVAN_TEST_WAYLAND_CLIENT, "--title", client.title, "--app-id", client.app_id,
                                 "--colors", colors, "--repaint", client.repaint ? "yes" : "no"},
                      child_env(), dir_ / "client.log", {.pipe_stdout = true, .pipe_stdin = true})) {
      error_ = child->error();
      return std::nullopt;
    }
    auto line = child->read_line(kWaitMs);
    if (!line || line->rfind("ready ", 0) != 0) {
      error_ = "the test client did not show a picture: " + child->log_tail();
      return std::nullopt;
    }
    // The first picture may be shown before the compositor lays the window out (sway maps it at the
    // client's own size and resizes it at once): take the size once no new one comes for a moment.
    std::string size = line->substr(6);
    while (auto next = child->read_line(500)) {
      if (next->rfind("ready ", 0) == 0) size = next->substr(6);
    }
    children_.push_back(std::move(child));
    return size;
  }

  // Kills one of the session's programs at once (SIGKILL to its process group) and reaps it, as a
  // crash would end it: "pipewire", "wireplumber", "xdpw" (the wlroots portal backend), "portal",
  // "permission-store", "sway", "dbus". False with error() set when no such program runs.
  bool kill_part(const std::string& name) {
    for (auto& c : children_) {
      if (c->name() != name || c->pid() <= 0) continue;
      ::kill(-c->pid(), SIGKILL);
      c->stop(3000);
      return true;
    }
    error_ = "no " + name + " runs in the session";
    return false;
  }

  // The output's pixels now, by grim (wlr-screencopy); none with error() set when it fails.
  std::optional<RgbImage> screenshot() {
    auto run = run_bounded({"grim", "-t", "ppm", "-o", kOutputName, "-"}, child_env(), dir_ / "grim.log", kWaitMs);
    if (!run.started || run.timed_out || run.exit_code != 0) {
      error_ = "grim failed: " + wayland_detail::tail_of_file(dir_ / "grim.log");
      return std::nullopt;
    }
    return parse_ppm(run.out);
  }

  // Runs swaymsg with the given arguments against this session's sway; its output, or none.
  std::optional<std::string> swaymsg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"swaymsg", "-s", sway_socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_bounded(argv, child_env(), dir_ / "swaymsg.log", kWaitMs);
    if (!run.started || run.timed_out || run.exit_code != 0) {
      error_ = "swaymsg failed: " + run.out + wayland_detail::tail_of_file(dir_ / "swaymsg.log");
      return std::nullopt;
    }
    return run.out;
  }

  // True when the well-known name has an owner on the session bus (asked with a time limit).
  bool name_has_owner(const std::string& name) {
    GDBusConnection* bus = connect_bus();
    if (!bus) return false;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    bool owned = false;
    if (reply) {
      gboolean b = FALSE;
      g_variant_get(reply, "(b)", &b);
      owned = b;
      g_variant_unref(reply);
    }
    if (err) g_error_free(err);
    g_object_unref(bus);
    return owned;
  }

  // The version the portal's ScreenCast interface reports, or none when the portal does not offer it.
  std::optional<std::uint32_t> screencast_version() {
    GDBusConnection* bus = connect_bus();
    if (!bus) return std::nullopt;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
    std::optional<std::uint32_t> version;
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(reply);
    }
    if (err) {
      error_ = err->message;
      g_error_free(err);
    }
    g_object_unref(bus);
    return version;
  }

  // Points this process's environment at the session until it ends.
  void export_environment() {
    env_ = std::make_unique<ScopedEnv>();
    env_->set("WAYLAND_DISPLAY", wayland_display_);
    env_->set("XDG_RUNTIME_DIR", runtime_.string());
    env_->set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    env_->set("XDG_CURRENT_DESKTOP", "sway");
    env_->set("XDG_SESSION_TYPE", "wayland");
    env_->set("SWAYSOCK", sway_socket_);
    env_->unset("DISPLAY");
  }

  // The environment the session's programs run with (the test's own, pointed at the session).
  std::vector<std::string> child_env() const {
    static const char* const kDropped[] = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DBUS_SESSION_BUS_ADDRESS",
                                           "XDG_RUNTIME_DIR", "SWAYSOCK", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                                           "XDG_SESSION_DESKTOP", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                           "XDG_STATE_HOME", "XDG_CACHE_HOME", "PIPEWIRE_RUNTIME_DIR",
                                           "PIPEWIRE_REMOTE", "WLR_BACKENDS", "WLR_RENDERER", "I3SOCK"};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const char* d : kDropped) drop = drop || key == d;
      if (!drop) env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    env.push_back("XDG_CURRENT_DESKTOP=sway");
    env.push_back("XDG_SESSION_TYPE=wayland");
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
    env.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    if (!wayland_display_.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland_display_);
    if (!sway_socket_.empty()) env.push_back("SWAYSOCK=" + sway_socket_);
    return env;
  }

  // The process ids of the session's programs now running (for checks of the clean-up).
  std::vector<pid_t> child_pids() const {
    std::vector<pid_t> pids;
    for (const auto& c : children_) {
      if (c->pid() > 0) pids.push_back(c->pid());
    }
    return pids;
  }

  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& error() const { return error_; }
  const std::string& wayland_display() const { return wayland_display_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::string& sway_socket() const { return sway_socket_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  const std::filesystem::path& folder() const { return dir_; }
  const Options& options() const { return options_; }
  std::string output_name() const { return kOutputName; }

 private:
  SessionChild* spawn(const std::string& name, const std::vector<std::string>& argv, std::vector<std::string> env,
                      SessionChild::Options o = {}) {
    auto child = std::make_unique<SessionChild>();
    if (!child->start(name, argv, env, dir_ / (name + ".log"), o)) {
      error_ = child->error();
      return nullptr;
    }
    children_.push_back(std::move(child));
    return children_.back().get();
  }

  // Waits until ready() holds, the child ends or time runs out; error() says which part failed.
  template <typename Ready>
  bool wait_for(SessionChild* child, const std::string& what, Ready ready) {
    const auto deadline = wayland_detail::Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (wayland_detail::Clock::now() < deadline) {
      if (ready()) return true;
      if (child && !child->running()) {
        std::string how = "ended";
        if (auto st = child->exit_status()) {
          if (WIFEXITED(*st)) how = "exited with " + std::to_string(WEXITSTATUS(*st));
          else if (WIFSIGNALED(*st)) how = "was killed by signal " + std::to_string(WTERMSIG(*st));
        }
        error_ = child->name() + " " + how + " before " + what + ": " + child->log_tail();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready()) return true;
    error_ = "timed out waiting for " + what + (child ? ": " + child->log_tail() : std::string());
    return false;
  }

  bool start_bus() {
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>" << bus_address_ << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             // No activation: the session starts (and stops) every service itself.
                             "  <servicedir>" << (dir_ / "dbus-services").string() << "</servicedir>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    auto* bus = spawn("dbus", {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                      child_env());
    if (!bus) return false;
    const std::string path = (runtime_ / "bus").string();
    return wait_for(bus, "the session bus", [&] { return wayland_detail::socket_accepts(path); });
  }

  bool start_sway() {
    const auto config = dir_ / "sway.conf";
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", options_.scale);
    std::ofstream(config) << "output " << kOutputName << " mode " << options_.width << "x" << options_.height
                          << " position 0 0 scale " << scale << "\n"
                          << "default_border none\n"
                          << "default_floating_border none\n"
                          << "xwayland disable\n"
                          << "focus_follows_mouse no\n";
    auto env = child_env();
    env.push_back("WLR_BACKENDS=headless");
    env.push_back("WLR_RENDERER=pixman");
    env.push_back("WLR_LIBINPUT_NO_DEVICES=1");
    auto* sway = spawn("sway", {"sway", "-c", config.string(), "-d"}, env, {.own_user_namespace = true});
    if (!sway) {
      skip_reason_ = "sway cannot start: " + error_;
      return false;
    }
    if (!wait_for(sway, "the Wayland socket", [&] { return find_wayland_socket(); })) {
      skip_reason_ = "sway cannot start here: " + error_;
      return false;
    }
    if (!wait_for(sway, "the output " + std::string(kOutputName), [&] { return output_advertised(); })) {
      skip_reason_ = "sway started without an output: " + error_;
      return false;
    }
    if (!wait_for(sway, "sway's IPC socket", [&] { return find_sway_socket(sway->pid()); })) return false;
    return true;
  }

  bool start_portal() {
    auto* pw = spawn("pipewire", {"pipewire"}, child_env());
    if (!pw) return false;
    const std::string pw_socket = (runtime_ / "pipewire-0").string();
    if (!wait_for(pw, "PipeWire's socket", [&] { return wayland_detail::socket_accepts(pw_socket); })) return false;
    auto* wp = spawn("wireplumber", {"wireplumber"}, child_env());
    if (!wp) return false;
    // WirePlumber links streams to nodes: wait until it has joined PipeWire.
    if (!wait_for(wp, "WirePlumber", [&] {
          auto run = run_bounded({"pw-cli", "ls", "Client"}, child_env(), dir_ / "pw-cli.log", 3000);
          return run.exit_code == 0 && run.out.find("WirePlumber") != std::string::npos;
        }))
      return false;
    // The restore tokens of screen-cast sessions live in the permission store.
    auto* store = spawn("permission-store", {"/usr/libexec/xdg-permission-store", "--replace"}, child_env());
    if (!store) return false;
    if (!wait_for(store, "the permission store",
                  [&] { return name_has_owner("org.freedesktop.impl.portal.PermissionStore"); }))
      return false;
    const auto xdpw_config = dir_ / "xdpw.conf";
    std::ofstream(xdpw_config) << "[screencast]\n"
                               << "output_name=" << kOutputName << "\n"
                               << "chooser_type=none\n"
                               << "max_fps=60\n";
    auto xdpw_env = child_env();
#ifdef QUORVAN_TEST_XDPW_SHM_ONLY
    xdpw_env.push_back(std::string("LD_PRELOAD=") + QUORVAN_TEST_XDPW_SHM_ONLY);  // see xdpw_shm_only.c
#endif
    auto* xdpw = spawn("xdpw", {"/usr/libexec/xdg-desktop-portal-wlr", "-c", xdpw_config.string(), "-l", "INFO"},
                       xdpw_env);
    if (!xdpw) return false;
    if (!wait_for(xdpw, "the wlroots portal backend",
                  [&] { return name_has_owner("org.freedesktop.impl.portal.desktop.wlr"); }))
      return false;
    auto* portal = spawn("portal", {"/usr/libexec/xdg-desktop-portal", "--replace", "--verbose"}, child_env());
    if (!portal) return false;
    if (!wait_for(portal, "the portal", [&] { return name_has_owner("org.freedesktop.portal.Desktop"); }))
      return false;
    return true;
  }

  GDBusConnection* connect_bus() {
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) {
      error_ = err->message;
      g_error_free(err);
    }
    return bus;
  }

  bool find_wayland_socket() {
    DIR* d = opendir(runtime_.c_str());
    if (!d) return false;
    std::string found;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("wayland-", 0) == 0 && n.find('.') == std::string::npos) found = n;
    }
    closedir(d);
    if (found.empty() || !wayland_detail::socket_accepts((runtime_ / found).string())) return false;
    wayland_display_ = found;
    return true;
  }

  bool find_sway_socket(pid_t sway_pid) {
    DIR* d = opendir(runtime_.c_str());
    if (!d) return false;
    const std::string suffix = "." + std::to_string(sway_pid) + ".sock";
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("sway-ipc.", 0) == 0 && n.size() > suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        sway_socket_ = (runtime_ / n).string();
      }
    }
    closedir(d);
    return !sway_socket_.empty() && wayland_detail::socket_accepts(sway_socket_);
  }

  // Connects as a client and looks (with a time limit) for a wl_output among the globals.
  bool output_advertised() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (runtime_ / wayland_display_).string();
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return false;
    }
    wl_display* display = wl_display_connect_to_fd(fd);
    if (!display) {
      close(fd);
      return false;
    }
    struct State {
      bool output = false;
      bool done = false;
    } state;
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
          if (std::strcmp(interface, "wl_output") == 0) static_cast<State*>(data)->output = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    static const wl_callback_listener done_listener = {
        [](void* data, wl_callback*, std::uint32_t) { static_cast<State*>(data)->done = true; }};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &state);
    wl_callback* sync = wl_display_sync(display);
    wl_callback_add_listener(sync, &done_listener, &state);
    const auto deadline = wayland_detail::Clock::now() + std::chrono::milliseconds(3000);
    while (!state.done && wayland_detail::Clock::now() < deadline) {
      if (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) break;
        continue;
      }
      wl_display_flush(display);
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      if (poll(&p, 1, wayland_detail::remaining_ms(deadline)) <= 0) {
        wl_display_cancel_read(display);
        break;
      }
      if (wl_display_read_events(display) != 0) break;
      if (wl_display_dispatch_pending(display) < 0) break;
    }
    wl_callback_destroy(sync);  // also after its done: the proxy stays the client's to free
    wl_registry_destroy(registry);
    wl_display_disconnect(display);  // closes fd
    return state.output;
  }

  static std::optional<RgbImage> parse_ppm(const std::string& data) {
    // "P6\n<w> <h>\n<max>\n" then w*h*3 bytes.
    std::size_t pos = 0;
    auto token = [&]() -> std::string {
      while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      std::size_t start = pos;
      while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      return data.substr(start, pos - start);
    };
    if (token() != "P6") return std::nullopt;
    RgbImage img;
    try {
      img.width = std::stoi(token());
      img.height = std::stoi(token());
      if (std::stoi(token()) != 255) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    ++pos;  // the one whitespace byte after the maximum
    const std::size_t size = static_cast<std::size_t>(img.width) * img.height * 3;
    if (img.width <= 0 || img.height <= 0 || data.size() < pos + size) return std::nullopt;
    img.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + size));
    return img;
  }

  Options options_;
  std::filesystem::path dir_;
  std::filesystem::path runtime_;
  std::string bus_address_;
  std::string wayland_display_;
  std::string sway_socket_;
  std::string skip_reason_;
  std::string error_;
  std::vector<std::unique_ptr<SessionChild>> children_;
  std::unique_ptr<ScopedEnv> env_;
};

// A test whose SetUp starts a WaylandSession (skipping the test, with the reason, when sway cannot
// start) and whose TearDown stops it. Override session_options() for another output size or scale.
class WaylandSessionTest : public ::testing::Test {
 protected:
  virtual WaylandSession::Options session_options() const { return {}; }
  void SetUp() override {
    session_ = std::make_unique<WaylandSession>();
    if (!session_->start(session_options())) {
      if (!session_->skip_reason().empty()) GTEST_SKIP() << session_->skip_reason();
      FAIL() << "the Wayland session did not start: " << session_->error();
    }
  }
  void TearDown() override { session_.reset(); }
  WaylandSession& session() { return *session_; }

 private:
  std::unique_ptr<WaylandSession> session_;
};

}  // namespace quorvan::testing
