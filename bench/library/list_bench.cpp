// list_recent_projects and list_recoverable_projects over a projects folder of many takes (9 in 10
// finished, with a preview; the others interrupted, with a screen track of three segments), each
// against a plain Python scan of the same folder that reads and parses every manifest and stats its
// preview, in the same run: interleaved rounds, the median wall time of each, and their ratio. The
// goal: each listing at most 0.33x the scan. Exits 1 when a listing misses it or answers wrong.
//
//   library_list_bench [projects] [rounds]     defaults 10000 3
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/process_figures.hpp"
#include "base/json/record.hpp"
#include "commands/library.hpp"
#include "commands/process_util.hpp"
#include "types/models.hpp"

namespace {

namespace fs = std::filesystem;
namespace library = quorvan::commands::library;
namespace models = quorvan::models;

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// The projects: the manifest a new take gets, a preview for the finished ones, a track of three
// one-fragment segments for the interrupted ones.
void make_projects(const fs::path& projects, int n) {
  const std::string fragment("\0\0\0\x08moof\0\0\0\x10mdat01234567", 24);
  for (int i = 0; i < n; ++i) {
    const fs::path dir = projects / fmt::format("Recording {:05d}", i);
    fs::create_directories(dir / "media/screen/segments");
    models::ProjectManifest m = models::ProjectManifest::create();
    m.created_at = m.modified_at = fmt::format("2026-12-{:02d}T10:{:02d}:{:02d}Z", 1 + i % 28, i / 60 % 60, i % 60);
    const bool finished = i % 10 != 0;
    if (finished) {
      m.media.screen_preview = "media/screen/preview.mp4";
      m.recording.duration_seconds = 12.5;
      spit(dir / "media/screen/preview.mp4", "preview");
    } else {
      spit(dir / "media/screen/segments/init.mp4", "init");
      for (int s = 0; s < 3; ++s) spit(dir / fmt::format("media/screen/segments/seg_{}.m4s", s), fragment);
    }
    spit(dir / "project.json", quorvan::json::to_pretty(m));
  }
}

constexpr const char* kScan = R"(import json, os, sys, time
root = sys.argv[1]
t = time.perf_counter()
kept = 0
for e in os.scandir(root):
    if not e.is_dir():
        continue
    try:
        with open(os.path.join(e.path, "project.json"), "rb") as f:
            m = json.loads(f.read())
    except (OSError, ValueError):
        continue
    p = (m.get("media") or {}).get("screenPreview")
    if p:
        try:
            os.stat(os.path.join(e.path, p))
            kept += 1
        except OSError:
            pass
print(time.perf_counter() - t, kept)
)";

// Seconds of the Python scan's loop (its start-up left out).
double python_scan(const fs::path& script, const fs::path& projects) {
  auto r = quorvan::commands::process_util::run_with_timeout("python3", {script.string(), projects.string()}, 300);
  if (!r || r->out.empty()) {
    std::fprintf(stderr, "the Python scan failed\n");
    std::exit(2);
  }
  return std::strtod(r->out.c_str(), nullptr);
}

template <typename F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char templ[] = "/tmp/quorvan-list-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 2;
  const fs::path root = templ;
  const fs::path home = root / "home";
  const fs::path projects = home / "Videos/Quorvan";
  fs::create_directories(projects);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_VIDEOS_DIR");
  std::printf("making %d projects in %s\n", n, projects.c_str());
  make_projects(projects, n);
  spit(root / "scan.py", kScan);

  const quorvan::bench::ProcessFigures figures;
  std::vector<double> scan, recent, recoverable;
  std::size_t recent_count = 0, recoverable_count = 0;
  for (int r = 0; r < rounds; ++r) {
    scan.push_back(python_scan(root / "scan.py", projects));
    recent.push_back(timed([&] { recent_count = library::list_recent_projects().size(); }));
    recoverable.push_back(timed([&] { recoverable_count = library::list_recoverable_projects().size(); }));
    std::printf("round %d: scan %.3f s, list_recent_projects %.3f s, list_recoverable_projects %.3f s\n", r + 1,
                scan.back(), recent.back(), recoverable.back());
  }
  const double s = median(scan), a = median(recent), b = median(recoverable);
  std::printf(
      "median of %d rounds: Python scan %.3f s; list_recent_projects %.3f s (%.2fx); "
      "list_recoverable_projects %.3f s (%.2fx); goal <= 0.33x\n",
      rounds, s, a, a / s, b, b / s);
  figures.print();
  const std::size_t finished = static_cast<std::size_t>(n - (n + 9) / 10);
  const bool right = recent_count == finished && recoverable_count == static_cast<std::size_t>(n) - finished;
  if (!right) std::printf("wrong answers: %zu recent, %zu recoverable\n", recent_count, recoverable_count);
  std::error_code ec;
  fs::remove_all(root, ec);
  return right && a <= 0.33 * s && b <= 0.33 * s ? 0 : 1;
}
