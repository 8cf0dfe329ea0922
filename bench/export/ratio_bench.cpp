// The export against ffmpeg in the same run, three interleaved rounds, medians:
//  - a 10 s busy 1920x1080 60 fps take (cursor, two zooms, a camera) exported to 1080p60 at 10 Mb/s
//    with the default edit, the default motion blur included, against a bare ffmpeg transcode of the
//    preview at the same preset and bit rate, and against one ffmpeg filter graph doing comparable
//    styling (background, padding, rounded corners, the camera overlaid, a zoom);
//  - a 10 s GIF of the same take against ffmpeg's one-pass GIF (fps, scale, split, palettegen,
//    paletteuse) of the preview: wall time, and the peak resident memory of the largest process;
//  - the same for a 20 s GIF (memory).
// Each export runs in a child process of this program, so that wait4 reports the largest process of
// the export and its ffmpeg children alone. Other work on the machine shows as the load averages
// printed at the start and the end.
//
//   build/bench/export/export_ratio_bench [work dir]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "native-media/export/exporter.hpp"
#include "native-media/export/finishing.hpp"
#include "native-media/export/video_io.hpp"
#include "bench/export/busy_take.hpp"

extern char** environ;

namespace vex = quorvan::native_media::export_;
namespace take_ = quorvan::bench::export_;
namespace fs = std::filesystem;

namespace {

constexpr int kFps = take_::kTakeFps;

struct Measured {
  bool ok = false;
  double wall = 0;       // seconds
  double peak_mib = 0;   // the largest process of the tree, MiB
};

// Runs a program with an argument vector, waits at most `limit` seconds (then kills it), reaps it
// with wait4 and answers its wall time and peak resident memory (its own or a waited-for child's).
Measured run_measured(const std::vector<std::string>& argv, double limit = 1200, bool quiet = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Measured m;
  if (err != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(err));
    return m;
  }
  int status = 0;
  rusage ru{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > limit) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      std::fprintf(stderr, "%s took longer than %.0f s\n", args[0], limit);
      return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok) std::fprintf(stderr, "%s failed (status %d)\n", args[0], status);
  return m;
}

