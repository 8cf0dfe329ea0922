// The export against ffmpeg in the same run, three interleaved rounds, medians:
//  - a take of 10 s recorded by Quorvan of a busy 1920x1080 60 fps display (the pointer moving, two
//    clicks, the camera; recorded_take.hpp), exported through the export command with the edit a new
//    take gets (its wallpaper, padding, corners and shadow, the zooms its clicks make, the default
//    motion blur, the camera) to 1080p60 at 10 Mb/s, against a bare ffmpeg transcode of its screen
//    preview at the export's own x264 settings, and against one ffmpeg filter graph doing comparable
//    styling (the wallpaper, padding, rounded corners, the camera overlaid, and a zoom evaluated at
//    every frame over the same stretches as the take's zooms);
//  - a GIF of the same take against ffmpeg's one-pass GIF (fps, scale, split, palettegen, paletteuse)
//    of the preview; the same for a 20 s take (memory).
// Every run is a child process of this program, reaped with wait4: its CPU (user + system, with its
// own children's), its wall time and the peak resident memory of the largest process of its tree.
// Other work on the machine shows as the load averages printed with every round.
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

#include "bench/export/export_child.hpp"
#include "bench/export/measure.hpp"
#include "bench/export/recorded_take.hpp"
#include "native-media/export/finishing.hpp"
#include "native-media/export/video_io.hpp"

namespace vex = quorvan::native_media::export_;
namespace ex = quorvan::commands::export_;
namespace take_ = quorvan::bench::export_;
namespace fs = std::filesystem;
using quorvan::bench::Measured;
using quorvan::bench::median;
using quorvan::bench::run_measured;
using quorvan::bench::Versus;

