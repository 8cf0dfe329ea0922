#pragma once
// Runs the quorvan program for a test: its own X server (when Xvfb is there, else the display the test
// runs on), its own session bus, a temporary home and runtime folder, and the program's test control
// channel to look at its windows and tray and to run scripts in its pages. Everything started is
// ended by its process id, every wait has a time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "base/json/value.hpp"

extern char** environ;

namespace quorvan::testing {

namespace fs = std::filesystem;

// A fresh folder of the running test's own, with a home and a runtime folder only we may enter.
inline fs::path make_test_folder(const std::string& prefix) {
  fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}
using Clock = std::chrono::steady_clock;

inline bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Starts argv with the environment `env`; stdout to fd `out` (or the log file), its own process group.
inline pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const fs::path& log, int out_fd = -1, bool new_group = true) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Waits for the process at most `limit`; its exit status, or none when it is still running.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

inline void end_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::seconds(3))) {
    kill(-pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(5));
  }
  kill(-pid, SIGKILL);  // helpers of the program (web processes) that outlived it
}

// What the gui tests' page scripts start with: the page's own client module.
inline constexpr const char* kClient = "const c = await import('app://localhost/src/client.js');\n";

// A text as a script's string literal.
inline std::string js_string(const std::string& s) { return json::write_compact(json::Value(s)); }

// A file's bytes (empty when it cannot be read).
inline std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The environment of a helper program a test runs (ffmpeg, xdotool): the path, and a display if any.
inline std::map<std::string, std::string> tool_env(const std::string& display) {
  return {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"DISPLAY", display}};
}

// Runs a helper program to its end (bounded; it is ended when it runs over); its exit status.
inline std::optional<int> run_tool(const std::vector<std::string>& argv, const fs::path& log,
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  const pid_t pid = spawn(argv, tool_env(""), log);
  auto rc = wait_exit(pid, limit);
  if (!rc) end_group(pid);
  return rc;
}

// Whether a compositing manager has taken the display's screen: it owns the _NET_WM_CM_S0 selection.
inline bool compositor_owns_screen(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(c)) {
    static constexpr char kName[] = "_NET_WM_CM_S0";
    if (auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr)) {
      if (auto* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a->atom), nullptr)) {
        owned = o->owner != XCB_NONE;
        free(o);
      }
      free(a);
    }
  }
  xcb_disconnect(c);
  return owned;
}

// Whether the whole screen can be grabbed (ImageMagick's import is there).
inline bool can_grab_screen() { return fs::exists("/usr/bin/import"); }

// The whole X screen as a PNG, as the server holds it: ImageMagick's import reads the root window in
// one piece. (Not xwd: when the windows have colormaps of their own, as every GTK window has on a
// server that offers GL visuals, xwd puts the picture together window by window and leaves a window
// that lies wholly inside another one, a dialog over the editor, black.) 0 when it ran, else its exit
// status; none when it did not end in time (it is killed).
inline std::optional<int> grab_root_png(const std::string& display, const fs::path& png, const fs::path& log,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env{{"PATH", path ? path : "/usr/bin:/bin"}, {"DISPLAY", display}};
  const pid_t pid = spawn({"/usr/bin/import", "-silent", "-window", "root", png.string()}, env, log);
  if (pid < 0) return -1;
  std::optional<int> status = wait_exit(pid, limit);
  if (!status) end_group(pid);
  return status;
}

// Reads the first line a child writes to the pipe, within the limit.
inline std::optional<std::string> first_line(int fd, std::chrono::milliseconds limit) {
  std::string buf;
  auto deadline = Clock::now() + limit;
  char c[256];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, c, sizeof c);
    if (n <= 0) break;
    buf.append(c, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
  }
  return std::nullopt;
}

// A private X server and session bus.
class Desktop {
 public:
  // Empty when it could not be had (the caller skips).
  std::string start(const fs::path& dir) {
    log_ = dir / "services.log";
    if (program_on_path("Xvfb")) {
      // Xvfb tells its display number on fd 3.
      int p[2];
      if (pipe(p) != 0) return "no pipe";
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&fa, p[1], 3);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
      const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "+extension", "RANDR", nullptr};
      pid_t pid = -1;
      int rc = posix_spawnp(&pid, "Xvfb", &fa, &attr, const_cast<char**>(argv), environ);
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      close(p[1]);
      if (rc == 0) {
        xvfb_ = pid;
        auto n = first_line(p[0], std::chrono::seconds(20));
        if (n) display_ = ":" + *n;
      }
      close(p[0]);
    }
    if (display_.empty()) {
      if (const char* d = std::getenv("DISPLAY"); d && *d) display_ = d;
      else return "no X server (neither Xvfb nor DISPLAY)";
    }
    if (!program_on_path("dbus-daemon")) {
      if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS"); b && *b) bus_ = b;
      else return "no session bus";
      return "";
    }
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                     {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, log_, p[1], true);
    close(p[1]);
    auto addr = first_line(p[0], std::chrono::seconds(20));
    close(p[0]);
    if (!addr) return "the session bus did not start";
    bus_ = *addr;
    return "";
  }
  ~Desktop() {
    end_group(bus_pid_);
    end_group(xvfb_);
  }
  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }

 private:
  fs::path log_;
  pid_t xvfb_ = -1, bus_pid_ = -1;
  std::string display_, bus_;
};

