// capture_bench: Quorvan's screen recording against `ffmpeg -f x11grab` in the same run, on a private
// 1920x1080 Xvfb display kept busy by quorvan-busy-painter (every frame changes everywhere).
//
// Both pipelines encode with the settings Quorvan's screen track uses (read from its writer as it
// opens, then handed to ffmpeg's libx264): the same preset, profile, bit rate, key-frame interval,
// no B-frames, 4:2:0 at 60 frames a second, and the low-latency encoder the screen track runs (six
// frame threads, no look-ahead, no key frames at scene cuts). Figures per pipeline: CPU seconds per recorded second
// (user + system of the recording process, or of the ffmpeg process), frames written (counted again
// by ffprobe in the output) and frames that were repeats (Quorvan: appended by its frame repeater;
// ffmpeg: its "dup" count), peak resident memory, and their ratios (both record for the same wall
// time: the wall ratio is that of the recorded seconds). Quorvan must use at most 0.6x the CPU of ffmpeg and write
// exactly 60 frames per recorded second; the exit code says whether it did. A last Quorvan recording
// of the same display held still (the painter halted) gives the CPU of a still screen against a
// moving one.
//
//   capture_bench [seconds [rounds]]     (default 10 s, 2 rounds of Quorvan, ffmpeg, ffmpeg, Quorvan)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/capture/bench_child.hpp"
#include "native-media/coordinator/coordinator.hpp"
#include "native-media/screen_capture/internal.hpp"
#include "platform/display/display.hpp"
#include "platform/media/asset_writer.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace media = quorvan::platform::media;
namespace sc = quorvan::native_media::screen_capture;
namespace rc = quorvan::native_media::coordinator;

namespace {

using quorvan::bench::Child;
using quorvan::bench::cpu_seconds;
using quorvan::bench::drain;
using quorvan::bench::read_line;
using quorvan::bench::stop_child;

// Frames of a video file as ffprobe decodes them; -1 when it cannot tell.
long probe_frames(const fs::path& file) {
  Child c = quorvan::bench::spawn({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                  quorvan::bench::Pipes{.out = true});
  if (c.pid < 0) return -1;
  const std::string out = drain(c.out, std::chrono::seconds(120));
  stop_child(c);
  return out.empty() ? -1 : std::strtol(out.c_str(), nullptr, 10);
}

// init.mp4 and the numbered segments joined into one playable file.
fs::path join_segments(const fs::path& dir) {
  const fs::path joined = dir.parent_path() / "joined.mp4";
  std::ofstream out(joined, std::ios::binary);
  auto copy = [&](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    out << in.rdbuf();
  };
  copy(dir / "init.mp4");
  for (int i = 0; fs::exists(dir / ("seg_" + std::to_string(i) + ".m4s")); ++i) copy(dir / ("seg_" + std::to_string(i) + ".m4s"));
  return joined;
}

// The platform's writer, remembering the video settings the screen track asked for.
class SettingsRecorder final : public media::AssetWriter {
 public:
  SettingsRecorder(std::unique_ptr<media::AssetWriter> inner, std::optional<media::VideoInputSettings>& seen,
                   std::mutex& lock)
      : inner_(std::move(inner)), seen_(seen), lock_(lock) {}
  bool add_video_input(const media::VideoInputSettings& s) override {
    {
      std::lock_guard g(lock_);
      seen_ = s;
    }
    return inner_->add_video_input(s);
  }
  bool add_audio_input(const media::AudioInputSettings& s) override { return inner_->add_audio_input(s); }
  bool start_writing() override { return inner_->start_writing(); }
  void start_session(media::MediaTime t) override { inner_->start_session(t); }
  bool ready_for_more_media_data() const override { return inner_->ready_for_more_media_data(); }
  bool wait_until_ready(std::chrono::nanoseconds limit) const override { return inner_->wait_until_ready(limit); }
  bool append_pixel_buffer(std::shared_ptr<const media::PixelBuffer> image, media::MediaTime pts) override {
    return inner_->append_pixel_buffer(std::move(image), pts);
  }
  bool append_audio(const media::AudioSampleBuffer& samples) override { return inner_->append_audio(samples); }
  void mark_as_finished() override { inner_->mark_as_finished(); }
  void finish_writing(std::function<void()> completion) override { inner_->finish_writing(std::move(completion)); }
  void cancel_writing() override { inner_->cancel_writing(); }
  media::WriterStatus status() const override { return inner_->status(); }
  std::string error() const override { return inner_->error(); }

 private:
  std::unique_ptr<media::AssetWriter> inner_;
  std::optional<media::VideoInputSettings>& seen_;
  std::mutex& lock_;
};

struct Figures {
  double cpu = 0;             // seconds of CPU
  double recorded = 0;        // seconds of recorded track
  long frames_written = 0;    // as the pipeline counts them
  long frames_probed = 0;     // as ffprobe counts them in the output
  long repeats = 0;
  long empty_slots = 0;       // 1/60 s slots without a frame inside the output
  double peak_mib = 0;        // peak resident memory of the recording process
  double cpu_per_second() const { return recorded > 0 ? cpu / recorded : 0; }
  double fps() const { return recorded > 0 ? static_cast<double>(frames_written) / recorded : 0; }
};

// The last value of `key=` in ffmpeg's progress output ("frame=  600", "dup=3").
long last_stat(const std::string& log, const std::string& key) {
  long value = 0;
  for (std::size_t p = log.find(key + "="); p != std::string::npos; p = log.find(key + "=", p + 1)) {
    std::size_t q = p + key.size() + 1;
    while (q < log.size() && log[q] == ' ') ++q;
    value = std::strtol(log.c_str() + q, nullptr, 10);
  }
  return value;
}

// The video packets' times (seconds, in presentation order) as ffprobe reads them.
std::vector<double> probe_packet_times(const fs::path& file) {
  Child c = quorvan::bench::spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
                   "csv=p=0", file.string()},
                  quorvan::bench::Pipes{.out = true});
  std::vector<double> t;
  if (c.pid < 0) return t;
  std::istringstream lines(drain(c.out, std::chrono::seconds(120)));
  stop_child(c);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) t.push_back(std::strtod(line.c_str(), nullptr));
  }
  std::sort(t.begin(), t.end());
  return t;
}

