// Whole exports of real files made by ffmpeg in the test. The renderer here is a recording stand-in
// that copies the screen picture over the whole output and keeps what the exporter handed it for
// each frame, so that the output's pixels tell which source frame filled each output slot and the
// per-frame records (cursor, masks, keystroke overlay, webcam overlay) can be checked against the
// times. Outputs are read back with ffprobe and by decoding chosen frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "commands/process_util.hpp"
#include "json/value.hpp"
#include "native-media/export/exporter.hpp"
#include "native-media/export/finishing.hpp"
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
  ASSERT_TRUE(r.success) << r.stderr_bytes;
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
  if (auto v = json::parse(s.stdout_bytes); v && v->find("streams") && !v->find("streams")->as_array().empty()) {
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
  std::istringstream lines(pk.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line != "N/A") p.pts.push_back(std::atoll(line.c_str()));
  }
  std::sort(p.pts.begin(), p.pts.end());
  auto a = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type,duration", "-of",
                "json", file.string()});
  if (auto v = json::parse(a.stdout_bytes); v && v->find("streams") && !v->find("streams")->as_array().empty()) {
    p.has_audio = true;
    p.audio_duration = std::atof(text(v->find("streams")->as_array()[0], "duration").c_str());
  }
  return p;
}

// Frame `index` of the file as RGB bytes.
std::string frame_rgb(const fs::path& file, int index) {
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf", fmt::format("select=eq(n\\,{})", index),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return r.stdout_bytes;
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
  std::vector<std::int16_t> out(r.stdout_bytes.size() / 2);
  std::memcpy(out.data(), r.stdout_bytes.data(), out.size() * 2);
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

struct FrameRecord {
  bool has_cursor = false;
  float cursor_opacity = 0;
  bool clicking = false;
  std::vector<mr::MrMaskRegion> masks;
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
  bool render_frame(const mr::MrFrame& screen, const mr::MrFrame* webcam, const mr::VexCursorState* cursor,
                    const mr::MrWebcamOverlay* overlay, const mr::VexZoomState* zoom,
                    std::span<const mr::MrMaskRegion> masks, const mr::MrShortcutOverlay* shortcut,
                    const mr::MrMotionBlurParams*, const mr::MrOutputFrame& out) override {
    FrameRecord r;
    r.has_cursor = cursor != nullptr;
    if (cursor) {
      r.cursor_opacity = cursor->opacity;
      r.clicking = cursor->clicking;
    }
    r.masks.assign(masks.begin(), masks.end());
    r.shortcut_opacity = shortcut ? shortcut->opacity : 0;
    r.has_webcam = webcam != nullptr;
    if (overlay) r.overlay = *overlay;
    if (zoom) r.zoom_level = zoom->level;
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
    out.diagnostics = r->stderr_bytes;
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
  EXPECT_TRUE(played.success) << played.stderr_bytes;
  EXPECT_TRUE(played.stderr_bytes.empty()) << played.stderr_bytes;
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
  cfg.input_events_json = R"([{"type":"keypress","timestamp":500,"key":"s","hasShift":true},
                              {"type":"keypress","timestamp":1000,"key":"c","hasCommand":true}])";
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
  // The shift-only press at 0.5 s never shows; the command press shows from 1 s for 1.5 s.
  for (const auto& c : {KeyCase{0.6, 0}, KeyCase{0.9, 0}, KeyCase{1.0, 0.9f}, KeyCase{2.0, 0.9f},
                        KeyCase{2.4, 0.45f}, KeyCase{2.5, 0}}) {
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
  // The model is no model (ffmpeg cannot read it): the merge fails and the video is kept without
  // audio. That ffmpeg found the file and tried to read it shows the path arrived whole.
  const fs::path resources = dir_ / "res ' : , [x];y\\z";
  fs::create_directories(resources);
  const fs::path model = resources / "sh.rnnn";
  std::ofstream(model) << "not a model";
  const std::string graph = "[0:a]arnndn=model=" + vex::escape_filter_graph_path(model.string()) + "[o]";
  auto direct = run({"ffmpeg", "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "sine=d=0.2", "-filter_complex",
                     graph, "-map", "[o]", "-f", "null", "-"});
  EXPECT_NE(direct.stderr_bytes.find("Invalid data found when processing input"), std::string::npos)
      << direct.stderr_bytes;
  const std::string missing = "[0:a]arnndn=model=" + vex::escape_filter_graph_path((resources / "none").string()) + "[o]";
  auto absent = run({"ffmpeg", "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "sine=d=0.2", "-filter_complex",
                     missing, "-map", "[o]", "-f", "null", "-"});
  EXPECT_EQ(absent.stderr_bytes.find("Invalid data found when processing input"), std::string::npos);

  const fs::path screen = dir_ / "screen.mp4";
  make_clip(screen, numbered(160, 90, 30, 1, 2));
  make_clip(dir_ / "mic.m4a", "sine=frequency=440:duration=1", {"-c:a", "aac"});
  auto cfg = config(screen, dir_ / "out.mp4", 160, 90, 30);
  cfg.audio_path = (dir_ / "mic.m4a").string();
  cfg.enhance_audio = true;
  cfg.noise_model_path = model.string();
  auto r = export_ok(cfg);
  EXPECT_EQ(r.total_frames, 30);
  const Probe p = probe(dir_ / "out.mp4");
  EXPECT_EQ(p.frames, 30);
  EXPECT_FALSE(p.has_audio);
}

}  // namespace
