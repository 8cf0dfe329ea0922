// The whole export per renderer backend against the bare transcode: a 10 s 1920×1080 60 fps test picture
// exported to MP4 at 10 Mb/s with the exporter's x264 preset, once per renderer backend, against ffmpeg decoding
// and re-encoding the same file with the same encoder settings (the baseline), in the same run. The
// processors are those of the affinity mask: run under `taskset -c 0-3` for 4 cores. Per stage, the
// busy time each thread spent, so the stage that holds an export back is visible.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/process_util.hpp"
#include "native-media/export/exporter.hpp"
#include "native-media/renderer/cpu_backend.hpp"
#include "native-media/renderer/cpu_threads.hpp"
#include "native-media/renderer/gl_backend.hpp"
#include "platform/gpu/gpu.hpp"

namespace fs = std::filesystem;
namespace vex = quorvan::native_media::export_;
namespace mr = quorvan::native_media::renderer;
namespace pu = quorvan::commands::process_util;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 60;
constexpr double kSeconds = 10;
const char* kPreset = "superfast";  // the exporter's default

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool ffmpeg(const std::vector<std::string>& args) {
  auto r = pu::run_with_timeout("ffmpeg", args, 600);
  if (!r || !r->success) {
    std::printf("ffmpeg failed: %s\n", r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  setenv("EGL_PLATFORM", "surfaceless", 0);
  const fs::path dir = fs::temp_directory_path() / ("quorvan-export-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "screen.mp4";
  std::string gl_name;
  {
    auto ctx = quorvan::platform::gpu::GpuContext::create();
    gl_name = ctx ? (*ctx)->renderer_name() : "none: " + ctx.error();
  }
  std::printf("export_bench: %u processors, GL on %s; %gs of %dx%d at %d fps, 10 Mb/s, x264 %s\n",
              mr::mr_usable_cpus(), gl_name.c_str(), kSeconds, kW, kH, kFps, kPreset);

  // A moving, detailed picture, stored the way a recording is: H.264, one key frame every 2 s.
  if (!ffmpeg({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=s=1920x1080:r=60:d=" + std::to_string(int(kSeconds)), "-c:v", "libx264", "-preset", "veryfast",
               "-g", "120", "-pix_fmt", "yuv420p", source.string()}))
    return 1;

  auto start = std::chrono::steady_clock::now();
  if (!ffmpeg({"-nostdin", "-v", "error", "-y", "-i", source.string(), "-an", "-c:v", "libx264", "-preset", kPreset,
               "-b:v", "10M", "-pix_fmt", "yuv420p", (dir / "bare.mp4").string()}))
    return 1;
  const double bare = seconds_since(start);
  std::printf("\n%-22s %8s %7s %9s | %s\n", "run", "wall s", "vs bare", "realtime", "busy ms per frame: decode (YUV to RGBA), render, RGBA to YUV, encode");
  std::printf("%-22s %8.2f %6.2fx %8.2fx |\n", "bare ffmpeg transcode", bare, 1.0, kSeconds / bare);

  struct Run {
    const char* name;
    vex::RendererFactory make;
  };
  const Run runs[] = {
      {"export, GL backend",
       [](const mr::MrRendererSettings& s, const std::optional<fs::path>& d, const mr::MrCursorConfigs& c) {
         return mr::create_gl_renderer(s, d, c);
       }},
      {"export, CPU backend",
       [](const mr::MrRendererSettings& s, const std::optional<fs::path>& d, const mr::MrCursorConfigs& c) {
         return mr::create_cpu_renderer(s, d, c);
       }},
  };
  for (const Run& run : runs) {
    vex::VexExportConfig c;
    c.screen_path = source.string();
    c.output_path = (dir / "export.mp4").string();
    c.output_width = kW;
    c.output_height = kH;
    c.fps = kFps;
    c.bitrate = 10'000'000;
    c.preset = kPreset;
    // A typical edit: padded, rounded, with a shadow on a gradient.
    c.background_type = "gradient";
    c.background_value = "linear-gradient(135deg, #1e3c72, #2a5298)";
    c.padding = 0.06f;
    c.corner_radius = 14;
    c.shadow_intensity = 0.5f;
    c.shadow_blur = 24;
    c.cursor_dir = (fs::path(QUORVAN_SOURCE_DIR) / "resources" / "cursors").string();
    c.create_renderer = run.make;
    vex::VexExportResult r;
    start = std::chrono::steady_clock::now();
    const int rc = vex::vex_export(c, {}, r);
    const double wall = seconds_since(start);
    if (rc != 0) {
      std::printf("%-22s failed: %s\n", run.name, r.error.c_str());
      continue;
    }
    const double n = double(std::max<std::int64_t>(r.total_frames, 1));
    std::printf("%-22s %8.2f %6.2fx %8.2fx | %.2f (%.2f), %.2f, %.2f, %.2f\n", run.name, wall, wall / bare,
                kSeconds / wall, r.stages.decode_ms / n, r.stages.decode_convert_ms / n, r.stages.render_ms / n,
                r.stages.encode_convert_ms / n, r.stages.encode_ms / n);
  }
  std::printf("\nvs bare: wall time against the bare transcode; realtime: seconds of video per second of wall time\n");
  fs::remove_all(dir);
  return 0;
}
