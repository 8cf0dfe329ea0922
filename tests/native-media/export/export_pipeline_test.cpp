// Whole exports of real files made by ffmpeg in the test. The renderer here is a recording stand-in
// that copies the screen picture over the whole output and keeps what the exporter handed it for
// each frame, so that the output's pixels tell which source frame filled each output slot and the
// per-frame records (cursor, masks, keystroke overlay, webcam overlay) can be checked against the
// times. Outputs are read back with ffprobe and by decoding chosen frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <random>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/process_util.hpp"
#include "base/json/value.hpp"
#include "native-media/export/exporter.hpp"
#include "native-media/export/finishing.hpp"
#include "native-media/export/frame_cache.hpp"
#include "native-media/export/video_io.hpp"
#include "support/temp_dir.hpp"

namespace vex = quorvan::native_media::export_;
namespace mr = quorvan::native_media::renderer;
namespace pu = quorvan::commands::process_util;
namespace json = quorvan::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- programs

pu::TimedRunOutput run(std::vector<std::string> argv, std::uint64_t limit = 120) {
  std::string program = argv.front();
  argv.erase(argv.begin());
  auto r = pu::run_with_timeout(program, argv, limit);
  if (!r) return pu::TimedRunOutput{};
  return *r;
}

// A clip from an ffmpeg source description; H.264 in MP4 for video.
void make_clip(const fs::path& out, const std::string& lavfi, std::vector<std::string> codec = {"-c:v", "libx264",
                                                                                             "-pix_fmt", "yuv420p"}) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", lavfi};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  auto r = run(argv);
  ASSERT_TRUE(r.success) << r.err;
}

// Gray frames whose luma is 16 + step × the frame's number: the output's pixels tell the frame.
std::string numbered(int w, int h, int fps, double seconds, int step) {
  return fmt::format("color=c=black:s={}x{}:r={}:d={},geq=lum='16+{}*N':cb=128:cr=128", w, h, fps, seconds, step);
}

struct Probe {
  std::string codec, profile, rate, color_space;
  int width = 0, height = 0;
  long frames = 0;
  std::vector<long long> pts;  // in the stream's time base
  std::string time_base;
  bool has_audio = false;
  double audio_duration = 0;
};

std::string text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (!f) return "";
  if (f->is_string()) return f->as_string();
  if (f->is_number()) return fmt::format("{}", f->as_number());
  return "";
}

Probe probe(const fs::path& file) {
  Probe p;
  auto s = run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,profile,width,height,r_frame_rate,nb_read_packets,color_space,time_base", "-of",
                "json", file.string()});
  if (auto v = json::parse(s.out); v && v->find("streams") && !v->find("streams")->as_array().empty()) {
    const auto& st = v->find("streams")->as_array()[0];
    p.codec = text(st, "codec_name");
    p.profile = text(st, "profile");
    p.rate = text(st, "r_frame_rate");
    p.color_space = text(st, "color_space");
    p.time_base = text(st, "time_base");
    p.width = std::atoi(text(st, "width").c_str());
    p.height = std::atoi(text(st, "height").c_str());
    p.frames = std::atol(text(st, "nb_read_packets").c_str());
  }
  auto pk = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of", "csv=p=0",
                 file.string()});
  std::istringstream lines(pk.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line != "N/A") p.pts.push_back(std::atoll(line.c_str()));
  }
  std::sort(p.pts.begin(), p.pts.end());
  auto a = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type,duration", "-of",
                "json", file.string()});
  if (auto v = json::parse(a.out); v && v->find("streams") && !v->find("streams")->as_array().empty()) {
    p.has_audio = true;
    p.audio_duration = std::atof(text(v->find("streams")->as_array()[0], "duration").c_str());
  }
  return p;
}

// Frame `index` of the file as RGB bytes.
std::string frame_rgb(const fs::path& file, int index) {
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf", fmt::format("select=eq(n\\,{})", index),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return r.out;
}

// The source frame number shown by an output frame of a numbered clip (luma step `step`).
int shown_number(const fs::path& file, int index, int step) {
  std::string rgb = frame_rgb(file, index);
  if (rgb.size() < 3) return -1;
  // Limited-range luma 16 + step·N decodes to gray step·N·255/219.
  double gray = static_cast<unsigned char>(rgb[rgb.size() / 2]);
  return static_cast<int>(std::lround(gray / (step * 255.0 / 219.0)));
}

// Mono 8 kHz samples of a file's audio.
std::vector<std::int16_t> samples(const fs::path& file) {
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vn", "-ac", "1", "-ar", "8000", "-f",
                "s16le", "-"});
  std::vector<std::int16_t> out(r.out.size() / 2);
  std::memcpy(out.data(), r.out.data(), out.size() * 2);
  return out;
}

// Seconds until the sound is clearly on; -1 when it never is.
double onset(const std::vector<std::int16_t>& s) {
  for (std::size_t i = 0; i + 80 <= s.size(); i += 40) {
    double sum = 0;
    for (std::size_t j = i; j < i + 80; ++j) sum += static_cast<double>(s[j]) * s[j];
    if (std::sqrt(sum / 80) / 32768.0 > 0.05) return static_cast<double>(i) / 8000;
  }
  return -1;
}

// ---------------------------------------------------------------- the recording renderer

// A renderer's mask names its type by a view into the export's inputs, which go with the export:
// the record keeps its own copy of the name.
struct RecordedMask : mr::MrMaskRegion {
  std::string type;
  explicit RecordedMask(const mr::MrMaskRegion& m) : mr::MrMaskRegion(m), type(m.type) {}
};

struct FrameRecord {
  bool has_cursor = false;
  float cursor_opacity = 0;
  bool clicking = false;
  std::vector<RecordedMask> masks;
  float shortcut_opacity = 0;
  bool has_webcam = false;
  mr::MrWebcamOverlay overlay;
  float zoom_level = 1;
};

struct RenderLog {
  std::mutex mutex;
  std::vector<FrameRecord> frames;
  std::atomic<int> rendered{0};
  std::chrono::milliseconds delay{0};
};

class RecordingRenderer final : public mr::MrRenderer {
 public:
  RecordingRenderer(mr::MrRendererSettings s, std::shared_ptr<RenderLog> log) : MrRenderer(std::move(s)), log_(log) {}
  mr::MrBackend backend() const override { return mr::MrBackend::Gl; }
  std::pair<float, float> content_size(std::uint32_t w, std::uint32_t h) const override {
    return {static_cast<float>(w), static_cast<float>(h)};
  }
  mr::MrVideoLayout recording_layout(std::uint32_t w, std::uint32_t h, const mr::VexZoomState* zoom) const override {
    return video_layout(w, h, zoom);
  }
  bool render_frame(const mr::MrFrameInputs& in, const mr::MrOutputFrame& out) override {
    const mr::MrFrame& screen = in.screen;
    FrameRecord r;
    r.has_cursor = in.cursor.has_value();
    if (in.cursor) {
      r.cursor_opacity = in.cursor->opacity;
      r.clicking = in.cursor->clicking;
    }
    for (const auto& m : in.masks) r.masks.emplace_back(m);
    r.shortcut_opacity = in.shortcut ? in.shortcut->opacity : 0;
    r.has_webcam = in.webcam.has_value();
    if (in.webcam_overlay) r.overlay = *in.webcam_overlay;
    if (in.zoom) r.zoom_level = in.zoom->level;
    for (std::uint32_t y = 0; y < out.height; ++y) {
      std::uint8_t* dst = out.row(y);
      const std::uint8_t* src = screen.row(y * screen.height / out.height);
      for (std::uint32_t x = 0; x < out.width; ++x) std::memcpy(dst + x * 4, src + (x * screen.width / out.width) * 4, 4);
    }
    {
      std::lock_guard lock(log_->mutex);
      log_->frames.push_back(std::move(r));
    }
    ++log_->rendered;
    if (log_->delay.count() > 0) std::this_thread::sleep_for(log_->delay);
    return true;
  }

