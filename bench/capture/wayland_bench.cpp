// capture_wayland_bench: what a display recording costs on a Wayland session, in one run, against
// wf-recorder (wlr-screencopy into libx264) at the same x264 settings as the screen track's encoder:
// preset superfast, profile high, an average 30 Mbit/s, no B-frames, a key frame every 60 and none at
// scene cuts, 6 frame threads, no look-ahead, 4:2:0 in BT.601 limited range (wf_recorder_args says
// how wf-recorder is made to take them). That both ran so is read from the files, not assumed: the
// first moving take of each is probed for its profile, colour description and bit rate, libx264's
// options string is read from its first picture and the two compared option by option, and its
// pictures are decoded to see they are not one picture over and over; the run fails (status 1) when
// they differ.
//
// A headless sway with one output, 1920x1080 and then 1280x720, and the desktop portal
// (wayland_session.hpp), is kept busy
// by quorvan-wayland-busy-painter: moving (every frame differs everywhere) or still (the same picture
// committed again at every frame, as a client does that redraws without change). Takes, per round,
// in an order that turns every round:
//   quorvan moving    the recording coordinator in a child process (screen track and cursor), as the
//                     app records a display;
//   wf-recorder moving
//   quorvan still
// Figures per recorded second: the recorder's CPU (user + system of its process, reaped), and the CPU
// the desktop side (sway, the portal backend, PipeWire, WirePlumber) spends above what it spends on
// the same painting while nothing records; frames written per second, and of those the new pictures
// (not repeats of the last one) per second; and the pictures the painter committed per second while
// the recorder ran (at most the output's 60); and the recorder's peak resident memory. wf-recorder
// writes a frame per picture it got, so its frames and new pictures per second are the pictures the
// compositor handed it. Every take is printed, then the median of each figure over the rounds; the
// ratios are those of the medians. Both recorders record for the same wall time (the take's
// seconds), so CPU per recorded second is the CPU ratio and the wall ratio is that of the recorded
// seconds.
//
// Goals: quorvan moving ≤ 0.6× wf-recorder moving (recorder CPU), quorvan still ≤ 0.5× quorvan moving.
//
//   capture_wayland_bench [seconds [rounds [WIDTHxHEIGHT]]]    (default 10 s, 3 rounds, 1920x1080 then 1280x720)
//
// With QUORVAN_BENCH_KEEP set in the environment the takes' files are left in the bench's folder
// under /tmp (it says which).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/capture/bench_child.hpp"
#include "bench/capture/bench_recording.hpp"
#include "native-media/coordinator/coordinator.hpp"
#include "native-media/screen_capture/internal.hpp"
#include "platform/display/display.hpp"
#include "support/wayland_session.hpp"

namespace fs = std::filesystem;
using quorvan::bench::Child;
using quorvan::bench::cpu_seconds;
using quorvan::bench::read_line;
using quorvan::testing::WaylandSession;

namespace {

using quorvan::bench::TakeFigures;
using Figures = TakeFigures;

// Frames and seconds of a video's picture (from its packets).
std::optional<std::pair<long long, double>> probe(const fs::path& video, const std::vector<std::string>& env) {
  Child c = quorvan::bench::spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts_time", "-of", "csv=p=0", video.string()},
                                  {.out = true}, env);
  if (c.pid < 0) return std::nullopt;
  const std::string out = quorvan::bench::drain(c.out, std::chrono::seconds(60));
  quorvan::bench::stop_child(c, std::chrono::seconds(5));
  std::vector<double> pts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pts.push_back(std::strtod(line.c_str(), nullptr));
  }
  if (pts.size() < 2) return std::nullopt;
  std::sort(pts.begin(), pts.end());
  return std::make_pair(static_cast<long long>(pts.size()), pts.back() - pts.front());
}

