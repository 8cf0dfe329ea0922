#include "support/media.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace quorvan::testing {

ProcessResult run_process(const std::vector<std::string>& argv, double limit_seconds, const std::string& stdin_path) {
  ProcessResult r;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
  bool killed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("quorvan-capture-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  if (std::getenv("QUORVAN_KEEP_TEST_DIRS")) return;  // for looking at a failing test's files
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::filesystem::path> segment_files(const std::filesystem::path& dir) {
  std::vector<std::pair<long, std::filesystem::path>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("seg_", 0) == 0 && n.size() > 8 && n.substr(n.size() - 4) == ".m4s") {
      found.emplace_back(std::strtol(n.c_str() + 4, nullptr, 10), e.path());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string join_and_remux(const std::filesystem::path& dir, const std::filesystem::path& joined,
                           const std::filesystem::path& remuxed) {
  std::ofstream out(joined, std::ios::binary);
  if (!std::filesystem::exists(dir / "init.mp4")) return "no init.mp4";
  out << read_text(dir / "init.mp4");
  auto segs = segment_files(dir);
  if (segs.empty()) return "no segments";
  for (const auto& s : segs) out << read_text(s);
  out.close();
  auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", joined.string(), "-c", "copy",
                        remuxed.string()},
                       120);
  if (r.exit_code != 0) return "ffmpeg remux failed: " + r.err;
  return {};
}

namespace {
std::string value_of(const std::string& text, const std::string& key) {
  auto pos = text.find("\n" + key + "=");
  if (pos == std::string::npos) {
    if (text.rfind(key + "=", 0) == 0) pos = 0;
    else return {};
  } else {
    pos += 1;
  }
  auto start = pos + key.size() + 1;
  auto end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
double to_double(const std::string& s, double fallback) {
  if (s.empty() || s == "N/A") return fallback;
  return std::strtod(s.c_str(), nullptr);
}
}  // namespace

std::optional<StreamFacts> probe_first_stream(const std::filesystem::path& file) {
  auto r = run_process({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "0", "-show_entries",
                        "stream=codec_name,nb_read_packets,duration,start_time,width,height,sample_rate,channels",
                        "-of", "default=noprint_wrappers=1", file.string()},
                       60);
  if (r.exit_code != 0) return std::nullopt;
  StreamFacts f;
  f.codec = value_of(r.out, "codec_name");
  f.frames = static_cast<long long>(to_double(value_of(r.out, "nb_read_packets"), -1));
  f.duration = to_double(value_of(r.out, "duration"), -1);
  f.start_time = to_double(value_of(r.out, "start_time"), 0);
  f.width = static_cast<int>(to_double(value_of(r.out, "width"), 0));
  f.height = static_cast<int>(to_double(value_of(r.out, "height"), 0));
  f.sample_rate = static_cast<int>(to_double(value_of(r.out, "sample_rate"), 0));
  f.channels = static_cast<int>(to_double(value_of(r.out, "channels"), 0));
  return f;
}

std::vector<double> packet_times(const std::filesystem::path& file) {
  auto r = run_process({"ffprobe", "-v", "error", "-select_streams", "0", "-show_entries", "packet=pts_time", "-of",
                        "csv=p=0", file.string()},
                       60);
  std::vector<double> times;
  if (r.exit_code != 0) return times;
  std::stringstream ss(r.out);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty() && line != "N/A") times.push_back(std::strtod(line.c_str(), nullptr));
  }
  return times;
}

std::vector<float> decode_audio(const std::filesystem::path& file, int rate) {
  auto raw = file.string() + ".f32";
  auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-ac", "1", "-ar",
                        std::to_string(rate), "-f", "f32le", raw},
                       120);
  std::vector<float> samples;
  if (r.exit_code != 0) return samples;
  std::string bytes = read_text(raw);
  samples.resize(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  std::filesystem::remove(raw);
  return samples;
}

}  // namespace quorvan::testing
