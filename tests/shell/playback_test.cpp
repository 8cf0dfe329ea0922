// Video and audio in the program's pages over asset: addresses, as the editor plays a take: previews
// made by our own segment writer and remux (and the microphone muxed under the picture), loaded into a
// <video> or <audio> element of the real page, seeked, played and drawn.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <mutex>

#include "commands/preview.hpp"
#include "commands/process_util.hpp"
#include "gui_fixture.hpp"
#include "platform/media/asset_writer.hpp"
#include "platform/media/segment_files.hpp"
#include "platform/system/serial_queue.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing;
namespace media = quorvan::platform::media;
using media::MediaTime;

// Keeps what the writer hands over as the recorder does: init.mp4 and seg_N.m4s in the track folder.
class TrackFolder : public media::SegmentDelegate {
 public:
  explicit TrackFolder(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  void did_output_segment(std::span<const std::uint8_t> data, media::SegmentType type, const media::SegmentReport*) override {
    std::lock_guard lock(mutex_);
    auto name = media::next_segment_name(type, counter_);
    if (!media::write_file_atomically(dir_, name, data)) failed = true;
  }
  bool failed = false;

 private:
  std::mutex mutex_;
  fs::path dir_;
  std::int32_t counter_ = 0;
};

bool finish(media::AssetWriter& w) {
  w.mark_as_finished();
  auto sem = quorvan::platform::system::Semaphore::make();
  w.finish_writing([sem] { sem->signal(); });
  return sem->wait_for(std::chrono::seconds(60)) && w.status() == media::WriterStatus::Completed;
}

// A bright picture that changes every frame: bands of colour sliding across.
std::shared_ptr<media::PixelBuffer> picture(int w, int h, int n) {
  auto p = media::PixelBuffer::make(w, h);
  for (int y = 0; y < h; ++y) {
    auto* row = p->row(y);
    for (int x = 0; x < w; ++x) {
      int band = ((x + n * 8) / 40) % 4;
      row[4 * x + 0] = static_cast<std::uint8_t>(band == 0 ? 230 : 60 + y / 3);
      row[4 * x + 1] = static_cast<std::uint8_t>(band == 1 ? 220 : 90);
      row[4 * x + 2] = static_cast<std::uint8_t>(band == 2 ? 240 : 120 + (x % 100));
      row[4 * x + 3] = 255;
    }
  }
  return p;
}

// The screen track of a take: `seconds` of 30 frames a second, remuxed into media/screen/preview.mp4.
void record_screen(const fs::path& project, int w, int h, double seconds) {
  const fs::path segments = project / "media" / "screen" / "segments";
  TrackFolder folder(segments);
  auto writer = media::AssetWriter::create(folder);
  ASSERT_TRUE(writer->add_video_input({.width = w, .height = h, .average_bit_rate = 2'000'000, .expected_frame_rate = 30,
                                       .max_key_frame_interval = 30}));
  ASSERT_TRUE(writer->start_writing()) << writer->error();
  writer->start_session(MediaTime::zero());
  const int frames = static_cast<int>(seconds * 30);
  for (int i = 0; i < frames; ++i) {
    ASSERT_TRUE(writer->wait_until_ready(std::chrono::seconds(30)));
    ASSERT_TRUE(writer->append_pixel_buffer(picture(w, h, i), MediaTime::make(i, 30)));
  }
  ASSERT_TRUE(finish(*writer)) << writer->error();
  ASSERT_FALSE(folder.failed);
  auto out = commands::preview::remux_segments_to_mp4(segments.string(), (project / "media" / "screen" / "preview.mp4").string());
  ASSERT_TRUE(out.has_value()) << out.error();
}

// The microphone track: a 440 Hz tone, remuxed into media/mic/preview.m4a.
void record_microphone(const fs::path& project, double seconds) {
  const fs::path segments = project / "media" / "mic" / "segments";
  TrackFolder folder(segments);
  auto writer = media::AssetWriter::create(folder);
  ASSERT_TRUE(writer->add_audio_input({.sample_rate = 48000, .channels = 1}));
  ASSERT_TRUE(writer->start_writing()) << writer->error();
  writer->start_session(MediaTime::zero());
  const std::int64_t chunk = 1024;
  const auto total = static_cast<std::int64_t>(seconds * 48000);
  for (std::int64_t at = 0; at < total; at += chunk) {
    media::AudioSampleBuffer b;
    b.format = media::AudioFormat::interleaved(48000, 1, 32, true);
    std::vector<std::uint8_t> bytes(chunk * sizeof(float));
    auto* f = reinterpret_cast<float*>(bytes.data());
    for (std::int64_t i = 0; i < chunk; ++i) f[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * double(at + i) / 48000));
    b.buffers = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::vector<std::vector<std::uint8_t>>{std::move(bytes)});
    b.frames = chunk;
    b.pts = MediaTime::make(at, 48000);
    b.duration = MediaTime::make(chunk, 48000);
    ASSERT_TRUE(writer->wait_until_ready(std::chrono::seconds(30)));
    ASSERT_TRUE(writer->append_audio(b));
  }
  ASSERT_TRUE(finish(*writer)) << writer->error();
  ASSERT_FALSE(folder.failed);
  auto out = commands::preview::remux_segments_to_mp4(segments.string(), (project / "media" / "mic" / "preview.m4a").string());
  ASSERT_TRUE(out.has_value()) << out.error();
}