// What the encoder was set to, as the file says: the H.264 profile and colour description of its
// stream (ffprobe), the bit rate of its bytes and the options string libx264 writes into its first
// picture; and, so that a stream of blank pictures does not pass for a recording, how many of its
// decoded pictures differ from each other.
struct EncoderSettings {
  std::string profile, colour;  // e.g. "High", "tv smpte170m"
  double bit_rate = 0;          // bits per recorded second
  std::string options;          // "cabac=1 ref=1 ...", "" when none was found
  long long pictures = 0, distinct = 0;
  std::string quantisers;  // what libx264 said of its pictures' average QP at the end, when it was heard
};

// The options string of libx264's SEI in this file, or "".
std::string x264_options(const fs::path& file) {
  static const std::string kTag = "x264 - core";
  static const std::string kOptions = "options: ";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto tag = bytes.find(kTag);
  if (tag == std::string::npos) return "";
  const auto at = bytes.find(kOptions, tag);
  if (at == std::string::npos) return "";
  auto end = at + kOptions.size();
  while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] < 0x7f) ++end;
  return bytes.substr(at + kOptions.size(), end - at - kOptions.size());
}

// What `args` writes on its standard output (at most a minute), "" when it cannot start.
std::string output_of(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Child c = quorvan::bench::spawn(args, {.out = true}, env);
  if (c.pid < 0) return "";
  std::string out = quorvan::bench::drain(c.out, std::chrono::seconds(60));
  quorvan::bench::stop_child(c, std::chrono::seconds(5));
  return out;
}

// Profile and colour description of the file's video stream, as ffprobe says.
void probe_stream(const fs::path& video, const std::vector<std::string>& env, EncoderSettings& s) {
  std::istringstream lines(output_of({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=profile,color_range,color_space", "-of", "default=nw=1",
                                      video.string()},
                                     env));
  std::map<std::string, std::string> said;
  for (std::string line; std::getline(lines, line);) {
    if (const auto eq = line.find('='); eq != std::string::npos) said[line.substr(0, eq)] = line.substr(eq + 1);
  }
  s.profile = said.count("profile") ? said["profile"] : "?";
  s.colour = fmt::format("{} {}", said.count("color_range") ? said["color_range"] : "?",
                         said.count("color_space") ? said["color_space"] : "?");
}

// The decoded pictures of the file's video and how many different ones among them (by checksum).
void count_pictures(const fs::path& video, const std::vector<std::string>& env, EncoderSettings& s) {
  std::istringstream lines(
      output_of({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-map", "0:v:0", "-f", "framemd5", "-"}, env));
  std::vector<std::string> sums;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    sums.push_back(line.substr(line.rfind(',') + 1));
  }
  s.pictures = static_cast<long long>(sums.size());
  std::sort(sums.begin(), sums.end());
  s.distinct = std::unique(sums.begin(), sums.end()) - sums.begin();
}

// The segments of one of our takes ("init.mp4", then "seg_<n>.m4s" by n) joined into one file.
bool join_segments(const fs::path& dir, const fs::path& whole) {
  std::vector<std::pair<long, fs::path>> segments;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("seg_", 0) == 0 && e.path().extension() == ".m4s") {
      segments.emplace_back(std::strtol(name.c_str() + 4, nullptr, 10), e.path());
    }
  }
  std::sort(segments.begin(), segments.end());
  std::ofstream out(whole, std::ios::binary);
  std::ifstream init(dir / "init.mp4", std::ios::binary);
  if (!init || segments.empty()) return false;
  out << init.rdbuf();
  for (const auto& [n, path] : segments) {
    std::ifstream in(path, std::ios::binary);
    out << in.rdbuf();
  }
  return static_cast<bool>(out);
}

// The settings of a take's video file.
EncoderSettings encoder_settings(const fs::path& video, double recorded, const std::vector<std::string>& env) {
  EncoderSettings s;
  std::error_code ec;
  const auto bytes = fs::file_size(video, ec);
  s.bit_rate = !ec && recorded > 0 ? static_cast<double>(bytes) * 8 / recorded : 0;
  probe_stream(video, env, s);
  count_pictures(video, env, s);
  s.options = x264_options(video);
  return s;
}