 private:
  std::shared_ptr<RenderLog> log_;
};

vex::ChildRunner ffmpeg() {
  return [](const std::vector<std::string>& args, std::uint64_t limit) {
    vex::ChildRun out;
    auto r = pu::run_with_timeout("ffmpeg", args, limit);
    if (!r) return out;
    out.started = true;
    out.success = r->success;
    out.diagnostics = r->err;
    return out;
  };
}

class ExportPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = quorvan::testing::make_temp_dir("export");
    log_ = std::make_shared<RenderLog>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  vex::VexExportConfig config(const fs::path& screen, const fs::path& out, std::uint32_t w, std::uint32_t h, int fps) {
    vex::VexExportConfig c;
    c.screen_path = screen.string();
    c.output_path = out.string();
    c.output_width = w;
    c.output_height = h;
    c.fps = fps;
    c.bitrate = 4'000'000;
    c.cursor_settings.spring_on = false;
    c.zoom_settings.spring_on = false;
    c.motion_blur.enabled = false;
    c.run_ffmpeg = ffmpeg();
    c.preset = "ultrafast";
    auto log = log_;
    c.create_renderer = [log](const mr::MrRendererSettings& s, const std::optional<fs::path>&,
                              const mr::MrCursorConfigs&) -> std::unique_ptr<mr::MrRenderer> {
      return std::make_unique<RecordingRenderer>(s, log);
    };
    return c;
  }

  vex::VexExportResult export_ok(const vex::VexExportConfig& c) {
    vex::VexExportResult r;
    EXPECT_EQ(vex::vex_export(c, {}, r), 0) << r.error;
    EXPECT_TRUE(r.success) << r.error;
    return r;
  }

  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::shared_ptr<RenderLog> log_;
};

// ---------------------------------------------------------------- video

// The webcam's cache over a real video keeps the frames as decoded and makes each answer's RGBA
// picture itself: every answer is byte for byte the picture the decoder gives for that frame, also
// when a request goes back to a frame answered before another one, and an answer the caller holds
// stays as it was while later ones are made.
TEST_F(ExportPipeline, WebcamCacheAnswersTheDecodersPictures) {
  const fs::path cam = dir_ / "cam.mp4";
  make_clip(cam, "testsrc2=size=320x180:rate=30:duration=3");
  std::vector<std::vector<std::uint8_t>> decoded;
  {
    auto reader = vex::VideoDecoder::open(cam.string());
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE((*reader)->set_range(0, std::numeric_limits<double>::infinity()));
    vex::RgbaImage img;
    double t = 0;
    for (;;) {
      auto got = (*reader)->next(img, t);
      ASSERT_TRUE(got) << got.error();
      if (!*got) break;
      decoded.emplace_back(img.pixels.begin(), img.pixels.begin() + std::ptrdiff_t(img.stride) * img.height);
    }
  }
  ASSERT_EQ(decoded.size(), 90u);
  auto reader = vex::VideoDecoder::open(cam.string(), 2);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE((*reader)->set_range(0, std::numeric_limits<double>::infinity()));
  vex::FrameCache cache(std::move(*reader), 0.5, vex::FrameCache::kExportCapacity);
  auto same_as = [&](const std::shared_ptr<const vex::RgbaImage>& img, std::size_t frame) {
    return img && img->width == 320 && img->height == 180 &&
           std::equal(decoded[frame].begin(), decoded[frame].end(), img->pixels.begin());
  };
  // Screen time t asks for webcam time t - 0.5: frame floor((t - 0.5) * 30), the first before 0.5 s.
  struct Ask {
    double t;
    std::size_t frame;
  };
  const Ask asks[] = {{0.2, 0},   {0.5, 0},  {0.54, 1}, {1.0, 15},  {1.01, 15}, {1.5, 30},
                      {1.45, 28}, {1.5, 30}, {2.9, 72}, {3.49, 89}, {9.0, 89}};
  std::shared_ptr<const vex::RgbaImage> held;
  for (const Ask& a : asks) {
    auto img = cache.get_frame_for_time(a.t + 1e-6);
    EXPECT_TRUE(same_as(img, a.frame)) << "screen time " << a.t << ", frame " << a.frame;
    if (a.frame == 15) held = img;
  }
  EXPECT_TRUE(same_as(held, 15)) << "a held answer changed under the caller";
}

TEST_F(ExportPipeline, WholeVideoFrameForFrame) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 2, 3));
  const fs::path out = dir_ / "out.mp4";
  std::vector<std::pair<std::string, float>> reports;
  vex::VexExportResult r;
  ASSERT_EQ(vex::vex_export(config(screen, out, 160, 90, 30),
                            [&](std::string_view m, float f) { reports.emplace_back(std::string(m), f); }, r),
            0)
      << r.error;
  EXPECT_EQ(r.total_frames, 60);
  EXPECT_NEAR(r.duration_seconds, 2.0, 1e-9);
  EXPECT_EQ(r.output_path, out.string());
  const Probe p = probe(out);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.profile, "High");
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 90);
  EXPECT_EQ(p.rate, "30/1");
  EXPECT_EQ(p.frames, 60);
  EXPECT_FALSE(p.has_audio);
  for (int i : {0, 1, 17, 30, 59}) EXPECT_EQ(shown_number(out, i, 3), i) << "output frame " << i;
  // Progress: "Frame 50/60" on the way, "Export complete" at 1 last.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, "Export complete");
  EXPECT_EQ(reports.back().second, 1.0f);
  EXPECT_NE(std::find_if(reports.begin(), reports.end(),
                         [](const auto& x) { return x.first.rfind("Frame 50/60 (", 0) == 0; }),
            reports.end());
  // Nothing but the output is left in the folder.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"out.mp4", "screen.mp4"}));
}