double number(const json::Value& v, const char* key) {
  const json::Value* x = v.find(key);
  return x && x->is_number() ? x->as_number() : NAN;
}

class Playback : public Gui {
 protected:
  // A script in the main page; media work is given time on a busy machine.
  json::Value play(Program& p, const std::string& js) { return page(p, "main", js, std::chrono::seconds(60)); }
  std::map<std::string, std::string> sound() {
    // The player's audio goes to the test's sound server when there is one.
    std::map<std::string, std::string> env;
    if (const char* p = std::getenv("PULSE_SERVER")) env["PULSE_SERVER"] = p;
    return env;
  }
};

TEST_F(Playback, RecordedPreviewsPlaySeekAndDrawOverAssetAddresses) {
  if (!program_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed for the remux";
  const fs::path project = dir_ / "home" / "Videos" / "Quorvan" / "Display 2026-01-01 10.00";
  const int w = 640, h = 360;
  const double seconds = 4.0;
  ASSERT_NO_FATAL_FAILURE(record_screen(project, w, h, seconds));
  ASSERT_NO_FATAL_FAILURE(record_microphone(project, seconds + 0.5));
  auto muxed = commands::preview::mux_preview_audio_into_video((project / "media" / "screen" / "preview.mp4").string(),
                                                               (project / "media" / "mic" / "preview.m4a").string(), 0.0,
                                                               std::nullopt);
  ASSERT_TRUE(muxed.has_value()) << muxed.error();

  Program& p = launch_ready("first", sound());
  EXPECT_EQ(play(p, "return document.createElement('video').canPlayType('video/mp4; codecs=\"avc1.640028, mp4a.40.2\"');"),
            json::Value("probably"));

  struct Case {
    const char* name;
    fs::path file;
    const char* element;
    int width, height;
    int audio_tracks;
    double duration;
  };
  const Case cases[] = {
      {"screen preview", project / "media" / "screen" / "preview.mp4", "video", w, h, 0, seconds},
      {"microphone muxed under the picture", fs::path(*muxed), "video", w, h, 1, seconds},
      {"microphone alone", project / "media" / "mic" / "preview.m4a", "audio", 0, 0, 1, seconds + 0.5},
  };
  fs::path shots = fs::path(QUORVAN_BINARY_DIR) / "shell-screenshots";
  fs::create_directories(shots);
  ASSERT_TRUE(p.op("show", {{"label", json::Value("main")}}));
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded: the metadata of the file.
    json::Value meta = play(p,
        "document.querySelectorAll('.qv-player').forEach((e) => e.remove());"
        "const v = document.createElement('" + std::string(c.element) + "'); v.className = 'qv-player'; v.muted = true;"
        "v.preload = 'auto'; v.controls = true;"
        "v.style = 'position:fixed;left:0;top:0;width:640px;height:360px;z-index:2147483647;background:#000';"
        "document.body.appendChild(v); window.__qvPlayer = v;"
        "v.src = c.convertFileSrc(" + js_string(c.file.string()) + ");"
        "const r = await new Promise((res) => { v.onloadedmetadata = () => res('loadedmetadata');"
        "  v.onerror = () => res('error ' + (v.error ? v.error.code : '?')); setTimeout(() => res('timeout'), 40000); });"
        // The player reports its tracks a little after the metadata.
        "for (let i = 0; i < 50 && v.audioTracks && v.audioTracks.length < " + std::to_string(c.audio_tracks) + "; i++)"
        "  await new Promise((r) => setTimeout(r, 100));"
        "return {event: r, duration: v.duration, width: v.videoWidth || 0, height: v.videoHeight || 0,"
        "        audio: v.audioTracks ? v.audioTracks.length : -1};");
    ASSERT_EQ(json::write_compact(meta.find("event") ? *meta.find("event") : json::Value()), "\"loadedmetadata\"")
        << json::write_compact(meta);
    EXPECT_NEAR(number(meta, "duration"), c.duration, 0.1);
    EXPECT_EQ(number(meta, "width"), c.width);
    EXPECT_EQ(number(meta, "height"), c.height);
    EXPECT_EQ(number(meta, "audio"), c.audio_tracks);

    // A seek to the middle reaches "seeked" there.
    const double middle = c.duration / 2;
    json::Value seek = play(p,
        "const v = window.__qvPlayer; v.currentTime = " + std::to_string(middle) + ";"
        "const r = await new Promise((res) => { v.onseeked = () => res('seeked'); setTimeout(() => res('timeout'), 30000); });"
        "return {event: r, at: v.currentTime};");
    EXPECT_EQ(json::write_compact(*seek.find("event")), "\"seeked\"") << json::write_compact(seek);
    EXPECT_NEAR(number(seek, "at"), middle, 0.05);

    // Playing moves the time on.
    json::Value moved = play(p,
        "const v = window.__qvPlayer; const from = v.currentTime;"
        "let error = ''; try { await v.play(); } catch (e) { error = String(e); }"
        "const start = performance.now();"
        "while (v.currentTime - from < 0.5 && performance.now() - start < 20000) await new Promise((r) => setTimeout(r, 100));"
        "const to = v.currentTime; v.pause();"
        "return {from, to, error};");
    EXPECT_EQ(json::write_compact(*moved.find("error")), "\"\"");
    EXPECT_GT(number(moved, "to") - number(moved, "from"), 0.4) << json::write_compact(moved);
    if (c.audio_tracks > 0 && std::getenv("PULSE_SERVER")) {
      // The sound itself: the tone, heard through the page's audio graph.
      json::Value heard = play(p,
          "const v = window.__qvPlayer; const ctx = new AudioContext(); const an = ctx.createAnalyser();"
          "ctx.createMediaElementSource(v).connect(an); an.connect(ctx.destination); v.muted = false; v.volume = 0.05;"
          "v.currentTime = 0.5; await ctx.resume(); await v.play(); let peak = 0; const buf = new Float32Array(an.fftSize);"
          "const start = performance.now();"
          "while (peak < 0.05 && performance.now() - start < 15000) { await new Promise((r) => setTimeout(r, 100));"
          "  an.getFloatTimeDomainData(buf); for (const x of buf) peak = Math.max(peak, Math.abs(x)); }"
          "v.pause(); v.muted = true; await ctx.close(); return {peak};");
      EXPECT_GT(number(heard, "peak"), 0.05) << json::write_compact(heard);
    }

    if (c.width > 0) {
      // A frame drawn to a canvas is the picture, not black (nor refused as foreign).
      json::Value frame = play(p,
          "const v = window.__qvPlayer; v.currentTime = 1.0;"
          "await new Promise((res) => { v.onseeked = res; setTimeout(res, 5000); });"
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "const cv = document.createElement('canvas'); cv.width = v.videoWidth; cv.height = v.videoHeight;"
          "const g = cv.getContext('2d'); g.drawImage(v, 0, 0);"
          "try { const d = g.getImageData(0, 0, cv.width, cv.height).data; let sum = 0, lit = 0;"
          "  for (let i = 0; i < d.length; i += 4) { const l = (d[i] + d[i + 1] + d[i + 2]) / 3; sum += l; if (l > 40) lit++; }"
          "  return {mean: sum / (d.length / 4), lit: lit / (d.length / 4)}; } catch (e) { return {error: String(e)}; }");
      EXPECT_EQ(frame.find("error"), nullptr) << json::write_compact(frame);
      EXPECT_GT(number(frame, "mean"), 60) << json::write_compact(frame);
      EXPECT_GT(number(frame, "lit"), 0.9) << json::write_compact(frame);
      fs::path png = shots / ("playback-" + std::to_string(index) + ".png");
      fs::remove(png);
      EXPECT_TRUE(p.op("snapshot", {{"label", json::Value("main")}, {"path", json::Value(png.string())}}, std::chrono::seconds(6)));
    }
    ++index;
  }
}