// An options string as name=value pairs.
std::map<std::string, std::string> option_map(const std::string& options) {
  std::map<std::string, std::string> m;
  std::istringstream words(options);
  for (std::string w; words >> w;) {
    const auto eq = w.find('=');
    m[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
  }
  return m;
}

// Prints both encoders' settings and the options in which they differ; false when one of them is
// missing, they differ in anything, or a file's pictures are (nearly) all the same one (a moving
// screen gives at least one different picture in two).
bool compare_settings(const EncoderSettings& ours, const EncoderSettings& theirs) {
  std::printf("encoder settings, as the files say (first moving take of each):\n");
  for (const auto& [name, s] : {std::pair{"quorvan", &ours}, std::pair{"wf-recorder", &theirs}}) {
    std::printf("  %-12s profile %s, colour %s, %.1f Mbit/s in the file, %lld pictures decoded, %lld different\n"
                "  %-12s x264 options: %s\n",
                name, s->profile.c_str(), s->colour.c_str(), s->bit_rate / 1e6, s->pictures, s->distinct, "",
                s->options.empty() ? "(none found)" : s->options.c_str());
  }
  if (ours.options.empty() || theirs.options.empty()) return false;
  const auto a = option_map(ours.options), b = option_map(theirs.options);
  std::map<std::string, bool> keys;
  for (const auto& [k, v] : a) keys[k] = true;
  for (const auto& [k, v] : b) keys[k] = true;
  std::string differ;
  for (const auto& [k, unused] : keys) {
    const auto x = a.find(k), y = b.find(k);
    const std::string xv = x == a.end() ? "(none)" : x->second, yv = y == b.end() ? "(none)" : y->second;
    if (xv != yv) differ += fmt::format(" {}={}/{}", k, xv, yv);
  }
  std::printf("  x264 options that differ (quorvan/wf-recorder):%s\n", differ.empty() ? " none" : differ.c_str());
  // Both ask for an average 30 Mbit/s (bitrate=30000); the painter's flat cells need fewer bits even
  // at the lowest quantisers, which libx264's own summary shows.
  if (!theirs.quantisers.empty()) std::printf("  wf-recorder's libx264 at the end: %s\n", theirs.quantisers.c_str());
  const bool pictures = ours.distinct * 2 >= ours.pictures && theirs.distinct * 2 >= theirs.pictures &&
                        ours.pictures > 0 && theirs.pictures > 0;
  if (!pictures) std::printf("  a file holds (nearly) one picture over and over: its encoder starved or saw nothing\n");
  return differ.empty() && ours.profile == theirs.profile && ours.colour == theirs.colour && pictures;
}

struct Painter {
  Child child;
  bool start(bool still, const std::vector<std::string>& env) {
    std::vector<std::string> args{QUORVAN_WAYLAND_BUSY_PAINTER};
    if (still) args.push_back("--still");
    child = quorvan::bench::spawn(args, {.in = true, .out = true}, env);
    const std::string ready = child.pid > 0 ? read_line(child.out, std::chrono::seconds(20)) : "";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return ready.rfind("ready", 0) == 0;
  }
  // The pictures it has committed so far and its seconds since it was ready.
  std::optional<std::pair<long long, double>> count() {
    if (child.in < 0 || write(child.in, "\n", 1) != 1) return std::nullopt;
    long long pictures = 0;
    double seconds = 0;
    // A "ready" again when the compositor gave the window its size after a first frame: skipped.
    for (int lines = 0; lines < 4; ++lines) {
      const std::string line = read_line(child.out, std::chrono::seconds(5));
      if (std::sscanf(line.c_str(), "painted %lld %lf", &pictures, &seconds) == 2) return std::make_pair(pictures, seconds);
      if (line.rfind("ready", 0) != 0) break;
    }
    return std::nullopt;
  }
  void stop() { quorvan::bench::stop_child(child, std::chrono::seconds(5)); }
};

// wf-recorder's command line for the screen track's encoder settings (ffmpeg_writer.cpp's
// open_video with the values recording.cpp passes): libx264 at preset superfast, profile high, an
// average 30 Mbit/s, a key frame every 60 pictures and never at scene cuts, no B-frames, 6 frame
// threads, no look-ahead, 4:2:0 pictures in BT.601 limited range. What wf-recorder does on its own
// is undone: it asks for crf 20 (a crf wins over a bit rate: crf=-1) and tune zerolatency, which
// means sliced threads (sliced-threads=0, threads=6) and a constant rate at its time base's 90000
// pictures a second, which leaves an average rate a few hundred bits a picture (grey pictures);
// fps=60 and force-cfr=0 give the rate control what ours has: 60 a second, paced by the timestamps.
// Its pictures are converted to limited range and described as ours are. compare_settings checks
// in the files that both encoders ran with the same options.
std::vector<std::string> wf_recorder_args(const std::string& output, const fs::path& file) {
  return {"wf-recorder", "-o", output, "-c", "libx264", "-x", "yuv420p",
          "-F", "scale=out_range=tv:out_color_matrix=bt601,format=yuv420p", "-b", "0",
          "-p", "preset=superfast", "-p", "profile=high", "-p", "crf=-1", "-p", "b=30000000",
          "-p", "g=60", "-p", "forced-idr=1", "-p", "color_range=tv", "-p", "colorspace=smpte170m",
          "-p", "color_primaries=smpte170m", "-p", "color_trc=smpte170m",
          "-p", "x264-params=fps=60:force-cfr=0:threads=6:sliced-threads=0:sync-lookahead=0:rc-lookahead=0:scenecut=0",
          "-f", file.string()};
}

class Bench {
 public:
  Bench(std::string self, int seconds, WaylandSession& session, std::vector<std::string> env, fs::path work)
      : self_(std::move(self)), seconds_(seconds), session_(session), env_(std::move(env)), work_(std::move(work)) {}

  void painting(Painter* painter) { painter_ = painter; }

  std::optional<Figures> quorvan(const std::string& name) {
    const fs::path dir = work_ / name;
    auto f = quorvan::bench::child_take(self_, seconds_, env_, session_.child_pids(), dir, painter_count());
    if (f && !ours_ && name.find("moving") != std::string::npos) {
      const fs::path whole = work_ / (name + ".mp4");
      if (join_segments(dir / "media" / "screen" / "segments", whole)) ours_ = encoder_settings(whole, f->recorded, env_);
    }
    return f;
  }

  std::optional<Figures> wf_recorder(const std::string& name) {
    const double idle = quorvan::bench::idle_cost(session_.child_pids(), seconds_);
    const fs::path out = work_ / (name + ".mp4");
    const auto painted0 = painter_ ? painter_->count() : std::nullopt;
    const double busy0 = quorvan::bench::process_cpu(session_.child_pids());
    Child rec = quorvan::bench::spawn(wf_recorder_args(session_.output_name(), out), {.err = true}, env_);
    if (rec.pid < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(seconds_));
    kill(rec.pid, SIGINT);  // wf-recorder ends its file and exits
    double peak = -1;
    const auto cpu = quorvan::bench::reap_cpu(rec.pid, std::chrono::seconds(30), &peak);
    const double busy = quorvan::bench::process_cpu(session_.child_pids()) - busy0;
    const auto painted1 = painter_ ? painter_->count() : std::nullopt;
    const std::string said = quorvan::bench::drain(rec.err, std::chrono::seconds(2));
    close(rec.err);
    const auto video = probe(out, env_);
    if (!cpu || !video) {
      std::fprintf(stderr, "capture_wayland_bench: wf-recorder did not record %s:\n%s\n", out.c_str(), said.c_str());
      return std::nullopt;
    }
    Figures f;
    f.recorder_cpu = *cpu;
    f.frames = video->first;
    f.new_pictures = video->first;  // a frame for every picture it got
    f.recorded = video->second;
    f.server_cpu = quorvan::bench::server_share(busy, idle, f.recorded, seconds_);
    f.painted_per_second = quorvan::bench::painted_rate(painted0, painted1);
    f.peak_mib = peak;
    if (!theirs_) {
      theirs_ = encoder_settings(out, f.recorded, env_);
      std::istringstream lines(said);
      for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("frame "); at != std::string::npos && line.find("Avg QP") != std::string::npos) {
          theirs_->quantisers += (theirs_->quantisers.empty() ? "" : "; ") + line.substr(at);
        }
      }
    }
    return f;
  }

  // The settings of the first take of each; false when they are missing or not the same.
  bool same_settings() const {
    if (!ours_ || !theirs_) return false;
    return compare_settings(*ours_, *theirs_);
  }

 private:
  quorvan::bench::PainterCount painter_count() {
    if (!painter_) return nullptr;
    return [p = painter_] { return p->count(); };
  }

  std::string self_;
  int seconds_;
  WaylandSession& session_;
  std::vector<std::string> env_;
  fs::path work_;
  Painter* painter_ = nullptr;
  std::optional<EncoderSettings> ours_, theirs_;
};