// The export of one file, in this (child) process. The edit is what a new project gets: the default
// video style (padding 8 %, corners 12, shadow), the default cursor and springs, the default motion
// blur, the camera at its default place; plus two zooms.
int export_once(const fs::path& work, const std::string& screen, const std::string& output, double seconds) {
  vex::VexExportConfig c;
  c.screen_path = screen;
  c.webcam_path = (work / "webcam.mp4").string();
  c.output_path = output;
  const bool gif = vex::vex_is_gif_path(output);
  const vex::GifSize size = gif ? vex::gif_frame_size(1920, 1080) : vex::GifSize{1920, 1080};
  c.output_width = static_cast<std::uint32_t>(size.width);
  c.output_height = static_cast<std::uint32_t>(size.height);
  c.fps = gif ? vex::gif_frame_rate(kFps) : kFps;
  c.bitrate = 10'000'000;
  take_::apply_busy_edit(c, seconds);
  c.webcam_settings.enabled = true;
  c.run_ffmpeg = [](const std::vector<std::string>& args, std::uint64_t limit) {
    std::vector<std::string> argv{"ffmpeg"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Measured m = run_measured(argv, static_cast<double>(limit), true);  // the export's own ffmpeg steps
    vex::ChildRun out;
    out.started = true;
    out.success = m.ok;
    return out;
  };
  vex::VexExportResult r;
  if (vex::vex_export(c, {}, r) != 0) {
    std::fprintf(stderr, "export failed: %s\n", r.error.c_str());
    return 1;
  }
  // The stages' busy time, for a run by hand (the rounds below send it nowhere).
  const double n = static_cast<double>(std::max<std::int64_t>(r.total_frames, 1));
  std::printf("busy ms per frame: decode %.2f (YUV to RGBA %.2f), render %.2f, RGBA to YUV %.2f, encode %.2f\n",
              r.stages.decode_ms / n, r.stages.decode_convert_ms / n, r.stages.render_ms / n,
              r.stages.encode_convert_ms / n, r.stages.encode_ms / n);
  return 0;
}

bool prepare(const std::vector<std::string>& ffmpeg_args) {
  std::vector<std::string> argv{"ffmpeg"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  return run_measured(argv).ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--export-once")
    return export_once(argv[2], argv[3], argv[4], std::atof(argv[5]));

  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvan-ratio-bench";
  fs::create_directories(work);
  const std::string self = fs::canonical("/proc/self/exe").string();
  auto take = [&](int seconds) { return (work / fmt::format("screen{}.mp4", seconds)).string(); };
  std::printf("Preparing inputs in %s ...\n", work.c_str());
  for (int seconds : {10, 20}) {
    if (!fs::exists(take(seconds)) && !prepare(take_::screen_take_args(seconds, take(seconds)))) return 1;
  }
  const std::string cam = (work / "webcam.mp4").string(), mask = (work / "corners.png").string();
  if (!fs::exists(cam) && !prepare(take_::webcam_take_args(20, cam))) return 1;
  // The rounded-corner mask of the styled ffmpeg graph, made once.
  if (!fs::exists(mask) &&
      !prepare({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=1766x994:d=1", "-frames:v", "1", "-vf",
                "format=gray,geq=lum='if(gt(hypot(max(max(12-X,X-1753),0),max(max(12-Y,Y-981),0)),12),0,255)'",
                mask}))
    return 1;

  const std::string preset = vex::kDefaultPreset;
  const std::string start_load = load();
  const unsigned cores = std::thread::hardware_concurrency();

  const std::vector<std::string> bare{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", take(10), "-c:v", "libx264",
                                      "-preset", preset, "-b:v", "10M", (work / "bare.mp4").string()};
  const std::string graph =
      "color=c=0x1a1a2e:s=1920x1080:r=60[bg];"
      "[0:v]crop=w='iw/(1+between(t,2,4))':h='ih/(1+between(t,2,4))':x='(iw-ow)/2':y='(ih-oh)/2',"
      "scale=1766:994,format=rgba[s];[2:v]format=gray,loop=-1:1[m];[s][m]alphamerge[r];"
      "[bg][r]overlay=77:43:shortest=1[v];[1:v]scale=384:-2[c];"
      "[v][c]overlay=W-w-20:H-h-20:shortest=1,format=yuv420p[out]";
  const std::vector<std::string> styled{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", take(10), "-i", cam, "-i",
                                        mask, "-filter_complex", graph, "-map", "[out]", "-t", "10", "-c:v",
                                        "libx264", "-preset", preset, "-b:v", "10M",
                                        (work / "styled.mp4").string()};
  const std::vector<std::string> ours{self, "--export-once", work.string(), take(10), (work / "ours.mp4").string(),
                                      "10"};
  auto one_pass_gif = [&](int seconds) {
    return std::vector<std::string>{
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", take(seconds), "-vf",
        "fps=24,scale='min(1024,iw)':-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];"
        "[b][p]paletteuse=dither=bayer",
        "-loop", "0", (work / fmt::format("ffmpeg{}.gif", seconds)).string()};
  };
  auto our_gif = [&](int seconds) {
    return std::vector<std::string>{self, "--export-once", work.string(), take(seconds),
                                    (work / fmt::format("ours{}.gif", seconds)).string(), std::to_string(seconds)};
  };

  std::vector<double> r_bare, r_styled, t_bare, t_styled, t_ours, t_gif_ff, t_gif_ours, r_gif;
  std::vector<double> m_gif10_ff, m_gif10_ours, m_gif20_ff, m_gif20_ours;
  for (int round = 1; round <= 3; ++round) {
    const Measured b = run_measured(bare), s = run_measured(styled), o = run_measured(ours);
    const Measured gf = run_measured(one_pass_gif(10)), go = run_measured(our_gif(10));
    const Measured gf20 = run_measured(one_pass_gif(20)), go20 = run_measured(our_gif(20));
    if (!b.ok || !s.ok || !o.ok || !gf.ok || !go.ok || !gf20.ok || !go20.ok) return 1;
    t_bare.push_back(b.wall), t_styled.push_back(s.wall), t_ours.push_back(o.wall);
    r_bare.push_back(o.wall / b.wall), r_styled.push_back(o.wall / s.wall);
    t_gif_ff.push_back(gf.wall), t_gif_ours.push_back(go.wall), r_gif.push_back(go.wall / gf.wall);
    m_gif10_ff.push_back(gf.peak_mib), m_gif10_ours.push_back(go.peak_mib);
    m_gif20_ff.push_back(gf20.peak_mib), m_gif20_ours.push_back(go20.peak_mib);
    std::printf("round %d: mp4 ours %.2f s, bare %.2f s, styled %.2f s; gif10 ours %.2f s (%.0f MiB), ffmpeg %.2f s "
                "(%.0f MiB); gif20 ours %.0f MiB, ffmpeg %.0f MiB\n",
                round, o.wall, b.wall, s.wall, go.wall, go.peak_mib, gf.wall, gf.peak_mib, go20.peak_mib,
                gf20.peak_mib);
  }
  std::printf("\n%u cores, preset %s, load at start %s, at end %s\n", cores, preset.c_str(), start_load.c_str(),
              load().c_str());
  std::printf("MP4 10 s 1080p60 10 Mb/s, default edit with the default motion blur: %.2f s\n", median(t_ours));
  std::printf("  vs bare transcode (%.2f s):   %.2fx   (goal <= 1.3x)\n", median(t_bare), median(r_bare));
  std::printf("  vs styled ffmpeg graph (%.2f s): %.2fx   (goal <= 1.0x)\n", median(t_styled), median(r_styled));
  std::printf("GIF 10 s: ours %.2f s vs one-pass ffmpeg %.2f s: %.2fx (goal <= 1.5x)\n", median(t_gif_ours),
              median(t_gif_ff), median(r_gif));
  std::printf("GIF peak memory of the largest process: 10 s ours %.0f MiB, ffmpeg %.0f MiB; 20 s ours %.0f MiB "
              "(goal < 1024), ffmpeg %.0f MiB\n",
              median(m_gif10_ours), median(m_gif10_ff), median(m_gif20_ours), median(m_gif20_ff));
  return 0;
}