TEST_F(ExportPipeline, TimeScalesFillOrSkipSlots) {
  const fs::path screen30 = dir_ / "s30.mp4";
  const fs::path screen60 = dir_ / "s60.mp4";
  make_clip(screen30, numbered(160, 90, 30, 5, 2));
  make_clip(screen60, numbered(160, 90, 60, 2, 2));
  struct Case {
    const char* name;
    fs::path screen;
    int fps;
    const char* segments;
    std::int64_t frames;
    double duration;
    std::vector<std::pair<int, int>> shown;  // output frame, source frame number
  };
  const Case cases[] = {
      // 5 s at time scale 2 and 30 fps: 300 frames, each source frame twice.
      {"x2", screen30, 30, R"([{"start":0,"end":5,"timeScale":2}])", 300, 10.0, {{0, 0}, {1, 0}, {2, 1}, {101, 50}}},
      // Half speed of a 60 fps source at 60 fps: every other source frame.
      {"x0.5", screen60, 60, R"([{"start":0,"end":2,"timeScale":0.5}])", 60, 1.0, {{0, 0}, {10, 20}, {29, 58}}},
      // Two pieces: the result's duration is the sum of their output lengths.
      {"cut", screen30, 30, R"([{"start":1,"end":2},{"start":3,"end":3.5,"timeScale":2}])", 60, 2.0,
       {{0, 30}, {29, 59}, {30, 90}, {31, 90}, {32, 91}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / fmt::format("{}.mp4", c.name);
    auto cfg = config(c.screen, out, 160, 90, c.fps);
    cfg.segments_json = c.segments;
    auto r = export_ok(cfg);
    EXPECT_EQ(r.total_frames, c.frames);
    EXPECT_NEAR(r.duration_seconds, c.duration, 1e-6);
    EXPECT_EQ(probe(out).frames, c.frames);
    for (auto [index, number] : c.shown) EXPECT_EQ(shown_number(out, index, 2), number) << "output frame " << index;
  }
}

TEST_F(ExportPipeline, OutputClockIsOneTickPerFrame) {
  // 48 and 144 do not divide 600: every frame still lasts exactly one tick of 1/fps.
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 1, 2));
  for (int fps : {48, 144}) {
    SCOPED_TRACE(fps);
    const fs::path out = dir_ / fmt::format("{}.mp4", fps);
    auto r = export_ok(config(screen, out, 160, 90, fps));
    EXPECT_EQ(r.total_frames, fps);
    const Probe p = probe(out);
    EXPECT_EQ(p.rate, fmt::format("{}/1", fps));
    ASSERT_EQ(static_cast<int>(p.pts.size()), fps);
    ASSERT_EQ(p.time_base.find('/') != std::string::npos, true);
    const long long den = std::atoll(p.time_base.substr(p.time_base.find('/') + 1).c_str());
    ASSERT_EQ(den % fps, 0) << p.time_base;
    const long long tick = den / fps;
    for (std::size_t i = 1; i < p.pts.size(); ++i) ASSERT_EQ(p.pts[i] - p.pts[i - 1], tick) << "frame " << i;
  }
}

TEST_F(ExportPipeline, OddSizesAreRoundedDownToEven) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 0.5, 2));
  const fs::path out = dir_ / "odd.mp4";
  export_ok(config(screen, out, 321, 181, 30));
  const Probe p = probe(out);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 180);
}

TEST_F(ExportPipeline, ColoursSurviveTheMatrices) {
  // The screen track is BT.601; an HD output is BT.709 and says so; the colour is the same.
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, "color=c=0xC83C28:s=320x180:r=30:d=0.5",
            {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_primaries", "smpte170m",
             "-color_trc", "smpte170m", "-color_range", "tv"});
  struct Case {
    std::uint32_t w, h;
    const char* space;
  };
  for (const auto& c : {Case{1280, 720, "bt709"}, Case{320, 180, "smpte170m"}}) {
    SCOPED_TRACE(c.space);
    const fs::path out = dir_ / fmt::format("{}.mp4", c.space);
    auto cfg = config(screen, out, c.w, c.h, 30);
    cfg.bitrate = 8'000'000;
    export_ok(cfg);
    EXPECT_EQ(probe(out).color_space, c.space);
    std::string rgb = frame_rgb(out, 5);
    ASSERT_GE(rgb.size(), 3u);
    std::size_t mid = (rgb.size() / 6) * 3;
    EXPECT_NEAR(static_cast<unsigned char>(rgb[mid]), 0xC8, 6);
    EXPECT_NEAR(static_cast<unsigned char>(rgb[mid + 1]), 0x3C, 6);
    EXPECT_NEAR(static_cast<unsigned char>(rgb[mid + 2]), 0x28, 6);
  }
}

TEST_F(ExportPipeline, GifByExtensionInCapitals) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 1, 2));
  const fs::path out = dir_ / "clip.GIF";
  std::vector<std::string> phases;
  vex::VexExportResult r;
  ASSERT_EQ(vex::vex_export(config(screen, out, 160, 90, 60),
                            [&](std::string_view m, float) { phases.emplace_back(m); }, r),
            0)
      << r.error;
  const Probe p = probe(out);
  EXPECT_EQ(p.codec, "gif");
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.frames, 24);  // one second at 24 frames a second
  EXPECT_NE(std::find(phases.begin(), phases.end(), "Converting to GIF..."), phases.end());
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"clip.GIF", "screen.mp4"}));
}

// A GIF as the export command asks for it: rendered at the GIF's own size and rate, then a palette
// pass and a pass that uses it. The result is a looping GIF at 24 frames a second, at most 1024 wide,
// that decodes to the end; nothing but it is left beside the output.
TEST_F(ExportPipeline, GifAtItsOwnSizeAndRateLoopsAndPlays) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, "testsrc2=s=1280x720:r=60:d=2");
  const fs::path out = dir_ / "clip.gif";
  const vex::GifSize size = vex::gif_frame_size(1280, 720);
  auto cfg = config(screen, out, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height),
                    vex::gif_frame_rate(60));
  const auto r = export_ok(cfg);
  EXPECT_EQ(r.total_frames, 48);  // the intermediate is already at the GIF's rate
  const Probe p = probe(out);
  EXPECT_EQ(p.codec, "gif");
  EXPECT_EQ(p.width, 1024);
  EXPECT_EQ(p.height, 576);
  EXPECT_EQ(p.rate, "24/1");
  EXPECT_EQ(p.frames, 48);
  // Loops for ever: the application extension with a loop count of 0.
  std::ifstream f(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto netscape = bytes.find("NETSCAPE2.0");
  ASSERT_NE(netscape, std::string::npos);
  ASSERT_GE(bytes.size(), netscape + 15);
  EXPECT_EQ(bytes.substr(netscape + 11, 4), std::string("\x03\x01\x00\x00", 4));
  // Plays: every frame decodes without an error.
  auto played = run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", out.string(), "-f", "null", "-"});
  EXPECT_TRUE(played.success) << played.err;
  EXPECT_TRUE(played.err.empty()) << played.err;
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"clip.gif", "screen.mp4"}));
}