// Per take, figures per recorded second: recorder CPU, desktop side CPU, frames, new pictures, painted;
// and the recorded seconds.
struct PerSecond {
  double recorder = 0, server = 0, frames = 0, fresh = -1, painted = -1, recorded = 0, peak = -1;
};

void print_line(const std::string& name, const PerSecond& p, const char* note) {
  const auto figure = [](double v) { return v >= 0 ? fmt::format("{:.1f}", v) : std::string("-"); };
  std::printf("%-18s %12.3f %16.3f %12.3f %10.3f %9.1f %9s %10s %9s%s\n", name.c_str(), p.recorder, p.server,
              p.recorder + p.server, p.recorded, p.frames, figure(p.fresh).c_str(), figure(p.painted).c_str(),
              figure(p.peak).c_str(), note);
}

// The median of the values (-1 for none; values of -1 are left out).
double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

PerSecond per_second(const Figures& f) {
  PerSecond p;
  if (f.recorded <= 0) return p;
  p.recorder = f.recorder_cpu / f.recorded;
  p.server = f.server_cpu / f.recorded;
  p.frames = static_cast<double>(f.frames) / f.recorded;
  p.fresh = f.new_pictures >= 0 ? static_cast<double>(f.new_pictures) / f.recorded : -1;
  p.painted = f.painted_per_second;
  p.recorded = f.recorded;
  p.peak = f.peak_mib;
  return p;
}