// The editor plays previews of many minutes: a seek near the end of a long file lands at once, and the
// player's process does not take the file into memory.
TEST_F(Playback, ALongPreviewSeeksNearItsEnd) {
  if (!program_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the long preview";
  // In the recordings folder, where the pages may reach a preview.
  const fs::path file = dir_ / "home" / "Videos" / "Quorvan" / "long preview.mp4";
  fs::create_directories(file.parent_path());
  auto made = commands::process_util::run_with_timeout(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=2", "-t", "900", "-c:v", "libx264",
                 "-preset", "ultrafast", "-g", "20", "-pix_fmt", "yuv420p", "-b:v", "600k", file.string()},
      120);
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(fs::exists(file));
  Program& p = launch_ready();
  json::Value r = play(p,
      "const v = document.createElement('video'); v.muted = true; document.body.appendChild(v);"
      "v.src = c.convertFileSrc(" + js_string(file.string()) + ");"
      "const m = await new Promise((res) => { v.onloadedmetadata = () => res('loadedmetadata'); v.onerror = () => res('error');"
      "  setTimeout(() => res('timeout'), 40000); });"
      "if (m !== 'loadedmetadata') return {event: m};"
      "v.currentTime = 870;"
      "const s = await new Promise((res) => { v.onseeked = () => res('seeked'); setTimeout(() => res('timeout'), 30000); });"
      "return {event: s, duration: v.duration, at: v.currentTime};");
  EXPECT_EQ(json::write_compact(*r.find("event")), "\"seeked\"") << json::write_compact(r);
  EXPECT_NEAR(number(r, "duration"), 900, 1);
  EXPECT_NEAR(number(r, "at"), 870, 0.5);
}