namespace {

constexpr int kFps = take_::kTakeFps;
using take_::kBitrate;

// The zoom of the styled graph at input time `it`: 2 over the stretches the take's clicks zoom
// (from 0.3 s before a click at 2 s, 6 s, ... to 2.5 s after it), eased in and out over 0.4 s, 1
// elsewhere; zoompan evaluates it at every frame.
std::string zoom_expression(int seconds) {
  std::string z = "1";
  for (int click = 2; click + 1 < seconds; click += 4) {
    const double a = click - 0.3, b = click + 2.5;
    z += fmt::format("+clip((it-{:.1f})/0.4,0,1)*clip(({:.1f}-it)/0.4,0,1)", a, b);
  }
  return z;
}

// ffmpeg's styled graph over the take: the wallpaper, the picture zoomed (per frame) and scaled
// into the padded area with rounded corners, the camera (a square of a fifth of the width, as the
// default edit places it) overlaid at the bottom right.
std::vector<std::string> styled_args(const take_::RecordedTake& take, const fs::path& mask, const fs::path& out,
                                     int seconds) {
  // The default style: padding 8 % (1612x906 at 154,87 on 1920x1080), corners of 12; the camera 384
  // pixels wide, 20 from the corner.
  const std::string graph = fmt::format(
      "[1:v]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,fps={0},format=rgba[bg];"
      "[0:v]zoompan=z='{1}':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d=1:s=1612x906:fps={0},format=rgba[s];"
      "[3:v]format=gray[m];[s][m]alphamerge[r];"
      "[bg][r]overlay=154:87:shortest=1[v];[2:v]crop='min(iw,ih)':'min(iw,ih)',scale=384:384[c];"
      "[v][c]overlay=W-w-20:H-h-20:shortest=1,format=yuv420p[out]",
      kFps, zoom_expression(seconds));
  std::vector<std::string> a{"ffmpeg",
                             "-nostdin",
                             "-v",
                             "error",
                             "-y",
                             "-i",
                             take.screen.string(),
                             "-loop",
                             "1",
                             "-i",
                             (take.project / "backgrounds/default.jpg").string(),
                             "-i",
                             (take.project / "media/webcam/preview.mp4").string(),
                             "-loop",
                             "1",
                             "-i",
                             mask.string(),
                             "-filter_complex",
                             graph,
                             "-map",
                             "[out]",
                             "-t",
                             std::to_string(seconds)};
  const auto enc = take_::x264_args(kFps, vex::kDefaultPreset, kBitrate);
  a.insert(a.end(), enc.begin(), enc.end());
  a.push_back(out.string());
  return a;
}

std::vector<std::string> ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), "ffmpeg");
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto child = take_::export_child_main(argc, argv)) return *child;

  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvan-ratio-bench";
  fs::create_directories(work);
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("Preparing inputs in %s ...\n", work.c_str());
  const auto take10 = take_::recorded_take(work, 10, QUORVAN_INVOKE, QUORVAN_BUSY_PAINTER);
  const auto take20 = take10 ? take_::recorded_take(work, 20, QUORVAN_INVOKE, QUORVAN_BUSY_PAINTER) : std::nullopt;
  if (!take10 || !take20) return 1;
  // The rounded-corner mask of the styled ffmpeg graph, made once.
  const fs::path mask = work / "corners.png";
  if (!fs::exists(mask) &&
      !run_measured(
           ffmpeg({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=1612x906:d=1", "-frames:v",
                   "1", "-vf",
                   "format=gray,geq=lum='if(gt(hypot(max(max(12-X,X-1599),0),max(max(12-Y,Y-893),0)),12),0,255)'",
                   mask.string()}))
           .ok)
    return 1;

  const std::vector<std::string> env = take_::take_environment(work);
  const std::string preset = vex::kDefaultPreset;
  const auto bare = ffmpeg(take_::bare_transcode_args(take10->screen, work / "bare.mp4", kFps, preset, kBitrate));
  const auto styled = styled_args(*take10, mask, work / "styled.mp4", 10);
  auto ours = [&](const take_::RecordedTake& t, const std::string& name) {
    return std::vector<std::string>{self, "--export-once", t.project.string(), (work / name).string()};
  };
  auto one_pass_gif = [&](const take_::RecordedTake& t, const std::string& name) {
    return std::vector<std::string>{
        "ffmpeg",
        "-nostdin",
        "-v",
        "error",
        "-y",
        "-i",
        t.screen.string(),
        "-vf",
        "fps=24,scale='min(1024,iw)':-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];"
        "[b][p]paletteuse=dither=bayer",
        "-loop",
        "0",
        (work / name).string()};
  };

  const std::string export_log = (work / "export.log").string();
  auto run_ours = [&](const std::vector<std::string>& args) { return run_measured(args, env, export_log); };
  Versus mp4_bare, mp4_styled, gif10, gif20;
  for (int round = 1; round <= 3; ++round) {
    // The order turns every round, so that a change of the machine's load weighs on all alike.
    const std::string load = quorvan::bench::load_average();
    Measured b, s, o;
    if (round % 2 == 1) b = run_measured(bare), o = run_ours(ours(*take10, "ours.mp4")), s = run_measured(styled);
    else s = run_measured(styled), o = run_ours(ours(*take10, "ours.mp4")), b = run_measured(bare);
    const Measured go = run_ours(ours(*take10, "ours10.gif"));
    const Measured gf = run_measured(one_pass_gif(*take10, "ffmpeg10.gif"));
    const Measured gf20 = run_measured(one_pass_gif(*take20, "ffmpeg20.gif"));
    const Measured go20 = run_ours(ours(*take20, "ours20.gif"));
    if (!b.ok || !s.ok || !o.ok || !gf.ok || !go.ok || !gf20.ok || !go20.ok) return 1;
    mp4_bare.add(o, b);
    mp4_styled.add(o, s);
    gif10.add(go, gf);
    gif20.add(go20, gf20);
    std::printf(
        "round %d (load %s, then %s): mp4 ours %.2f s CPU / %.2f s wall / %.0f MiB, bare %.2f / %.2f / %.0f, "
        "styled %.2f / %.2f / %.0f; gif10 ours %.2f / %.2f / %.0f, ffmpeg %.2f / %.2f / %.0f; gif20 ours "
        "%.0f MiB, ffmpeg %.0f MiB\n",
        round, load.c_str(), quorvan::bench::load_average().c_str(), o.cpu, o.wall, o.peak_mib, b.cpu, b.wall,
        b.peak_mib, s.cpu, s.wall, s.peak_mib, go.cpu, go.wall, go.peak_mib, gf.cpu, gf.wall, gf.peak_mib,
        go20.peak_mib, gf20.peak_mib);
    std::fflush(stdout);
  }
  std::printf("\n%u cores, preset %s, load at the end %s\n", std::thread::hardware_concurrency(), preset.c_str(),
              quorvan::bench::load_average().c_str());
  std::printf("MP4 of the recorded 10 s take, 1080p60 10 Mb/s, the edit a new take gets (medians of 3 rounds):\n");
  std::printf(" against the bare transcode of its preview (goal: CPU and wall <= 1.15x, peak within +64 MiB)\n");
  mp4_bare.print("export", "bare");
  std::printf(" against the styled ffmpeg graph (goal: <= 1.0x)\n");
  mp4_styled.print("export", "styled");
  std::printf("GIF of the 10 s take against ffmpeg's one pass (goal: wall <= 1.5x)\n");
  gif10.print("export", "ffmpeg");
  std::printf("GIF of the 20 s take (goal: peak < 1024 MiB)\n");
  gif20.print("export", "ffmpeg");
  return 0;
}
