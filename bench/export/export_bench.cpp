// The export of a 10 s 1920×1080 60 fps screen recording (cursor samples, two zoom keyframes, a webcam
// and a microphone track) to 1080p60 at 10 Mb/s, against ffmpeg transcoding the same screen preview
// with the same x264 preset and bit rate, in the same run. Prints wall time, CPU time, frames per
// second and the ratio to the bare transcode; a second line exports with a renderer that only copies
// the screen picture, which shows what decoding, converting and encoding cost around the renderer.
//
//   build/bench/export/export_bench [work dir]         (taskset -c 0-3 ... for four cores)
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/process_util.hpp"
#include "native-media/export/exporter.hpp"
#include "native-media/export/video_io.hpp"
#include "bench/export/busy_take.hpp"

namespace vex = quorvan::native_media::export_;
namespace mr = quorvan::native_media::renderer;
namespace pu = quorvan::commands::process_util;
namespace fs = std::filesystem;
namespace take_ = quorvan::bench::export_;

namespace {

constexpr int kFps = take_::kTakeFps;
constexpr double kSeconds = 10;

struct Cost {
  double wall = 0, cpu = 0;
};

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool ffmpeg(const std::vector<std::string>& args) {
  auto r = pu::run_with_timeout("ffmpeg", args, 1200);
  if (!r || !r->success) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

class CopyRenderer final : public mr::MrRenderer {
 public:
  explicit CopyRenderer(mr::MrRendererSettings s) : MrRenderer(std::move(s)) {}
  mr::MrBackend backend() const override { return mr::MrBackend::Gl; }
  std::pair<float, float> content_size(std::uint32_t w, std::uint32_t h) const override { return {float(w), float(h)}; }
  mr::MrVideoLayout recording_layout(std::uint32_t w, std::uint32_t h, const mr::VexZoomState* zoom) const override {
    return video_layout(w, h, zoom);
  }
  bool render_frame(const mr::MrFrameInputs& in, const mr::MrOutputFrame& out) override {
    const mr::MrFrame& screen = in.screen;
    const std::uint32_t h = std::min(out.height, screen.height);
    const std::size_t n = std::min<std::size_t>(out.width, screen.width) * 4;
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.row(y), screen.row(y), n);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvan-export-bench";
  fs::create_directories(work);
  const fs::path screen = work / "screen.mp4", webcam = work / "webcam.mp4", mic = work / "mic.m4a";
  std::printf("Preparing inputs in %s ...\n", work.c_str());
  if (!fs::exists(screen) && !ffmpeg(take_::screen_take_args(kSeconds, screen.string(), true))) return 1;
  if (!fs::exists(webcam) && !ffmpeg(take_::webcam_take_args(kSeconds, webcam.string()))) return 1;
  if (!fs::exists(mic) && !ffmpeg({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    fmt::format("sine=frequency=440:duration={}", kSeconds), "-c:a", "aac",
                                    mic.string()}))
    return 1;

  const std::string preset = vex::kDefaultPreset;
  // The cores this process may run on (taskset narrows them).
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                 : static_cast<int>(std::thread::hardware_concurrency());

  // Baseline: the bare transcode.
  const fs::path bare = work / "bare.mp4";
  Cost base;
  {
    double c0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    if (!ffmpeg({"-nostdin", "-v", "error", "-y", "-i", screen.string(), "-c:v", "libx264", "-preset", preset, "-b:v",
                 "10M", bare.string()}))
      return 1;
    base.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    base.cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  }

  auto run_export = [&](const char* name, bool copy_renderer) -> int {
    vex::VexExportConfig c;
    c.screen_path = screen.string();
    c.webcam_path = webcam.string();
    c.audio_path = mic.string();
    c.output_path = (work / fmt::format("export-{}.mp4", name)).string();
    c.output_width = 1920;
    c.output_height = 1080;
    c.fps = kFps;
    c.bitrate = 10'000'000;
    take_::apply_busy_edit(c, kSeconds);
    c.preset = preset;
    c.run_ffmpeg = [](const std::vector<std::string>& args, std::uint64_t limit) {
      vex::ChildRun out;
      auto r = pu::run_with_timeout("ffmpeg", args, limit);
      out.started = r.has_value();
      out.success = r && r->success;
      return out;
    };
    if (copy_renderer) {
      c.create_renderer = [](const mr::MrRendererSettings& s, auto&, auto&) { return std::make_unique<CopyRenderer>(s); };
    }
    double c0 = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    vex::VexExportResult r;
    int code = vex::vex_export(c, {}, r);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - c0;
    if (code != 0) {
      std::printf("%-22s failed: %s\n", name, r.error.c_str());
      return 1;
    }
    std::printf("%-22s wall %6.2f s  cpu %7.2f s  %6.1f fps  %5.2fx the bare transcode's wall time  (%lld frames, "
                "%.2f ms/frame on the export thread)\n",
                name, wall, cpu, static_cast<double>(r.total_frames) / wall, wall / base.wall,
                static_cast<long long>(r.total_frames), r.avg_frame_time_ms);
    return 0;
  };

  std::printf("cores %d, preset %s, 1920x1080 @ %d fps, %.0f s, 10 Mb/s\n", cores, preset.c_str(), kFps, kSeconds);
  std::printf("%-22s wall %6.2f s  cpu %7.2f s  %6.1f fps\n", "bare ffmpeg transcode", base.wall, base.cpu,
              kFps * kSeconds / base.wall);
  int failed = run_export("copy-renderer", true);
  failed += run_export("renderer", false);
  return failed ? 1 : 0;
}