// Slots of 1/60 s that the output leaves empty between its first and last frame.
long empty_slots(const std::vector<double>& times) {
  long empty = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const long slots = std::lround((times[i] - times[i - 1]) * 60);
    if (slots > 1) empty += slots - 1;
  }
  return empty;
}

class Bench {
 public:
  Bench(std::string display, fs::path work, int seconds) : display_(std::move(display)), work_(std::move(work)), seconds_(seconds) {}

  // One recording by Quorvan's coordinator (screen track and cursor, as a display recording has).
  std::optional<Figures> quorvan(int round) {
    const fs::path dir = work_ / fmt::format("quorvan-{}", round);
    const std::string screen_dir = (dir / "media/screen/segments").string();
    const std::string cursor_dir = (dir / "cursor").string();
    auto displays = quorvan::platform::display::list_displays();
    rc::StartConfig cfg;
    cfg.source_type = "screen";
    cfg.source_id = displays && !displays->empty() ? displays->front().id : 0;
    cfg.screen_segments_dir = screen_dir;
    cfg.cursor_enabled = true;
    cfg.cursor_dir = cursor_dir;
    rusage r0{}, r1{};
    quorvan::bench::reset_own_peak();
    getrusage(RUSAGE_SELF, &r0);
    auto start = rc::rc_start_all(cfg);
    if (!start) {
      std::fprintf(stderr, "capture_bench: Quorvan did not start: %s\n", start.error().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds_));
    const sc::TrackCounters before_stop = sc::track_counters();
    auto stopped = rc::rc_stop_all();
    const rc::StopResult stop = stopped ? *stopped : rc::StopResult{};
    getrusage(RUSAGE_SELF, &r1);
    Figures q;
    // This process records: its peak over the take (no other work of size runs here).
    q.peak_mib = quorvan::bench::peak_mib_of(0);
    q.cpu = cpu_seconds(r1) - cpu_seconds(r0);
    q.recorded = static_cast<double>(stop.session_end_ns - stop.main_first_ns) / 1e9;
    q.frames_written = stop.main_frame_count;
    q.repeats = std::max(before_stop.repeated, sc::track_counters().repeated);
    const fs::path joined = join_segments(screen_dir);
    q.frames_probed = probe_frames(joined);
    q.empty_slots = empty_slots(probe_packet_times(joined));
    return q;
  }

