// How long a take takes to stop when the process is asked to end (SIGTERM, as at a logout), against
// the same take stopped with its stop command: quorvan-invoke records the display of a private Xvfb
// (and the "test_sine" microphone when the sound server offers it) for a few seconds, then either runs
// `stop_multi_track_recording` or gets SIGTERM. The goal: every take stopped at SIGTERM ends in order
// (exit 0, the take finished) within the 2 s a logout gives it.
//
//   end_bench [ROUNDS] [SECONDS]     (5 rounds of 4 s takes by default)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/end_signals.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::size_t lines_in(const fs::path& p) {
  const std::string t = read_text(p);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

// Starts argv with stdin from `in` (or /dev/null), stdout to `out`, stderr to `err`, in the
// environment `env` over ours.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& in,
            const fs::path& out, const fs::path& err, int extra_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      return v.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
    if (!replaced) all.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> a;
  for (auto& x : args) a.push_back(x.data());
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status (128 + n: killed by signal n), or none after `limit` (the process is killed).
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Bench {
  fs::path work, invoke;
  std::vector<std::string> env;
  std::string start_line;

  // One take of `seconds`, stopped by its stop command: the stop's seconds (from the end of the sleep
  // to its answer), or none.
  std::optional<double> stopped_by_command(int round, int seconds) {
    const fs::path dir = work / ("command-" + std::to_string(round));
    fs::create_directories(dir / "home");
    const fs::path in = dir / "in.txt", out = dir / "out.txt";
    std::ofstream(in) << start_line << "sleep " << seconds << "\nstop_multi_track_recording\n";
    std::vector<std::string> e = env;
    e.push_back("HOME=" + (dir / "home").string());
    const pid_t pid = start({invoke.string()}, e, in, out, dir / "err.txt");
    if (pid < 0 || !wait_until([&] { return lines_in(out) >= 1; }, 30s)) return std::nullopt;
    const auto started = Clock::now();
    if (!wait_until([&] { return lines_in(out) >= 2; }, 60s)) return std::nullopt;
    const double s = std::chrono::duration<double>(Clock::now() - started).count() - seconds;
    if (wait_for(pid, 30s) != 0 || read_text(out).find("\nok {") == std::string::npos) return std::nullopt;
    return s;
  }

  // One take of `seconds`, ended by SIGTERM: the seconds from the signal to the process's end and
  // whether it ended in order.
  std::pair<double, bool> stopped_by_signal(int round, int seconds) {
    const fs::path dir = work / ("signal-" + std::to_string(round));
    fs::create_directories(dir / "home");
    const fs::path in = dir / "in.txt", out = dir / "out.txt";
    std::ofstream(in) << start_line << "sleep 60\n";
    std::vector<std::string> e = env;
    e.push_back("HOME=" + (dir / "home").string());
    const pid_t pid = start({invoke.string()}, e, in, out, dir / "err.txt");
    if (pid < 0 || !wait_until([&] { return lines_in(out) >= 1; }, 30s)) return {0, false};
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto signalled = Clock::now();
    ::kill(pid, SIGTERM);
    const auto status = wait_for(pid, 30s);
    const double s = std::chrono::duration<double>(Clock::now() - signalled).count();
    return {s,
            status == 0 && read_text(dir / "err.txt").find("Stopped for the end of the process") != std::string::npos};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  Bench b;
  b.invoke = QUORVAN_INVOKE;
  b.work = fs::temp_directory_path() / ("quorvan-end-bench-" + std::to_string(::getpid()));
  fs::create_directories(b.work / "run");
  fs::permissions(b.work / "run", fs::perms::owner_all, fs::perm_options::replace);

  // A private X server; Xvfb says its display number on fd 3.
  int p[2];
  if (::pipe(p) != 0) return 2;
  const pid_t xvfb = start({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {}, {},
                           "/dev/null", b.work / "xvfb.log", p[1]);
  ::close(p[1]);
  std::string number;
  char c = 0;
  while (::read(p[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(p[0]);
  if (xvfb < 0 || number.empty()) {
    std::fprintf(stderr, "end_bench: Xvfb did not start\n");
    return 2;
  }
  b.env = {"DISPLAY=:" + number, "XDG_RUNTIME_DIR=" + (b.work / "run").string(), "QUORVAN_LOG=info"};

  // The display's id and the microphone, as the bar would find them.
  const fs::path probe = b.work / "probe.txt";
  std::vector<std::string> e = b.env;
  e.push_back("HOME=" + b.work.string());
  auto ask = [&](const std::string& command) {
    const pid_t pid = start({b.invoke.string(), command}, e, {}, probe, b.work / "probe.err");
    return pid > 0 && wait_for(pid, 30s) == 0 ? read_text(probe) : std::string();
  };
  const std::string displays = ask("get_screen_displays");
  const auto id_at = displays.find("\"screen:");
  if (id_at == std::string::npos) {
    std::fprintf(stderr, "end_bench: no display: %s\n", displays.c_str());
    ::kill(xvfb, SIGTERM);
    wait_for(xvfb, 5s);
    return 2;
  }
  const std::string source = displays.substr(id_at + 1, displays.find('"', id_at + 1) - id_at - 1);
  const bool mic = ask("get_microphones").find("\"test_sine\"") != std::string::npos;
  b.start_line = "start_multi_track_recording {\"sourceId\":\"" + source +
                 "\",\"webcamEnabled\":false,\"micEnabled\":" +
                 (mic ? "true,\"micDeviceId\":\"test_sine\"" : std::string("false")) + "}\n";

  std::vector<double> by_command, by_signal;
  int in_order = 0, within = 0;
  for (int r = 0; r < rounds; ++r) {
    if (auto s = b.stopped_by_command(r, seconds)) by_command.push_back(*s);
    const auto [s, ordered] = b.stopped_by_signal(r, seconds);
    by_signal.push_back(s);
    in_order += ordered;
    within += ordered && s <= std::chrono::duration<double>(quorvan::platform::system::kOrderlyEndBound).count();
    std::printf("round %d: the stop command %.3f s, SIGTERM to the end %.3f s (%s)\n", r + 1,
                by_command.empty() ? 0.0 : by_command.back(), s, ordered ? "in order" : "cut short");
  }
  ::kill(xvfb, SIGTERM);
  wait_for(xvfb, 5s);
  std::error_code ec;
  fs::remove_all(b.work, ec);

  const double bound = std::chrono::duration<double>(quorvan::platform::system::kOrderlyEndBound).count();
  const double cmd = median(by_command), sig = median(by_signal);
  std::printf(
      "takes of %d s, %s microphone: the stop command %.3f s (median), SIGTERM to the process's end %.3f s "
      "(median, max %.3f s), %.2fx; %d of %d in order within %.1f s\n",
      seconds, mic ? "with the" : "without a", cmd, sig,
      by_signal.empty() ? 0.0 : *std::max_element(by_signal.begin(), by_signal.end()), cmd > 0 ? sig / cmd : 0.0,
      within, rounds, bound);
  return within == rounds ? 0 : 1;
}
