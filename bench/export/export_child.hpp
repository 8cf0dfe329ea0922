#pragma once
// The export benchmarks' child side: one export of a recorded take through the export command
// (`export_project`), 1080p60 at 10 Mb/s (a GIF at its own size and rate), with the renderer the
// benchmark names. Run as `<bench> --export-once PROJECT OUTPUT [auto|gl|cpu|copy]`; the exporter's
// log goes to standard error at info level for the export module, so that its "Stage busy time" line
// can be read there.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/export/measure.hpp"
#include "bench/export/recorded_take.hpp"

#include "commands/export.hpp"
#include "native-media/renderer/cpu_backend.hpp"
#include "native-media/renderer/gl_backend.hpp"
#include "native-media/export/video_io.hpp"
#include "native-media/renderer/renderer.hpp"

namespace quorvan::bench::export_ {

inline constexpr long long kBitrate = 10'000'000;

// A renderer that only copies the screen picture into the output's corner: what decoding,
// converting and encoding cost around the renderer.
class CopyRenderer final : public native_media::renderer::MrRenderer {
 public:
  explicit CopyRenderer(native_media::renderer::MrRendererSettings s) : MrRenderer(std::move(s)) {}
  native_media::renderer::MrBackend backend() const override { return native_media::renderer::MrBackend::Cpu; }
  std::pair<float, float> content_size(std::uint32_t w, std::uint32_t h) const override { return {float(w), float(h)}; }
  bool render_frame(const native_media::renderer::MrFrameInputs& in,
                    const native_media::renderer::MrOutputFrame& out) override {
    const auto& screen = in.screen;
    const std::uint32_t h = std::min(out.height, screen.height);
    const std::size_t n = std::size_t(std::min(out.width, screen.width)) * 4;
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.row(y), screen.row(y), n);
    return true;
  }
};

// The child: answers its exit status.
inline int export_once(const std::filesystem::path& project, const std::string& output, const std::string& renderer) {
  namespace ex = commands::export_;
  namespace mr = native_media::renderer;
  ex::ProjectExportOptions options;
  options.resolution = "1080p";
  options.fps = 60;
  options.bitrate = static_cast<std::uint64_t>(kBitrate);
  ex::ExportHooks hooks;
  if (renderer == "gl") {
    hooks.create_renderer = [](const mr::MrRendererSettings& s, const auto& d, const auto& c) {
      return mr::create_gl_renderer(s, d, c);
    };
  } else if (renderer == "cpu") {
    hooks.create_renderer = [](const mr::MrRendererSettings& s, const auto& d, const auto& c) {
      return mr::create_cpu_renderer(s, d, c);
    };
  } else if (renderer == "copy") {
    hooks.create_renderer = [](const mr::MrRendererSettings& s, const auto&, const auto&) {
      return std::make_unique<CopyRenderer>(s);
    };
  }
  auto r = ex::export_project(core::AppHandle{}, project.string(), output, options, hooks);
  if (!r || !r->success) {
    std::fprintf(stderr, "export failed: %s\n", r ? r->error.value_or("?").c_str() : r.error().c_str());
    return 1;
  }
  return 0;
}

// Handles `--export-once ...`; none when the arguments are not that.
inline std::optional<int> export_child_main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "--export-once") return std::nullopt;
  setenv("QUORVAN_LOG", "quorvan::native_media::export=info", 1);
  return export_once(argv[2], argv[3], argc > 4 ? argv[4] : "auto");
}

// The exporter's "Stage busy time: ..." line from a child's standard error, or "".
inline std::string stage_line(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string found;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("Stage busy time: ");
    if (at != std::string::npos) found = line.substr(at + 17);
  }
  return found;
}

// One export leg of a renderer benchmark: its name and the renderer its child is given.
struct Leg {
  const char* name;
  const char* renderer;
};

// The benchmarks that set renderers side by side: in each of `rounds` rounds (the order turned
// every round) the bare transcode of the take's preview and one export per leg, each in a child
// process; then per leg the medians of its CPU, wall and peak memory against the bare transcode's,
// and the exporter's busy time per stage in the last round.
inline int renderer_rounds(const char* title, const std::vector<Leg>& legs, const std::filesystem::path& work,
                           int rounds, const std::string& invoke, const std::string& painter) {
  namespace fs = std::filesystem;
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::create_directories(work);
  const auto take = recorded_take(work, 10, invoke, painter);
  if (!take) return 1;
  const auto env = take_environment(work);
  const auto bare_args = [&] {
    auto a =
        bare_transcode_args(take->screen, work / "bare.mp4", kTakeFps, native_media::export_::kDefaultPreset, kBitrate);
    a.insert(a.begin(), "ffmpeg");
    return a;
  }();
  std::vector<Versus> versus(legs.size());
  std::vector<std::string> stages(legs.size());
  for (int round = 0; round < rounds; ++round) {
    const std::string load = load_average();
    // The bare transcode first in even rounds, last in odd ones.
    std::vector<Measured> ran(legs.size());
    auto run_legs = [&] {
      for (std::size_t i = 0; i < legs.size(); ++i) {
        const std::size_t k = round % 2 ? legs.size() - 1 - i : i;
        const fs::path log = work / fmt::format("export-{}.log", legs[k].renderer);
        ran[k] = run_measured(
            {self, "--export-once", take->project.string(), (work / "export.mp4").string(), legs[k].renderer}, env,
            log.string());
        stages[k] = stage_line(log);
      }
    };
    Measured bare;
    if (round % 2 == 0) bare = run_measured(bare_args), run_legs();
    else run_legs(), bare = run_measured(bare_args);
    if (!bare.ok) return 1;
    std::printf("round %d (load %s): bare CPU %.2f s wall %.2f s peak %.0f MiB", round + 1, load.c_str(), bare.cpu,
                bare.wall, bare.peak_mib);
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (!ran[i].ok) return 1;
      versus[i].add(ran[i], bare);
      std::printf("; %s %.2f / %.2f / %.0f", legs[i].name, ran[i].cpu, ran[i].wall, ran[i].peak_mib);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("\n%s: the recorded 10 s take at 1080p60, 10 Mb/s, x264 %s; medians of %d rounds; load at the end %s\n",
              title, native_media::export_::kDefaultPreset, rounds, load_average().c_str());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    std::printf("%s (against the bare transcode):\n", legs[i].name);
    versus[i].print("export", "bare");
    std::printf("  busy time per stage (last round): %s\n", stages[i].c_str());
  }
  return 0;
}

}  // namespace quorvan::bench::export_