TEST_F(ExportPipeline, FilesNamedLikeIntermediatesAreLeftAlone) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 0.5, 2));
  make_clip(dir_ / "mic.m4a", "sine=frequency=440:duration=1", {"-c:a", "aac"});
  for (const char* name : {"out.mp4.video.mp4", "out.gif.render.mp4"}) {
    std::ofstream(dir_ / name) << "mine";
  }
  auto mp4 = config(screen, dir_ / "out.mp4", 160, 90, 30);
  mp4.audio_path = (dir_ / "mic.m4a").string();
  export_ok(mp4);
  export_ok(config(screen, dir_ / "out.gif", 160, 90, 30));
  for (const char* name : {"out.mp4.video.mp4", "out.gif.render.mp4"}) {
    std::ifstream f(dir_ / name);
    std::string content;
    f >> content;
    EXPECT_EQ(content, "mine") << name;
  }
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"mic.m4a", "out.gif", "out.gif.render.mp4", "out.mp4",
                                                        "out.mp4.video.mp4", "screen.mp4"}));
  EXPECT_TRUE(probe(dir_ / "out.mp4").has_audio);
}

TEST_F(ExportPipeline, FailuresAnswerTheirText) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 0.5, 2));
  struct Case {
    const char* name;
    std::function<void(vex::VexExportConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"cursor", [](auto& c) { c.cursor_json = "{"; }, "Failed to parse cursor data"},
      {"zoom", [](auto& c) { c.zoom_json = "{}"; }, "Failed to parse zoom keyframes"},
      {"segments", [](auto& c) { c.segments_json = "[1"; }, "Failed to parse segments"},
      {"events", [](auto& c) { c.input_events_json = "x"; }, "Failed to parse input events"},
      {"masks", [](auto& c) { c.masks_json = "{\"a\":1}"; }, "Failed to parse masks"},
      {"renderer", [](auto& c) { c.create_renderer = [](auto&, auto&, auto&) { return nullptr; }; },
       "Failed to create Metal renderer"},
      {"no video", [&](auto& c) { c.screen_path = (dir_ / "missing.mp4").string(); }, "Failed to load video: "},
      {"gif without ffmpeg", [&](auto& c) {
         c.output_path = (dir_ / "x.gif").string();
         c.run_ffmpeg = [](const auto&, auto) { return vex::ChildRun{}; };
       },
       "Failed to convert export to GIF (ffmpeg unavailable or failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(screen, dir_ / "out.mp4", 160, 90, 30);
    c.change(cfg);
    vex::VexExportResult r;
    EXPECT_EQ(vex::vex_export(cfg, {}, r), -1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"screen.mp4"}));
}

TEST_F(ExportPipeline, ASecondExportIsRefusedWhileOneRuns) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 1, 2));
  log_->delay = 20ms;
  vex::VexExportResult first;
  std::int32_t first_code = 99;
  std::thread running([&] { first_code = vex::vex_export(config(screen, dir_ / "a.mp4", 160, 90, 30), {}, first); });
  while (log_->rendered.load() == 0) std::this_thread::sleep_for(1ms);
  vex::VexExportResult second;
  EXPECT_EQ(vex::vex_export(config(screen, dir_ / "b.mp4", 160, 90, 30), {}, second), -1);
  EXPECT_EQ(second.error, "Export already in progress");
  EXPECT_FALSE(vex::ExportBusy::try_take().has_value());
  running.join();
  EXPECT_EQ(first_code, 0) << first.error;
  EXPECT_EQ(first.total_frames, 30);
  EXPECT_FALSE(fs::exists(dir_ / "b.mp4"));
  EXPECT_TRUE(vex::ExportBusy::try_take().has_value());
}

// ---------------------------------------------------------------- per-frame records

TEST_F(ExportPipeline, CursorMasksAndKeystrokesFollowTheTimes) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 5, 1));
  auto cfg = config(screen, dir_ / "out.mp4", 160, 90, 30);
  cfg.segments_json = R"([{"start":0,"end":1,"hideCursor":true},{"start":1,"end":5}])";
  cfg.masks_json = R"([{"type":"highlight","x":0.1,"y":0.1,"width":0.2,"height":0.2,"blur":10,"opacity":0.8,
                        "startTime":2,"endTime":4}])";
  cfg.shortcut.enabled = true;
  // Older takes' "keypress" records, then key presses as the input tap records them ("keyDown" and
  // "keyUp"): Shift alone makes no shortcut, and a release is no press.
  cfg.input_events_json = R"([{"type":"keypress","timestamp":500,"key":"s","hasShift":true},
                              {"type":"keypress","timestamp":1000,"key":"c","hasCommand":true},
                              {"type":"keyDown","timestamp":2700,"character":"S","hasShift":true},
                              {"type":"keyDown","timestamp":3000,"character":"A","hasControl":true},
                              {"type":"keyUp","timestamp":3080,"character":"A","hasControl":true}])";
  export_ok(cfg);
  ASSERT_EQ(log_->frames.size(), 150u);  // one record per decoded frame, at i/30 s
  auto at = [&](double t) -> const FrameRecord& { return log_->frames[static_cast<std::size_t>(std::lround(t * 30))]; };
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(log_->frames[i].cursor_opacity, 0) << i;
    EXPECT_FALSE(log_->frames[i].clicking) << i;
  }
  struct MaskCase {
    double t;
    double strength;  // of 1
  };
  for (const auto& c : {MaskCase{1.9, -1}, MaskCase{2.1, 0.5}, MaskCase{2.2, 1}, MaskCase{3.0, 1}, MaskCase{3.8, 1},
                        MaskCase{3.9, 0.5}, MaskCase{4.1, -1}}) {
    SCOPED_TRACE(c.t);
    const FrameRecord& f = at(c.t);
    if (c.strength < 0) {
      EXPECT_TRUE(f.masks.empty());
      continue;
    }
    ASSERT_EQ(f.masks.size(), 1u);
    EXPECT_EQ(f.masks[0].type, "highlight");
    EXPECT_NEAR(f.masks[0].opacity, 1 - 0.2 * c.strength, 1e-3);  // from undimmed to 0.8
    EXPECT_NEAR(f.masks[0].blur, 10 * c.strength, 1e-3);
  }
  struct KeyCase {
    double t;
    float opacity;
  };
  // The shift-only presses at 0.5 s and 2.7 s never show; the command press shows from 1 s for 1.5 s,
  // the Ctrl press from 3 s (its release at 3.08 s starts nothing new).
  for (const auto& c :
       {KeyCase{0.6, 0}, KeyCase{0.9, 0}, KeyCase{1.0, 0.9f}, KeyCase{2.0, 0.9f}, KeyCase{2.4, 0.45f}, KeyCase{2.5, 0},
        KeyCase{2.8, 0}, KeyCase{3.0, 0.9f}, KeyCase{4.0, 0.9f}, KeyCase{4.4, 0.45f}, KeyCase{4.5, 0}}) {
    EXPECT_NEAR(at(c.t).shortcut_opacity, c.opacity, 2e-3) << c.t;
  }
}