// The medians over the takes, figure by figure.
PerSecond medians(const std::vector<Figures>& takes) {
  std::vector<double> recorder, server, frames, fresh, painted, recorded, peak;
  for (const auto& f : takes) {
    const PerSecond p = per_second(f);
    recorder.push_back(p.recorder);
    server.push_back(p.server);
    frames.push_back(p.frames);
    fresh.push_back(p.fresh);
    painted.push_back(p.painted);
    recorded.push_back(p.recorded);
    peak.push_back(p.peak);
  }
  return {std::max(0.0, median(recorder)),
          std::max(0.0, median(server)),
          std::max(0.0, median(frames)),
          median(fresh),
          median(painted),
          std::max(0.0, median(recorded)),
          median(peak)};
}

// Every take of one kind, then their medians.
void print(const std::string& name, const std::vector<Figures>& takes) {
  for (const auto& f : takes) {
    const PerSecond p = per_second(f);
    print_line(name, p, "");
  }
  if (takes.empty()) return;
  const PerSecond m = medians(takes);
  print_line(name, m, "  (median)");
}

// The rounds on one output size; 0 when they ran and the two encoders had the same settings.
int run_size(const std::string& self, int seconds, int rounds, int width, int height) {
  char tmpl[] = "/tmp/quorvan-wayland-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path work = tmpl;

  WaylandSession session;
  WaylandSession::Options o;
  o.width = width;
  o.height = height;
  if (!session.start(o)) {
    std::fprintf(stderr, "capture_wayland_bench: the Wayland session did not start: %s%s\n",
                 session.skip_reason().c_str(), session.error().c_str());
    return 2;
  }
  const std::vector<std::string> env = quorvan::bench::wayland_child_env(session);

  Bench bench(self, seconds, session, env, work);
  std::map<std::string, std::vector<Figures>> takes;
  int status = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    // Moving takes first in even rounds, the still one first in odd rounds; the two moving takes swap.
    const bool still_first = r % 2 == 1;
    for (int phase = 0; phase < 2 && status == 0; ++phase) {
      const bool still = (phase == 0) == still_first;
      Painter painter;
      if (!painter.start(still, env)) {
        std::fprintf(stderr, "capture_wayland_bench: the painter did not start\n");
        status = 2;
        break;
      }
      bench.painting(&painter);
      std::vector<std::string> names = still ? std::vector<std::string>{"quorvan still"}
                                             : std::vector<std::string>{"quorvan moving", "wf-recorder moving"};
      if (!still && r % 2 == 1) std::reverse(names.begin(), names.end());
      for (const auto& name : names) {
        std::string dir = fmt::format("{}-{}", name, r);
        std::replace(dir.begin(), dir.end(), ' ', '-');
        auto f = name.rfind("wf-recorder", 0) == 0 ? bench.wf_recorder(dir) : bench.quorvan(dir);
        if (!f) {
          status = 2;
          break;
        }
        takes[name].push_back(*f);
      }
      bench.painting(nullptr);
      painter.stop();
    }
  }
  session.stop();
  std::error_code ec;
  if (std::getenv("QUORVAN_BENCH_KEEP")) {
    std::printf("the takes' files are kept in %s\n", work.c_str());
  } else {
    fs::remove_all(work, ec);
  }
  if (status != 0) return status;

  std::printf(
      "capture_wayland_bench: %d rounds of %d s takes, %dx%d output of a headless sway, display "
      "recording, same x264 settings, load at the end %s\n",
      rounds, seconds, width, height, quorvan::bench::load_average().c_str());
  std::printf("%-18s %12s %16s %12s %10s %9s %9s %10s %9s\n", "take", "recorder s/s", "desktop side s/s", "total s/s",
              "recorded s", "frames/s", "new/s", "painted/s", "peak MiB");
  for (const char* name : {"quorvan moving", "wf-recorder moving", "quorvan still"}) print(name, takes[name]);
  const double moving = medians(takes["quorvan moving"]).recorder;
  const double baseline = medians(takes["wf-recorder moving"]).recorder;
  const double still = medians(takes["quorvan still"]).recorder;
  const PerSecond ours = medians(takes["quorvan moving"]), theirs = medians(takes["wf-recorder moving"]);
  std::printf(
      "moving: quorvan / wf-recorder = %.3f CPU per recorded second (goal <= 0.6), wall %.3f, peak memory "
      "%.0f MiB against %.0f MiB\n",
      baseline > 0 ? moving / baseline : 0, theirs.recorded > 0 ? ours.recorded / theirs.recorded : 0, ours.peak,
      theirs.peak);
  std::printf("still / moving (quorvan)      = %.3f (goal <= 0.5)\n", moving > 0 ? still / moving : 0);
  if (!bench.same_settings()) {
    std::printf("the two encoders did not run with the same settings: the comparison does not hold\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--record") {
    return quorvan::bench::record_main_display(std::max(1, std::atoi(argv[2])), argv[3]);
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (quorvan::testing::wayland_detail::find_program("wf-recorder").empty()) {
    std::fprintf(stderr, "capture_wayland_bench: needs wf-recorder (the baseline)\n");
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<std::pair<int, int>> sizes{{1920, 1080}, {1280, 720}};
  int w = 0, h = 0;
  if (argc > 3 && std::sscanf(argv[3], "%dx%d", &w, &h) == 2 && w > 0 && h > 0) sizes = {{w, h}};
  int status = 0;
  for (const auto& [width, height] : sizes) status = std::max(status, run_size(self, seconds, rounds, width, height));
  return status;
}