TEST_F(Playback, WhatIsNoPlayableFileFailsAtOnce) {
  Program& p = launch_ready();
  // In the recordings folder, where the pages may reach files: what fails is the file itself.
  const fs::path rec = dir_ / "home" / "Videos" / "Quorvan";
  fs::create_directories(rec / "a folder.mp4");
  fs::path fifo = rec / "pipe.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path text = rec / "notes.mp4";
  std::ofstream(text) << "not a video at all";
  const std::pair<const char*, fs::path> cases[] = {
      {"missing", rec / "gone.mp4"},
      {"a FIFO", fifo},
      {"not media", text},
      {"a folder", rec / "a folder.mp4"},
  };

  for (const auto& [name, file] : cases) {
    json::Value r = play(p,
        "const v = document.createElement('video'); v.muted = true; v.src = c.convertFileSrc(" + js_string(file.string()) + ");"
        "return await new Promise((res) => { v.onloadedmetadata = () => res('loaded');"
        "  v.onerror = () => res('error ' + (v.error ? v.error.code : '?')); setTimeout(() => res('timeout'), 30000); });");
    EXPECT_EQ(json::write_compact(r), "\"error 4\"") << name;
  }
  // The page still answers: nothing blocked on the FIFO.
  EXPECT_EQ(play(p, "return 1 + 1;"), json::Value(2u));
}

}  // namespace