// A take whose desktop gave no cursor samples shows no cursor (none resting in the middle); the same
// take with one sample in the middle shows one there, so the check can see a cursor.
TEST_F(ExportPipeline, NoCursorSamplesNoCursor) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, "color=c=0x285078:s=320x180:r=30:d=1");
  struct Case {
    std::string name, cursor_json;
    bool cursor_seen;
  };
  const Case cases[] = {
      {"an empty list", "[]", false},
      {"no text at all", "", false},
      {"one sample in the middle", R"([{"x":0.5,"y":0.5,"timestamp":0,"cursorType":"arrow"}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "out.mp4";
    auto cfg = config(screen, out, 320, 180, 30);
    cfg.create_renderer = nullptr;  // the real one
    cfg.cursor_settings.enabled = true;
    cfg.cursor_json = c.cursor_json;
    export_ok(cfg);
    // The largest difference from the take's colour anywhere in the first frame.
    const std::string rgb = frame_rgb(out, 0);
    ASSERT_EQ(rgb.size(), 320u * 180u * 3u);
    int worst = 0;
    const int want[3] = {0x28, 0x50, 0x78};
    for (std::size_t i = 0; i < rgb.size(); ++i)
      worst = std::max(worst, std::abs(int(static_cast<unsigned char>(rgb[i])) - want[i % 3]));
    if (c.cursor_seen) EXPECT_GT(worst, 60);
    else EXPECT_LE(worst, 6);
  }
}

// A "Dim outside" mask seen in the written video, drawn by the real renderer: its first frames are
// never darker than the undimmed picture before it, and the dimming deepens to the mask's own.
TEST_F(ExportPipeline, DimOutsideFadesInFromUndimmed) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, "color=c=0xB4B4B4:s=320x180:r=30:d=2");
  const fs::path out = dir_ / "out.mp4";
  auto cfg = config(screen, out, 320, 180, 30);
  cfg.create_renderer = nullptr;  // the real one
  cfg.cursor_settings.enabled = false;
  cfg.masks_json = R"([{"type":"highlight","x":0.7,"y":0.7,"width":0.2,"height":0.2,"blur":0,"opacity":0.5,
                        "startTime":0.5,"endTime":1.5}])";
  export_ok(cfg);
  // The red of a pixel outside the rectangle, frame by frame around the mask's start.
  auto outside = [&](int frame) {
    const std::string rgb = frame_rgb(out, frame);
    if (rgb.size() < 3) return -1;
    return int(static_cast<unsigned char>(rgb[(40 * 320 + 40) * 3]));
  };
  const int undimmed = outside(12);  // 0.4 s
  ASSERT_GT(undimmed, 150);
  int previous = undimmed;
  for (int frame = 15; frame <= 22; ++frame) {  // 0.5 s .. 0.73 s: the fade and just after it
    const int v = outside(frame);
    SCOPED_TRACE(frame);
    EXPECT_GE(v, undimmed / 2 - 3);  // never darker than the mask's own dimming
    EXPECT_LE(v, previous + 2);      // the dimming only deepens
    previous = v;
  }
  EXPECT_GE(outside(15), undimmed - 3);  // the first masked frame is the undimmed picture
  EXPECT_NEAR(outside(24), undimmed / 2, 3);  // 0.8 s: fully dimmed
}

TEST_F(ExportPipeline, WebcamShrinksWithTheZoomAndKeepsItsOffset) {
  const fs::path screen = dir_ / "screen.mp4";
  const fs::path cam = dir_ / "cam.mp4";
  make_clip(screen, numbered(160, 90, 30, 3, 1));
  make_clip(cam, "color=c=0x00FF00:s=64x64:r=30:d=3");
  auto cfg = config(screen, dir_ / "out.mp4", 320, 180, 30);
  cfg.webcam_path = cam.string();
  cfg.webcam_settings.size = 0.25f;
  cfg.webcam_settings.scale_on_zoom = 0.7f;
  cfg.zoom_json = R"([{"timestamp":0,"duration":1,"zoomLevel":1.5},{"timestamp":1.5,"duration":1.5,"zoomLevel":2.5}])";
  export_ok(cfg);
  ASSERT_EQ(log_->frames.size(), 90u);
  const float full = 0.25f * 320;
  int seen15 = 0, seen2 = 0, seen1 = 0;
  for (const auto& f : log_->frames) {
    ASSERT_TRUE(f.has_webcam);
    ASSERT_TRUE(f.overlay.enabled);
    const float expected = f.zoom_level > 1 ? full * (1 - 0.3f * std::min(f.zoom_level - 1, 1.0f)) : full;
    EXPECT_NEAR(f.overlay.size, expected, 1e-3) << f.zoom_level;
    EXPECT_NEAR(f.overlay.x, 320 - f.overlay.size - 20, 1e-3);
    EXPECT_NEAR(f.overlay.y, 180 - f.overlay.size - 20, 1e-3);
    EXPECT_NEAR(f.overlay.cornerRadius, f.overlay.size / 2, 1e-3);
    if (std::fabs(f.zoom_level - 1.5f) < 1e-4) {
      ++seen15;
      EXPECT_NEAR(f.overlay.size, full * 0.85f, 1e-3);
    }
    if (f.zoom_level >= 2) {
      ++seen2;
      EXPECT_NEAR(f.overlay.size, full * 0.7f, 1e-3);
    }
    if (f.zoom_level <= 1) ++seen1;
  }
  EXPECT_GT(seen15, 0);
  EXPECT_GT(seen2, 0);
  EXPECT_GT(seen1, 0);
}

// ---------------------------------------------------------------- audio

TEST_F(ExportPipeline, MicrophoneIsHeardAtItsOffset) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 3, 1));
  make_clip(dir_ / "mic.m4a", "sine=frequency=440:duration=4", {"-c:a", "aac"});
  struct Case {
    const char* name;
    double screen_offset, audio_offset;
    bool enhance;
    const char* segments;
    double expected_onset;  // seconds into the export
    double duration;
  };
  const Case cases[] = {
      {"later", 0, 0.8, false, "", 0.8, 3},
      {"enhanced", 0, 0.8, true, "", 0.8, 3},
      // The screen started 0.5 s after the microphone: the first half second of sound is cut.
      {"earlier", 0.5, 0, false, "", 0.0, 3},
      // Time scale 2 from 1 s: the sound that starts 0.8 s in is heard from the start, at half speed.
      {"slow", 0, 0.8, false, R"([{"start":0.5,"end":2,"timeScale":2}])", 0.6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / fmt::format("{}.mp4", c.name);
    auto cfg = config(screen, out, 160, 90, 30);
    cfg.audio_path = (dir_ / "mic.m4a").string();
    cfg.screen_offset = c.screen_offset;
    cfg.audio_offset = c.audio_offset;
    cfg.enhance_audio = c.enhance;
    cfg.segments_json = c.segments;
    auto r = export_ok(cfg);
    const Probe p = probe(out);
    ASSERT_TRUE(p.has_audio);
    EXPECT_NEAR(p.audio_duration, r.duration_seconds, 0.1);
    EXPECT_NEAR(onset(samples(out)), c.expected_onset, 0.06);
  }
}