// One running quorvan.
class Program {
 public:
  Program(const Desktop& desktop, fs::path home, fs::path runtime, fs::path control, fs::path log,
          std::map<std::string, std::string> extra = {})
      : control_(std::move(control)) {
    std::map<std::string, std::string> env = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"DISPLAY", desktop.display()},
        {"DBUS_SESSION_BUS_ADDRESS", desktop.bus()},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
    };
    if (!control_.empty()) env["QUORVAN_TEST_CONTROL"] = control_.string();
    for (auto& [k, v] : extra) env[k] = v;
    pid_ = spawn({std::string(QUORVAN_BINARY_DIR) + "/quorvan"}, env, log);
    group_ = pid_;
  }
  ~Program() { stop(); }
  void stop() {
    end_group(pid_);
    pid_ = -1;
    // A program started again by the first (a restart) lives on in the first one's group.
    if (group_ > 0) kill(-group_, SIGKILL);
    group_ = -1;
  }
  void crash() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(5));
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    auto r = wait_exit(pid_, limit);
    if (r) pid_ = -1;
    return r;
  }

  // One request on the control channel; the reply's value, or the error text.
  std::optional<json::Value> request(const json::Value& req, std::string* error = nullptr,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    int fd = -1;
    while (Clock::now() < deadline) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, control_.c_str(), sizeof(a.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) {
      if (error) *error = "no control channel";
      return std::nullopt;
    }
    std::string line = json::write_compact(req) + "\n";
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string buf;
    char c[65536];
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, c, sizeof c, 0);
      if (n <= 0) break;
      buf.append(c, static_cast<std::size_t>(n));
      if (buf.find('\n') != std::string::npos) break;
    }
    close(fd);
    auto v = json::parse(buf.substr(0, buf.find('\n')));
    if (!v || !v->is_object()) {
      if (error) *error = "no reply";
      return std::nullopt;
    }
    if (const auto* e = v->find("error")) {
      if (error) *error = e->is_string() ? e->as_string() : "error";
      return std::nullopt;
    }
    const auto* value = v->find("value");
    return value ? *value : json::Value();
  }

  std::optional<json::Value> state() {
    json::Object o;
    o["op"] = json::Value("state");
    return request(json::Value(std::move(o)));
  }

  // Runs an async function body in the page of `label`; its JSON result.
  std::optional<json::Value> eval(const std::string& label, const std::string& js, std::string* error = nullptr,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    json::Object o;
    o["op"] = json::Value("eval");
    o["label"] = json::Value(label);
    o["js"] = json::Value(js);
    return request(json::Value(std::move(o)), error, limit);
  }

  std::optional<json::Value> op(const std::string& name, std::map<std::string, json::Value> args = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    json::Object o;
    o["op"] = json::Value(name);
    for (auto& [k, v] : args) o[k] = v;
    return request(json::Value(std::move(o)), nullptr, limit);
  }

  // Polls until pred(state) holds, at most `limit`.
  bool wait_state(const std::function<bool(const json::Value&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto s = state(); s && pred(*s)) return true;
      if (pid_ > 0 && wait_exit(pid_, std::chrono::milliseconds(0))) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_state([](const json::Value& s) { return s.find("ready") && s.find("ready")->as_bool(); }, limit);
  }
  // Polls a page until the script answers true.
  bool wait_page(const std::string& label, const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto v = eval(label, js); v && v->is_bool() && v->as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  fs::path control_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

inline const json::Value* window_of(const json::Value& state, const std::string& label) {
  const auto* ws = state.find("windows");
  if (!ws || !ws->is_array()) return nullptr;
  for (const auto& w : ws->as_array())
    if (w.find("label") && w.find("label")->as_string() == label) return &w;
  return nullptr;
}

inline std::vector<std::string> journal_of(const json::Value& state) {
  std::vector<std::string> out;
  if (const auto* j = state.find("journal"); j && j->is_array())
    for (const auto& l : j->as_array()) out.push_back(l.as_string());
  return out;
}

}  // namespace quorvan::testing