  // One recording by ffmpeg's x11grab with the screen track's encoder settings.
  std::optional<Figures> ffmpeg(int round, const media::VideoInputSettings& s) {
    const fs::path out = work_ / fmt::format("ffmpeg-{}.mp4", round);
    std::vector<std::string> args{
        "ffmpeg",      "-hide_banner",
        "-nostdin",    "-y",
        "-f",          "x11grab",
        "-framerate",  "60",
        "-video_size", fmt::format("{}x{}", s.width, s.height),
        "-draw_mouse", "0",
        "-i",          display_ + "+0,0",
        "-t",          std::to_string(seconds_),
        "-c:v",        "libx264",
        "-preset",     s.preset,
        "-profile:v",  s.profile,
        "-b:v",        std::to_string(s.average_bit_rate),
        "-bf",         "0",
        "-g",          std::to_string(s.max_key_frame_interval > 0 ? s.max_key_frame_interval : 600),
        "-forced-idr", "1",
        "-pix_fmt",    "yuv420p",
        "-sws_flags",  "bilinear",
        "-r",          "60",
        "-fps_mode",   "cfr"};
    // The screen track's low-latency encoder: six frame threads, no look-ahead, no scene cuts.
    if (s.low_latency)
      args.insert(args.end(), {"-x264-params", "threads=6:sync-lookahead=0:rc-lookahead=0:scenecut=0"});
    args.push_back(out.string());
    Child ff = quorvan::bench::spawn(args, {.err = true});
    if (ff.pid < 0) return std::nullopt;
    // Its peak memory, read while it runs.
    double peak = 0;
    std::atomic<bool> recording{true};
    std::thread watch([&] {
      while (recording) {
        peak = std::max(peak, quorvan::bench::peak_mib_of(ff.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::string log = drain(ff.err, std::chrono::seconds(seconds_ + 120));
    recording = false;
    watch.join();
    rusage ru{};
    int st = 0;
    wait4(ff.pid, &st, 0, &ru);
    close(ff.err);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "capture_bench: ffmpeg failed:\n%s\n", log.c_str());
      return std::nullopt;
    }
    Figures f;
    f.cpu = cpu_seconds(ru);
    f.peak_mib = peak;
    f.recorded = seconds_;
    f.frames_written = last_stat(log, "frame");
    f.repeats = last_stat(log, "dup");
    f.frames_probed = probe_frames(out);
    f.empty_slots = empty_slots(probe_packet_times(out));
    return f;
  }

 private:
  std::string display_;
  fs::path work_;
  int seconds_;
};

void print_row(const char* name, const Figures& x) {
  std::printf("%-12s %8.2f %11.3f %12.3f %8ld %10ld %8ld %12ld %9.0f\n", name, x.cpu, x.recorded, x.cpu_per_second(),
              x.frames_written, x.frames_probed, x.repeats, x.empty_slots, x.peak_mib);
}

Figures sum(const std::vector<Figures>& all) {
  Figures t;
  for (const auto& x : all) {
    t.cpu += x.cpu;
    t.recorded += x.recorded;
    t.frames_written += x.frames_written;
    t.frames_probed += x.frames_probed;
    t.repeats += x.repeats;
    t.empty_slots += x.empty_slots;
    t.peak_mib = std::max(t.peak_mib, x.peak_mib);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::string painter = QUORVAN_BUSY_PAINTER;

  char tmpl[] = "/tmp/quorvan-capture-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path work = tmpl;

  // A private 1920x1080 display.
  const auto x = quorvan::bench::start_xvfb();
  const pid_t xvfb = x.pid;
  const std::string& number = x.number;
  if (xvfb < 0) {
    std::fprintf(stderr, "capture_bench: Xvfb did not start\n");
    return 2;
  }
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  int status = 0;

  Child paint = quorvan::bench::spawn({painter}, {.in = true, .out = true});
  if (paint.pid < 0 || read_line(paint.out, std::chrono::seconds(20)) != "ready") {
    std::fprintf(stderr, "capture_bench: the painter did not start\n");
    status = 2;
  }

  // Rounds of Quorvan, ffmpeg, ffmpeg, Quorvan, so that a change of the machine's load during the run
  // weighs on both pipelines alike.
  std::vector<Figures> qs, fs_;
  std::optional<Figures> still;
  std::optional<media::VideoInputSettings> settings;
  std::mutex settings_lock;
  if (status == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sc::set_writer_factory([&](media::SegmentDelegate& d, media::WriterOptions o) -> std::unique_ptr<media::AssetWriter> {
      auto inner = media::AssetWriter::create(d, o);
      if (!inner) return nullptr;
      return std::make_unique<SettingsRecorder>(std::move(inner), settings, settings_lock);
    });
    Bench bench(display, work, seconds);
    for (int r = 0; r < rounds && status == 0; ++r) {
      for (int leg = 0; leg < 2 && status == 0; ++leg) {
        const bool quorvan_first = leg == 0;
        for (int k = 0; k < 2 && status == 0; ++k) {
          const bool run_quorvan = (k == 0) == quorvan_first;
          const int id = r * 2 + leg;
          if (run_quorvan) {
            auto q = bench.quorvan(id);
            if (!q || !settings) status = 2;
            else qs.push_back(*q);
          } else {
            auto f = bench.ffmpeg(id, *settings);
            if (!f) status = 2;
            else fs_.push_back(*f);
          }
        }
      }
    }
    // A still screen: the painter halted, so every slot repeats the last picture.
    if (status == 0 && kill(paint.pid, SIGSTOP) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (auto q = bench.quorvan(rounds * 2)) still = *q;
      kill(paint.pid, SIGCONT);
    }
  }
  stop_child(paint);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (status != 0) return status;

  const auto& s = *settings;
  std::printf("capture_bench: %d recordings of %d s each per pipeline of a busy 1920x1080 display; libx264 preset %s, "
              "profile %s, %lld bit/s, key frame every %d, no B-frames, %dx%d 4:2:0, 60 frames a second\n",
              static_cast<int>(qs.size()), seconds, s.preset.c_str(), s.profile.c_str(),
              static_cast<long long>(s.average_bit_rate), s.max_key_frame_interval, s.width, s.height);
  std::printf("%-12s %8s %11s %12s %8s %10s %8s %12s %9s\n", "pipeline", "CPU s", "recorded s", "CPU s per s", "frames",
              "(ffprobe)", "repeats", "empty slots", "peak MiB");
  for (std::size_t i = 0; i < qs.size(); ++i) {
    print_row(fmt::format("quorvan #{}", i + 1).c_str(), qs[i]);
    print_row(fmt::format("ffmpeg #{}", i + 1).c_str(), fs_[i]);
  }
  const Figures q = sum(qs), f = sum(fs_);
  print_row("quorvan", q);
  print_row("ffmpeg", f);
  const double cpu_ratio = f.cpu_per_second() > 0 ? q.cpu_per_second() / f.cpu_per_second() : 0;
  const std::string repeat_ratio =
      f.repeats > 0 ? fmt::format("{:.3f}", static_cast<double>(q.repeats) / static_cast<double>(f.repeats))
                    : fmt::format("{} to 0", q.repeats);
  std::printf(
      "ratio quorvan/ffmpeg: CPU per recorded second %.3f (goal <= 0.6), wall (recorded seconds) %.3f, "
      "frames written %.3f, repeats %s\n",
      cpu_ratio, f.recorded > 0 ? q.recorded / f.recorded : 0.0,
      f.frames_written > 0 ? static_cast<double>(q.frames_written) / static_cast<double>(f.frames_written) : 0.0,
      repeat_ratio.c_str());
  // Every frame sits on the 1/60 s grid; 60 a second means no slot left empty from the first frame to the
  // last, and a frame for every slot of the recorded time (the stop may cut the last few).
  const double per_second = q.recorded > 0 ? static_cast<double>(q.frames_probed) / q.recorded : 0;
  std::printf("quorvan frames per recorded second: %.3f (%ld frames for %.3f s), empty slots %ld\n", per_second,
              q.frames_probed, q.recorded, q.empty_slots);
  if (still) {
    print_row("quorvan still", *still);
    std::printf("ratio still/moving screen: CPU per recorded second %.3f\n",
                q.cpu_per_second() > 0 ? still->cpu_per_second() / q.cpu_per_second() : 0.0);
  }
  const bool cpu_ok = q.cpu_per_second() <= 0.6 * f.cpu_per_second();
  const bool rate_ok = q.empty_slots == 0 && q.frames_probed == q.frames_written;
  std::printf("result: CPU %s, rate %s; load at the end %s\n", cpu_ok ? "ok" : "ABOVE 0.6x ffmpeg",
              rate_ok ? "ok (60 per second)" : "NOT 60 per second", quorvan::bench::load_average().c_str());
  return cpu_ok && rate_ok ? 0 : 1;
}