TEST_F(ExportPipeline, ANoiseModelPathWithGraphCharactersStaysOnePath) {
  // The model is no model (ffmpeg cannot read it): the merge fails, and so does the export. That
  // ffmpeg found the file and tried to read it shows the path arrived whole.
  const fs::path resources = dir_ / "res ' : , [x];y\\z";
  fs::create_directories(resources);
  const fs::path model = resources / "sh.rnnn";
  std::ofstream(model) << "not a model";
  const std::string graph = "[0:a]arnndn=model=" + vex::escape_filter_graph_path(model.string()) + "[o]";
  auto direct = run({"ffmpeg", "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "sine=d=0.2", "-filter_complex",
                     graph, "-map", "[o]", "-f", "null", "-"});
  EXPECT_NE(direct.err.find("Invalid data found when processing input"), std::string::npos) << direct.err;
  const std::string missing = "[0:a]arnndn=model=" + vex::escape_filter_graph_path((resources / "none").string()) + "[o]";
  auto absent = run({"ffmpeg", "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "sine=d=0.2", "-filter_complex",
                     missing, "-map", "[o]", "-f", "null", "-"});
  EXPECT_EQ(absent.err.find("Invalid data found when processing input"), std::string::npos);

  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 1, 2));
  make_clip(dir_ / "mic.m4a", "sine=frequency=440:duration=1", {"-c:a", "aac"});
  auto cfg = config(screen, dir_ / "out.mp4", 160, 90, 30);
  cfg.audio_path = (dir_ / "mic.m4a").string();
  cfg.enhance_audio = true;
  cfg.noise_model_path = model.string();
  vex::VexExportResult r;
  EXPECT_EQ(vex::vex_export(cfg, {}, r), -1);
  EXPECT_EQ(r.error.rfind("Failed to merge audio: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("Invalid data found when processing input"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
}

// ---------------------------------------------------------------- broken inputs and failing stages

// A renderer that draws as the recording one does until picture `fail_from`, then fails (or throws).
class FailingRenderer final : public mr::MrRenderer {
 public:
  FailingRenderer(mr::MrRendererSettings s, std::shared_ptr<RenderLog> log, int fail_from, bool throws)
      : MrRenderer(s), inner_(s, log), log_(log), fail_from_(fail_from), throws_(throws) {}
  mr::MrBackend backend() const override { return mr::MrBackend::Gl; }
  std::pair<float, float> content_size(std::uint32_t w, std::uint32_t h) const override {
    return {static_cast<float>(w), static_cast<float>(h)};
  }
  mr::MrVideoLayout recording_layout(std::uint32_t w, std::uint32_t h, const mr::VexZoomState* zoom) const override {
    return video_layout(w, h, zoom);
  }
  bool render_frame(const mr::MrFrameInputs& in, const mr::MrOutputFrame& out) override {
    if (calls_++ >= fail_from_) {
      ++log_->rendered;
      if (throws_) throw std::runtime_error("the GPU went away");
      return false;
    }
    return inner_.render_frame(in, out);
  }

 private:
  RecordingRenderer inner_;
  std::shared_ptr<RenderLog> log_;
  int fail_from_;
  bool throws_;
  int calls_ = 0;
};

std::string slurp(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(ExportPipeline, BrokenResultsAreFailures) {
  // A 10 s take: every failing case stops long before its end.
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 10, 1),
            {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", "-movflags", "+faststart"});
  // The same take cut in half, as a copy that stopped half way (its index, at the front, is whole).
  const std::string whole = slurp(screen);
  std::ofstream(dir_ / "cut.mp4", std::ios::binary) << whole.substr(0, whole.size() / 2);
  // A microphone and a camera preview that are no media files.
  for (const char* name : {"junk.m4a", "junk.mp4"}) {
    std::ofstream junk(dir_ / name, std::ios::binary);
    std::mt19937 rng(7);
    for (int i = 0; i < 64 * 1024; ++i) junk.put(static_cast<char>(rng()));
  }
  auto failing_renderer = [this](int from, bool throws) {
    auto log = log_;
    return [log, from, throws](const mr::MrRendererSettings& s, const std::optional<fs::path>&,
                               const mr::MrCursorConfigs&) -> std::unique_ptr<mr::MrRenderer> {
      return std::make_unique<FailingRenderer>(s, log, from, throws);
    };
  };
  const std::string junk_webcam = (dir_ / "junk.mp4").string();
  const std::string junk_webcam_error = "Failed to load the webcam video " + junk_webcam + ": ";
  struct Case {
    const char* name;
    std::function<void(vex::VexExportConfig&)> change;
    std::vector<std::string> error_parts;  // in the answer's text, in this order
    int max_rendered;                      // the renderer is not called again after the failure
  };
  const Case cases[] = {
      {"junk audio", [&](auto& c) { c.audio_path = (dir_ / "junk.m4a").string(); }, {"Failed to merge audio: "}, 300},
      {"junk webcam", [&](auto& c) { c.webcam_path = junk_webcam; }, {junk_webcam_error, "Invalid data"}, 0},
      {"renderer fails from picture 30", [&](auto& c) { c.create_renderer = failing_renderer(30, false); },
       {"Export failed: render failed at frame 30 (1.000s): ", "could not draw"}, 31},
      {"renderer throws at picture 45", [&](auto& c) { c.create_renderer = failing_renderer(45, true); },
       {"Export failed: the compose stage stopped: the GPU went away"}, 46},
      {"preview cut in half", [&](auto& c) { c.screen_path = (dir_ / "cut.mp4").string(); },
       {"Export failed: decode failed at frame ", "video: "}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "out.mp4";
    // An older export under the output's name stays as it was.
    std::ofstream(out) << "before";
    log_->rendered = 0;
    auto cfg = config(screen, out, 160, 90, 30);
    c.change(cfg);
    vex::VexExportResult r;
    EXPECT_EQ(vex::vex_export(cfg, {}, r), -1);
    EXPECT_FALSE(r.success);
    std::size_t at = 0;
    for (const std::string& part : c.error_parts) {
      at = r.error.find(part, at);
      EXPECT_NE(at, std::string::npos) << "'" << part << "' in: " << r.error;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(slurp(out), "before");
    EXPECT_LE(log_->rendered.load(), c.max_rendered);
    // No piece of the failed export is left beside it.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"cut.mp4", "junk.m4a", "junk.mp4", "out.mp4", "screen.mp4"}));
    // The export slot is free again.
    EXPECT_TRUE(vex::ExportBusy::try_take().has_value());
  }
}

// Every ffmpeg run of the finishing steps (the merge, both GIF passes) is given the limit of the video
// it works on (the runner kills it there).
TEST_F(ExportPipeline, EveryFfmpegRunEndsAtALimitThatFollowsTheVideo) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 2, 2));
  const fs::path mic = dir_ / "mic.m4a";
  make_clip(mic, "sine=frequency=440:sample_rate=48000:duration=2", {"-c:a", "aac"});
  struct Case {
    const char* name;
    const char* output;
    std::size_t runs;
  };
  for (const Case& c : {Case{"audio merge", "out.mp4", 1}, Case{"GIF", "out.gif", 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> limits;
    auto cfg = config(screen, dir_ / c.output, 160, 90, 30);
    cfg.audio_path = mic.string();
    const vex::ChildRunner real = cfg.run_ffmpeg;
    cfg.run_ffmpeg = [&](const std::vector<std::string>& args, std::uint64_t limit) {
      limits.push_back(limit);
      return real(args, limit);
    };
    const auto r = export_ok(cfg);
    EXPECT_EQ(limits, std::vector<std::uint64_t>(c.runs, vex::finishing_limit_secs(r.duration_seconds)));
    EXPECT_EQ(vex::finishing_limit_secs(r.duration_seconds), 80u);
  }
}

// Runs an export on a thread and waits at most `limit`; a FIFO the export may be blocked on is
// opened from the other side when it is late, so the thread always ends.
std::int32_t export_within(const vex::VexExportConfig& cfg, vex::VexExportResult& r, std::chrono::seconds limit,
                           const std::vector<fs::path>& fifos, bool& late) {
  std::promise<std::int32_t> done;
  auto answer = done.get_future();
  std::thread t([&] { done.set_value(vex::vex_export(cfg, {}, r)); });
  late = answer.wait_for(limit) != std::future_status::ready;
  while (answer.wait_for(100ms) != std::future_status::ready) {
    for (const fs::path& f : fifos) {
      int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  t.join();
  return answer.get();
}

TEST_F(ExportPipeline, SpecialFilesAreRefusedBeforeAnythingIsOpened) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 1, 2));
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A node like /dev/zero, made here (never the real one).
  const fs::path zero = dir_ / "zero";
  const bool have_node = ::mknod(zero.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  fs::create_directory(dir_ / "folder.mp4");
  struct Case {
    const char* name;
    std::function<void(vex::VexExportConfig&)> change;
    std::string error;
    bool needs_node = false;
  };
  const Case cases[] = {
      {"FIFO as the screen recording", [&](auto& c) { c.screen_path = fifo.string(); },
       "Export failed: the screen recording " + fifo.string() + " is not a regular file"},
      {"FIFO as the microphone", [&](auto& c) { c.audio_path = fifo.string(); },
       "Export failed: the microphone recording " + fifo.string() + " is not a regular file"},
      {"FIFO as the webcam", [&](auto& c) { c.webcam_path = fifo.string(); },
       "Export failed: the webcam recording " + fifo.string() + " is not a regular file"},
      {"FIFO as the output", [&](auto& c) { c.output_path = fifo.string(); },
       "Export failed: " + fifo.string() + " exists and is not a regular file"},
      {"device node as the output", [&](auto& c) { c.output_path = zero.string(); },
       "Export failed: " + zero.string() + " exists and is not a regular file", true},
      {"folder as the output", [&](auto& c) { c.output_path = (dir_ / "folder.mp4").string(); },
       "Export failed: " + (dir_ / "folder.mp4").string() + " exists and is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_node && !have_node) {
      ADD_FAILURE() << "cannot make a device node here: " << std::strerror(errno);
      continue;
    }
    auto cfg = config(screen, dir_ / "out.mp4", 160, 90, 30);
    c.change(cfg);
    vex::VexExportResult r;
    bool late = false;
    EXPECT_EQ(export_within(cfg, r, 60s, {fifo}, late), -1);
    EXPECT_FALSE(late) << "the export waited on the special file";
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(log_->rendered.load(), 0);
    // The special files are still what they were, and nothing was written.
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (have_node) {
      ASSERT_EQ(::stat(zero.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.mp4"));
  }
  // The slot is free: the next export runs.
  export_ok(config(screen, dir_ / "out.mp4", 160, 90, 30));
  EXPECT_EQ(probe(dir_ / "out.mp4").frames, 30);
}

std::string many_clips(int count, double length, double gap) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    s += fmt::format(R"({{"start":{},"end":{}}})", i * (length + gap), i * (length + gap) + length);
  }
  return s + "]";
}

TEST_F(ExportPipeline, ImpossibleEditsAreClampedOrRefused) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 2, 2));
  struct Case {
    const char* name;
    std::string segments;
    std::string error;       // empty: succeeds
    std::int64_t frames = 0;  // when it succeeds
  };
  const Case cases[] = {
      {"ends at 1e300 s", R"([{"start":1,"end":1e300}])", "", 30},
      {"starts before the recording", R"([{"start":-5,"end":0.5}])", "", 15},
      {"both ends past the media and one inside", R"([{"start":5,"end":9},{"start":0,"end":1},{"start":-3,"end":-1}])",
       "", 30},
      {"start after end", R"([{"start":1.5,"end":0.5}])", "Nothing to export: the edit keeps no part of the recording"},
      {"past the media", R"([{"start":10,"end":20}])", "Nothing to export: the edit keeps no part of the recording"},
      {"time scale 1e-9", R"([{"start":0,"end":2,"timeScale":1e-9}])",
       "Nothing to export: the edit keeps no part of the recording"},
      {"10000 clips of 0.1 ms", many_clips(10000, 0.0001, 0.0001),
       "Nothing to export: the edit keeps no part of the recording"},
      // Back to back they are one second of the recording.
      {"10000 back-to-back clips of 0.1 ms", many_clips(10000, 0.0001, 0), "", 30},
      {"time scale 1e9", R"([{"start":0,"end":1,"timeScale":1e9}])",
       "Export failed: the edit is 1000000000 s long on the output, longer than the 24 hours an export can be"},
      // Many short clips read the file forward once.
      {"20 clips of 50 ms", many_clips(20, 0.05, 0.05), "", 0},
      // Clips shorter than a quarter frame each fill no frame of the output.
      {"600 clips of 2 ms", many_clips(600, 0.002, 0.0013), "Nothing to export: no picture of the recording lies in the edit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "out.mp4";
    std::error_code ec;
    fs::remove(out, ec);
    auto cfg = config(screen, out, 160, 90, 30);
    cfg.segments_json = c.segments;
    vex::VexExportResult r;
    const std::int32_t code = vex::vex_export(cfg, {}, r);
    if (!c.error.empty()) {
      EXPECT_EQ(code, -1);
      EXPECT_EQ(r.error, c.error);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(code, 0) << r.error;
    const Probe p = probe(out);
    if (c.frames > 0) {
      EXPECT_EQ(r.total_frames, c.frames);
    }
    EXPECT_GT(r.total_frames, 0);
    EXPECT_EQ(p.frames, r.total_frames);
  }
}

TEST_F(ExportPipeline, OnlyThePicturesTheOutputKeepsAreRendered) {
  const fs::path screen = dir_ / "screen60.mp4";
  // 180 pictures (their numbers stay below the top of the luma range).
  make_clip(screen, numbered(160, 90, 60, 3, 1));
  struct Case {
    int fps;
    const char* segments;
    std::int64_t frames;
    int rendered;
    double pictures_per_frame;
  };
  const Case cases[] = {
      {15, "", 45, 45, 4},   // every fourth picture kept
      {30, "", 90, 90, 2},   // every other one
      {60, R"([{"start":0,"end":2,"timeScale":0.25}])", 30, 30, 4},    // four times as fast
      {60, R"([{"start":0,"end":1,"timeScale":2}])", 120, 60, 0.5},    // each picture fills two frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} fps {}", c.fps, c.segments));
    log_->rendered = 0;
    {
      std::lock_guard lock(log_->mutex);
      log_->frames.clear();
    }
    const fs::path out = dir_ / fmt::format("out{}.mp4", c.fps);
    auto cfg = config(screen, out, 160, 90, c.fps);
    cfg.segments_json = c.segments;
    // The springs step on every picture, rendered or not.
    cfg.cursor_settings.spring_on = true;
    cfg.cursor_json = R"([{"x":0.1,"y":0.1,"timestamp":0},{"x":0.9,"y":0.9,"timestamp":1000}])";
    const auto r = export_ok(cfg);
    EXPECT_EQ(r.total_frames, c.frames);
    EXPECT_EQ(log_->rendered.load(), c.rendered);
    const Probe p = probe(out);
    EXPECT_EQ(p.frames, c.frames);
    // Each output frame shows a picture of its own time (within one picture of 60 fps).
    for (std::int64_t i : {std::int64_t{0}, c.frames / 3, c.frames - 1}) {
      const double expected = std::floor(static_cast<double>(i) * c.pictures_per_frame);
      EXPECT_NEAR(shown_number(out, static_cast<int>(i), 1), expected, 1.01) << "output frame " << i;
    }
  }
}

TEST_F(ExportPipeline, EveryFiftiethFrameIsReportedOnce) {
  const fs::path s30 = dir_ / "s30.mp4";
  const fs::path s60 = dir_ / "s60.mp4";
  make_clip(s30, numbered(160, 90, 30, 3, 1));
  make_clip(s60, numbered(160, 90, 60, 8, 1));
  struct Case {
    const char* name;
    fs::path screen;
    int fps;
    std::vector<std::string> marks;
  };
  const Case cases[] = {
      // Each picture fills two frames: 49 → 51 still reports 50.
      {"30 fps take at 60 fps", s30, 60, {"Frame 50/180", "Frame 100/180", "Frame 150/180"}},
      // Three pictures in four fill no frame: 50 is reported once, not four times.
      {"60 fps take at 15 fps", s60, 15, {"Frame 50/120", "Frame 100/120"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> marks;
    std::vector<float> fractions;
    vex::VexExportResult r;
    ASSERT_EQ(vex::vex_export(config(c.screen, dir_ / "out.mp4", 160, 90, c.fps),
                              [&](std::string_view m, float f) {
                                if (m.rfind("Frame ", 0) != 0) return;
                                marks.emplace_back(m.substr(0, m.find(' ', 6)));
                                fractions.push_back(f);
                              },
                              r),
              0)
        << r.error;
    EXPECT_EQ(marks, c.marks);
    for (std::size_t i = 0; i < fractions.size(); ++i) {
      EXPECT_NEAR(fractions[i], static_cast<float>(50 * (i + 1)) / static_cast<float>(r.total_frames), 1e-6);
    }
  }
}

TEST_F(ExportPipeline, PiecesLeftByADeadExportAreRemovedByTheNext) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 0.5, 2));
  // Pieces as a killed export leaves them (nobody holds them), and files of the user's that only look
  // alike: too short a tag, capitals in it, another ending, no leading dot.
  const std::vector<std::string> dead = {".out.mp4.a1b2c3d4.video.mp4", ".other.mp4.zzzz9999.audio.mp4",
                                         ".clip.gif.q0000007.render.mp4", ".clip.GIF.abcdefg1.gif"};
  const std::vector<std::string> kept = {
      ".out.mp4.a1b2c3.video.mp4",   ".out.mp4.A1B2C3D4.video.mp4", ".out.mp4.a1b2c3d4.video.mkv",
      "out.mp4.a1b2c3d4.video.mp4",  ".cat.birthday.gif",           ".trip.mp4.holidays.gif",
      ".clip.gif.00000000.render.mp4", ".a1b2c3d4.video.mp4"};
  for (const auto& n : dead) std::ofstream(dir_ / n) << "piece";
  for (const auto& n : kept) std::ofstream(dir_ / n) << "mine";
  // A piece held by a live export (a lock as the exporter takes it) stays.
  auto held_path = vex::create_unique_sibling((dir_ / "live.mp4").string(), ".video.mp4");
  ASSERT_TRUE(held_path.has_value());
  export_ok(config(screen, dir_ / "out.mp4", 160, 90, 30));
  EXPECT_TRUE(fs::exists(*held_path));
  for (const auto& n : dead) EXPECT_FALSE(fs::exists(dir_ / n)) << n;
  for (const auto& n : kept) EXPECT_EQ(slurp(dir_ / n), "mine") << n;
  // The exporter let go of its own pieces at its end, so that one counts as dead now.
  export_ok(config(screen, dir_ / "out.mp4", 160, 90, 30));
  EXPECT_FALSE(fs::exists(*held_path));
  EXPECT_EQ(probe(dir_ / "out.mp4").frames, 15);
}

// A small filesystem of its own (root only), unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, std::uintmax_t bytes) : where_(where) {
    fs::create_directories(where);
    const std::string options = fmt::format("size={}", bytes);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_F(ExportPipeline, AFullDiskFailsTheExportAtItsFirstError) {
  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, "testsrc2=s=320x240:r=30:d=10");
  make_clip(dir_ / "mic.m4a", "sine=frequency=440:duration=10", {"-c:a", "aac"});
  // How large the video alone comes out.
  export_ok(config(screen, dir_ / "plain.mp4", 320, 240, 30));
  const std::uintmax_t video = fs::file_size(dir_ / "plain.mp4");
  struct Case {
    const char* name;
    std::uintmax_t disk;
    bool audio;
    std::string error_start;
    int max_rendered;
  };
  const Case cases[] = {
      // The writer's first failed append stops every stage.
      {"while the video is written", video / 4, false, "Export failed: encode failed at frame ", 200},
      // The video fits; the merged copy beside it does not.
      {"during the audio merge", video + 64 * 1024, true, "Failed to merge audio: ", 300},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path where = dir_ / fmt::format("disk{}", n++);
    SmallDisk disk(where, c.disk);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here: " << std::strerror(disk.error());
    log_->rendered = 0;
    auto cfg = config(screen, where / "out.mp4", 320, 240, 30);
    if (c.audio) cfg.audio_path = (dir_ / "mic.m4a").string();
    vex::VexExportResult r;
    EXPECT_EQ(vex::vex_export(cfg, {}, r), -1);
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
    EXPECT_NE(r.error.find("No space left on device"), std::string::npos) << r.error;
    EXPECT_LE(log_->rendered.load(), c.max_rendered);
    // Nothing under the output's name, no piece beside it.
    EXPECT_TRUE(fs::is_empty(where));
  }
}

}  // namespace
