// The segmented asset writer, its output checked with the real ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include <gst/gst.h>

#include "support/env.hpp"
#include "support/media.hpp"
#include "platform/media/asset_writer.hpp"
#include "platform/media/segment_files.hpp"
#include "platform/system/serial_queue.hpp"

namespace media = quorvan::platform::media;
using media::MediaTime;
using quorvan::testing::TempDir;

namespace {

// Stores what the writer hands over the way the tracks do: numbered files plus the segment list.
class DirectoryDelegate : public media::SegmentDelegate {
 public:
  explicit DirectoryDelegate(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void did_output_segment(std::span<const std::uint8_t> data, media::SegmentType type,
                          const media::SegmentReport* report) override {
    std::lock_guard lock(mutex_);
    types.push_back(type);
    auto name = media::next_segment_name(type, counter_);
    ASSERT_TRUE(media::write_file_atomically(dir_, name, data).has_value());
    if (type == media::SegmentType::Separable) {
      ASSERT_NE(report, nullptr);
      auto t = media::segment_timing(report);
      starts.push_back(t.start);
      list.append({name, t.duration});
    } else {
      EXPECT_EQ(report, nullptr);
    }
  }
  std::vector<media::SegmentType> types;
  std::vector<double> starts;
  media::SegmentList list;

 private:
  std::mutex mutex_;
  std::filesystem::path dir_;
  std::int32_t counter_ = 0;
};

bool finish(media::AssetWriter& w) {
  w.mark_as_finished();
  auto sem = quorvan::platform::system::Semaphore::make();
  w.finish_writing([sem] { sem->signal(); });
  return sem->wait_for(std::chrono::seconds(60));
}

std::shared_ptr<media::PixelBuffer> pattern(int w, int h, int n) {
  auto p = media::PixelBuffer::make(w, h);
  for (int y = 0; y < h; ++y) {
    auto* row = p->row(y);
    for (int x = 0; x < w; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x + n * 4);
      row[4 * x + 1] = static_cast<std::uint8_t>(y + n * 2);
      row[4 * x + 2] = static_cast<std::uint8_t>((x ^ y) + n);
      row[4 * x + 3] = 255;
    }
  }
  return p;
}

// Appends one picture, waiting for the input when the encoder is behind (tests must not drop frames).
void append_frame(media::AssetWriter& w, std::shared_ptr<media::PixelBuffer> img, MediaTime t) {
  ASSERT_TRUE(w.wait_until_ready(std::chrono::seconds(30)));
  ASSERT_TRUE(w.append_pixel_buffer(std::move(img), t));
}

media::AudioSampleBuffer tone(double rate, int channels, std::int64_t frames, MediaTime pts, double freq,
                              double amplitude, std::int64_t phase_start) {
  media::AudioSampleBuffer b;
  b.format = media::AudioFormat::interleaved(rate, static_cast<std::uint32_t>(channels), 32, true);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames * channels) * sizeof(float));
  auto* f = reinterpret_cast<float*>(bytes.data());
  for (std::int64_t i = 0; i < frames; ++i) {
    float v = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * static_cast<double>(phase_start + i) / rate));
    for (int c = 0; c < channels; ++c) f[i * channels + c] = v;
  }
  b.buffers = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(
      std::vector<std::vector<std::uint8_t>>{std::move(bytes)});
  b.frames = frames;
  b.pts = pts;
  b.duration = MediaTime::make(frames, static_cast<std::int32_t>(rate));
  return b;
}

void append_audio(media::AssetWriter& w, const media::AudioSampleBuffer& b) {
  ASSERT_TRUE(w.wait_until_ready(std::chrono::seconds(30)));
  ASSERT_TRUE(w.append_audio(b));
}

bool tools_present() { return quorvan::testing::have_program("ffmpeg") && quorvan::testing::have_program("ffprobe"); }

}  // namespace

// ---- the writer ----

TEST(AssetWriter, RefusesUnusableSettingsAndASecondInput) {
  TempDir dir;
  DirectoryDelegate d(dir.path());
  auto w = media::AssetWriter::create(d);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->add_video_input({.width = 0, .height = 720, .average_bit_rate = 1000000}));
  EXPECT_FALSE(w->add_audio_input({.sample_rate = 44100, .channels = 0}));
  EXPECT_TRUE(w->add_audio_input({}));
  EXPECT_FALSE(w->add_video_input({.width = 640, .height = 480, .average_bit_rate = 1000000}));
  EXPECT_EQ(w->status(), media::WriterStatus::Unknown);
  EXPECT_FALSE(w->ready_for_more_media_data());
  EXPECT_FALSE(w->append_audio(tone(48000, 1, 480, MediaTime::zero(), 440, 0.5, 0)));
}

TEST(AssetWriter, FinishedInputTakesNoMoreSamples) {
  TempDir dir;
  DirectoryDelegate d(dir.path());
  auto w = media::AssetWriter::create(d);
  ASSERT_TRUE(w->add_audio_input({}));
  ASSERT_TRUE(w->start_writing());
  w->start_session(MediaTime::zero());
  EXPECT_TRUE(w->ready_for_more_media_data());
  EXPECT_FALSE(w->append_pixel_buffer(pattern(64, 64, 0), MediaTime::zero()));  // not a video input
  w->mark_as_finished();
  EXPECT_FALSE(w->ready_for_more_media_data());
  EXPECT_FALSE(w->append_audio(tone(48000, 1, 480, MediaTime::zero(), 440, 0.5, 0)));
  ASSERT_TRUE(finish(*w));
  EXPECT_EQ(w->status(), media::WriterStatus::Completed);
  // Nothing was encoded, so there is no media segment.
  EXPECT_EQ(d.list.size(), 0u);
}

class WriterOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  TempDir dir;
};

TEST_F(WriterOutput, VideoSegmentsJoinIntoOneTrackWithEveryFrame) {
  struct Case {
    int in_w, in_h, out_w, out_h;
    double fps;
    int frames;
  };
  // A camera-sized track, and an odd-sized picture scaled into an odd-sized output (rounded to even).
  const Case cases[] = {{1280, 720, 1280, 720, 30, 105}, {333, 241, 321, 203, 25, 60}};
  int index = 0;
  for (const auto& c : cases) {
    auto track = dir.path() / ("video" + std::to_string(index++));
    std::filesystem::create_directories(track);
    DirectoryDelegate d(track);
    auto w = media::AssetWriter::create(d);
    ASSERT_TRUE(w->add_video_input({.width = c.out_w, .height = c.out_h, .average_bit_rate = 2'500'000,
                                    .expected_frame_rate = c.fps, .max_key_frame_interval = 30}));
    ASSERT_TRUE(w->start_writing());
    // The session starts at a source time that is not zero, like a host-clock capture time.
    const MediaTime origin = MediaTime::from_ns(5'000'000'000LL);
    w->start_session(origin);
    for (int i = 0; i < c.frames; ++i) {
      append_frame(*w, pattern(c.in_w, c.in_h, i), origin + MediaTime::make(i * 1000, static_cast<int>(c.fps * 1000)));
    }
    ASSERT_TRUE(finish(*w));
    ASSERT_EQ(w->status(), media::WriterStatus::Completed) << w->error();

    ASSERT_FALSE(d.types.empty());
    EXPECT_EQ(d.types.front(), media::SegmentType::Initialization);
    const double length = c.frames / c.fps;
    auto segs = d.list.snapshot();
    ASSERT_EQ(segs.size(), static_cast<std::size_t>(std::ceil(length - 1e-9)));
    double total = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].filename, "seg_" + std::to_string(i) + ".m4s");
      if (i + 1 < segs.size()) {
        EXPECT_NEAR(segs[i].duration, 1.0, 0.5 / c.fps);
      }
      EXPECT_NEAR(d.starts[i], static_cast<double>(i), 0.5 / c.fps);
      total += segs[i].duration;
    }
    EXPECT_NEAR(total, length, 1e-6);

    auto err = quorvan::testing::join_and_remux(track, track / "joined.mp4", track / "remuxed.mp4");
    ASSERT_EQ(err, "");
    auto facts = quorvan::testing::probe_first_stream(track / "remuxed.mp4");
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->codec, "h264");
    EXPECT_EQ(facts->frames, c.frames);
    EXPECT_EQ(facts->width, c.out_w & ~1);
    EXPECT_EQ(facts->height, c.out_h & ~1);
    EXPECT_NEAR(facts->duration, length, 0.01);
    EXPECT_NEAR(facts->start_time, 0.0, 0.001);
  }
}

TEST_F(WriterOutput, AudioStartsOnTimeDespiteTheEncoderDelay) {
  DirectoryDelegate d(dir.path());
  auto w = media::AssetWriter::create(d);
  ASSERT_TRUE(w->add_audio_input({.sample_rate = 44100, .channels = 1, .bit_rate = 128000}));
  ASSERT_TRUE(w->start_writing());
  w->start_session(MediaTime::zero());
  // 0.5 s of silence, then 2.0 s of a tone, delivered in 10 ms blocks of 48 kHz stereo.
  const int rate = 48000, block = 480;
  for (int i = 0; i < 250; ++i) {
    double amp = i < 50 ? 0.0 : 0.5;
    append_audio(*w, tone(rate, 2, block, MediaTime::make(static_cast<std::int64_t>(i) * block, rate), 440, amp,
                          static_cast<std::int64_t>(i) * block));
  }
  ASSERT_TRUE(finish(*w));
  ASSERT_EQ(w->status(), media::WriterStatus::Completed) << w->error();
  auto segs = d.list.snapshot();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_NEAR(segs[0].duration, 1.0, 0.03);
  EXPECT_NEAR(segs[1].duration, 1.0, 0.03);
  EXPECT_NEAR(media::playlist_totals(segs).total, 2.5, 0.03);

  ASSERT_EQ(quorvan::testing::join_and_remux(dir.path(), dir.path() / "joined.mp4", dir.path() / "remuxed.m4a"), "");
  auto facts = quorvan::testing::probe_first_stream(dir.path() / "remuxed.m4a");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->codec, "aac");
  EXPECT_EQ(facts->sample_rate, 44100);
  EXPECT_EQ(facts->channels, 1);
  EXPECT_NEAR(facts->duration, 2.5, 0.03);

  // The tone begins at 0.5 s in the decoded track: the priming samples are trimmed, not played.
  auto pcm = quorvan::testing::decode_audio(dir.path() / "joined.mp4", 44100);
  ASSERT_GT(pcm.size(), 44100u * 2);
  std::size_t onset = 0;
  while (onset < pcm.size() && std::fabs(pcm[onset]) < 0.1f) ++onset;
  EXPECT_NEAR(static_cast<double>(onset) / 44100.0, 0.5, 0.006);
  EXPECT_NEAR(static_cast<double>(pcm.size()) / 44100.0, 2.5, 0.03);
}

TEST_F(WriterOutput, AHoleInTheAudioTimesBecomesSilence) {
  DirectoryDelegate d(dir.path());
  auto w = media::AssetWriter::create(d);
  ASSERT_TRUE(w->add_audio_input({}));
  ASSERT_TRUE(w->start_writing());
  w->start_session(MediaTime::zero());
  const int rate = 44100, block = 441;
  // 0.5 s of tone, nothing for 0.5 s, then 0.5 s of tone.
  for (int i = 0; i < 100; ++i) {
    int slot = i < 50 ? i : i + 50;
    append_audio(*w, tone(rate, 1, block, MediaTime::make(static_cast<std::int64_t>(slot) * block, rate), 440, 0.5,
                          static_cast<std::int64_t>(slot) * block));
  }
  ASSERT_TRUE(finish(*w));
  ASSERT_EQ(quorvan::testing::join_and_remux(dir.path(), dir.path() / "joined.mp4", dir.path() / "remuxed.m4a"), "");
  auto pcm = quorvan::testing::decode_audio(dir.path() / "joined.mp4", rate);
  EXPECT_NEAR(static_cast<double>(pcm.size()) / rate, 1.5, 0.03);
  auto rms = [&](double from, double to) {
    double sum = 0;
    std::size_t a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
    for (std::size_t i = a; i < b && i < pcm.size(); ++i) sum += pcm[i] * pcm[i];
    return std::sqrt(sum / static_cast<double>(b - a));
  };
  EXPECT_GT(rms(0.1, 0.4), 0.3);
  EXPECT_LT(rms(0.6, 0.9), 0.01);
  EXPECT_GT(rms(1.1, 1.4), 0.3);
}

TEST_F(WriterOutput, ColoursSurviveTheConversionWhetherScaledOrNot) {
  struct Colour {
    std::uint8_t b, g, r;
  };
  const Colour colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {40, 160, 220}};
  struct Size {
    int in_w, in_h, out_w, out_h;
  };
  // Same size (vector conversion), one odd pixel more (cropped), a picture scaled down, and an HD
  // picture (whose stream must name the matrix it was converted with).
  const Size sizes[] = {{320, 240, 320, 240}, {321, 241, 320, 240}, {640, 480, 320, 240}, {1280, 720, 1280, 720}};
  int index = 0;
  for (const auto& size : sizes) {
    for (const auto& c : colours) {
      auto track = dir.path() / ("colour" + std::to_string(index++));
      std::filesystem::create_directories(track);
      DirectoryDelegate d(track);
      auto w = media::AssetWriter::create(d);
      ASSERT_TRUE(w->add_video_input({.width = size.out_w, .height = size.out_h, .average_bit_rate = 4'000'000}));
      ASSERT_TRUE(w->start_writing());
      w->start_session(MediaTime::zero());
      for (int i = 0; i < 3; ++i) {
        auto img = media::PixelBuffer::make(size.in_w, size.in_h);
        for (std::size_t p = 0; p < img->pixels.size(); p += 4) {
          img->pixels[p] = c.b;
          img->pixels[p + 1] = c.g;
          img->pixels[p + 2] = c.r;
          img->pixels[p + 3] = 255;
        }
        append_frame(*w, img, MediaTime::make(i, 30));
      }
      ASSERT_TRUE(finish(*w));
      ASSERT_EQ(quorvan::testing::join_and_remux(track, track / "joined.mp4", track / "remuxed.mp4"), "");
      auto r = quorvan::testing::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", (track / "joined.mp4").string(),
                                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      ASSERT_EQ(r.out.size(), static_cast<std::size_t>(size.out_w * size.out_h * 3));
      // The middle pixel, away from any edge.
      const std::size_t mid = (static_cast<std::size_t>(size.out_h / 2) * size.out_w + size.out_w / 2) * 3;
      EXPECT_NEAR(static_cast<std::uint8_t>(r.out[mid]), c.r, 6) << size.in_w << "x" << size.in_h;
      EXPECT_NEAR(static_cast<std::uint8_t>(r.out[mid + 1]), c.g, 6) << size.in_w << "x" << size.in_h;
      EXPECT_NEAR(static_cast<std::uint8_t>(r.out[mid + 2]), c.b, 6) << size.in_w << "x" << size.in_h;
    }
  }
}

namespace {

// Presentation and decoding times of every packet of a file's first stream, in file order (ticks of
// the stream's time base), and whatever ffmpeg says while it copies the file.
struct PacketTimes {
  std::vector<long long> pts, dts;
  std::string copy_warnings;
};
PacketTimes packet_ticks(const std::filesystem::path& file) {
  PacketTimes t;
  auto r = quorvan::testing::run_process({"ffprobe", "-v", "error", "-select_streams", "0", "-show_entries",
                                       "packet=pts,dts", "-of", "csv=p=0", file.string()},
                                      60);
  std::stringstream ss(r.out);
  for (std::string line; std::getline(ss, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    t.pts.push_back(std::strtoll(line.c_str(), nullptr, 10));
    t.dts.push_back(std::strtoll(line.c_str() + comma + 1, nullptr, 10));
  }
  auto copy = quorvan::testing::run_process({"ffmpeg", "-nostdin", "-v", "warning", "-y", "-i", file.string(), "-c",
                                          "copy", "-f", "mp4", (file.string() + ".copy.mp4")},
                                         60);
  t.copy_warnings = copy.err;
  return t;
}

}  // namespace

// Frames that come close together (a camera that hands two frames 2.6 ms apart, frames a few ticks
// apart, and frames closer than one tick of the track) leave the writer with strictly rising
// presentation and decoding times, whether the segments are written whole or in fragments.
TEST_F(WriterOutput, CloseFramesKeepStrictlyRisingTimes) {
  struct Case {
    const char* name;
    double fragment_interval;
    std::vector<double> gaps;  // seconds between frames, repeated
  };
  const Case cases[] = {
      {"pairs 2.6 ms apart", 0, {0.0026, 0.0307}},
      {"pairs 2.6 ms apart, fragments", 0.25, {0.0026, 0.0307}},
      {"uneven", 0.25, {0.0333, 0.001, 0.05, 0.0001, 0.0333, 0.00002, 0.02}},
      {"uneven whole", 0, {0.0333, 0.001, 0.05, 0.0001, 0.0333, 0.00002, 0.02}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto track = dir.path() / ("close" + std::to_string(index++));
    std::filesystem::create_directories(track);
    DirectoryDelegate d(track);
    auto w = media::AssetWriter::create(d, {.preferred_segment_interval = 1.0, .fragment_interval = c.fragment_interval});
    // The camera's settings: its size, its rate and key frames, no low-latency encoding.
    ASSERT_TRUE(w->add_video_input({.width = 1280, .height = 720, .average_bit_rate = 2'500'000,
                                    .expected_frame_rate = 30, .max_key_frame_interval = 30, .preset = "veryfast"}));
    ASSERT_TRUE(w->start_writing());
    w->start_session(MediaTime::zero());
    double t = 0;
    for (int i = 0; t < 3.2; ++i) {
      append_frame(*w, pattern(1280, 720, i), MediaTime::from_ns(static_cast<std::int64_t>(t * 1e9)));
      t += c.gaps[static_cast<std::size_t>(i) % c.gaps.size()];
    }
    ASSERT_TRUE(finish(*w));
    ASSERT_EQ(w->status(), media::WriterStatus::Completed) << w->error();
    ASSERT_EQ(quorvan::testing::join_and_remux(track, track / "joined.mp4", track / "remuxed.mp4"), "");
    for (const char* file : {"joined.mp4", "remuxed.mp4"}) {
      SCOPED_TRACE(file);
      const auto times = packet_ticks(track / file);
      ASSERT_GT(times.pts.size(), 60u);
      for (std::size_t i = 1; i < times.pts.size(); ++i) {
        EXPECT_GT(times.dts[i], times.dts[i - 1]) << "packet " << i;
        EXPECT_GT(times.pts[i], times.pts[i - 1]) << "packet " << i;
      }
      EXPECT_EQ(times.copy_warnings.find("monoton"), std::string::npos) << times.copy_warnings;
    }
  }
}

// ---- repeats of the picture before ----

namespace {

// The decoded frames of a file's first video stream, one hash each, in presentation order; and what
// the decoder said (its errors).
struct Decoded {
  std::vector<std::string> hashes;
  std::string errors;
};
Decoded decode_hashes(const std::filesystem::path& file, std::vector<std::string> before_input = {}) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), before_input.begin(), before_input.end());
  argv.insert(argv.end(), {"-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
  auto r = quorvan::testing::run_process(argv, 120);
  Decoded d;
  d.errors = r.exit_code == 0 ? r.err : "exit " + std::to_string(r.exit_code) + ": " + r.err;
  std::stringstream ss(r.out);
  for (std::string line; std::getline(ss, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t hash = line.find_first_not_of(' ', line.rfind(',') + 1);
    d.hashes.push_back(hash == std::string::npos ? "" : line.substr(hash));
  }
  return d;
}

// For each picture, in decoding order (which is display order here), whether its slices refer to the
// picture parameter set with id 1 (the repeats' own), as ffmpeg's header trace reads them; empty when
// it cannot read the file.
std::vector<bool> made_without_the_encoder(const std::filesystem::path& file) {
  auto r = quorvan::testing::run_process({"ffmpeg", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-c", "copy",
                                          "-bsf:v", "trace_headers", "-f", "null", "-"},
                                         120);
  std::vector<bool> out;
  if (r.exit_code != 0) return out;
  bool in_slice = false;
  std::stringstream ss(r.err);
  for (std::string line; std::getline(ss, line);) {
    if (line.find("Slice Header") != std::string::npos) in_slice = true;
    if (line.find("Picture Parameter Set") != std::string::npos) in_slice = false;
    if (in_slice && line.find("pic_parameter_set_id") != std::string::npos) {
      out.push_back(line.ends_with("= 1"));
      in_slice = false;
    }
  }
  return out;
}

// Decodes with GStreamer's own MP4 demuxer and its libav H.264 decoder: the MD5 of every decoded
// picture (its planes as they come, as ffmpeg's framemd5 hashes them), and the error the bus
// reported, if any.
struct GstDecoded {
  std::vector<std::string> hashes;
  std::string error;
};
void on_gst_frame(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  gchar* md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, map.data, map.size);
  static_cast<GstDecoded*>(data)->hashes.emplace_back(md5);
  g_free(md5);
  gst_buffer_unmap(buffer, &map);
}
GstDecoded gstreamer_decode(const std::filesystem::path& file) {
  GstDecoded d;
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  const std::string description = "filesrc name=src ! qtdemux ! avdec_h264 ! video/x-raw,format=I420 ! "
                                  "fakesink name=sink signal-handoffs=true sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
  if (!pipeline) {
    d.error = err ? err->message : "no pipeline";
    if (err) g_error_free(err);
    return d;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(src, "location", file.c_str(), nullptr);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_signal_connect(sink, "handoff", G_CALLBACK(on_gst_frame), &d);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg) {
    d.error = "no end within 120 s";
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    d.error = e ? e->message : "error";
    if (e) g_error_free(e);
  }
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return d;
}

// Counts the frames the fragments handed over so far hold, as a crash would leave them on disk.
class FragmentCounter : public DirectoryDelegate {
 public:
  using DirectoryDelegate::DirectoryDelegate;
  void did_output_fragment(std::span<const std::uint8_t>, const media::TrackReport& fragment) override {
    std::lock_guard lock(mutex_);
    stored_ += fragment.sample_count;
    cv_.notify_all();
  }
  void did_output_segment(std::span<const std::uint8_t> data, media::SegmentType type,
                          const media::SegmentReport* report) override {
    DirectoryDelegate::did_output_segment(data, type, report);
    std::lock_guard lock(mutex_);
    if (report) in_segments_ += report->track_reports.front().sample_count;
    stored_ = in_segments_;
    cv_.notify_all();
  }
  // Waits (at most `limit`) until the fragments hold `frames`; the frames they hold then.
  std::int64_t wait_for(std::int64_t frames, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return stored_ >= frames; });
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t in_segments_ = 0;
  std::int64_t stored_ = 0;
};

// The two kinds of track the repeats are made for: the screen's low-latency encoder (frame threads, no
// look-ahead) and the camera's (look-ahead, more frames held).
const media::VideoInputSettings kScreenTrack{.width = 640, .height = 360, .average_bit_rate = 4'000'000,
                                             .expected_frame_rate = 60, .max_key_frame_interval = 60,
                                             .low_latency = true};
const media::VideoInputSettings kCameraTrack{.width = 640, .height = 360, .average_bit_rate = 2'500'000,
                                             .expected_frame_rate = 60, .max_key_frame_interval = 60,
                                             .preset = "veryfast"};

}  // namespace

// A still screen appends the same picture again at every slot. After a short run of such repeats
// the encoder is drained and the repeats are pictures that copy the one before, made without the
// encoder (a few bytes); a new picture after them comes from a fresh encoder. The track must hold
// a frame per slot, decode without an error (ffmpeg, and GStreamer to the same pictures), decode
// every repeat made here to exactly the picture before it, and decode the same after a seek into or
// just past a run of repeats. Only repeats are made here, never on a segment's first slot (a key
// frame from the encoder), and most of each long run is.
TEST_F(WriterOutput, RepeatedPicturesDecodeAsThePictureBefore) {
  struct Case {
    const char* name;
    media::VideoInputSettings settings;
  };
  const Case cases[] = {
      {"screen", kScreenTrack},
      // The encoder holds more frames (look-ahead, more threads): they are all drained first.
      {"camera", kCameraTrack},
      // Several reference pictures: a repeat copies the last one, and an IDR picture follows the run.
      {"three references", {.width = 640, .height = 360, .average_bit_rate = 2'500'000, .expected_frame_rate = 60,
                            .max_key_frame_interval = 60, .preset = "medium"}},
  };
  // n: a new picture, r: the picture before again, c: the picture before again as a catch-up repeat
  // (all at once, past the input's limit). Runs of repeats cross segment starts (every 60 slots);
  // short runs stay in the encoder's stream; catch-up repeats of a moving screen do not.
  const std::string moving = std::string(10, 'n') + std::string(100, 'r') + "nnnnnrnrrn" + std::string(45, 'r') +
                             std::string(20, 'n') + "rrrrrrrrn";
  const std::size_t last_run = moving.size();
  const std::string plan = moving + std::string(70, 'r') + "n" + std::string(20, 'n') + std::string(40, 'c') + "n";
  const std::size_t catch_up = last_run + 70 + 1 + 20;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto track = dir.path() / ("repeats" + std::to_string(index++));
    std::filesystem::create_directories(track);
    DirectoryDelegate d(track);
    auto w = media::AssetWriter::create(d, {.preferred_segment_interval = 1.0, .fragment_interval = 0.2});
    ASSERT_TRUE(w->add_video_input(c.settings));
    ASSERT_TRUE(w->start_writing());
    w->start_session(MediaTime::zero());
    std::shared_ptr<media::PixelBuffer> picture;
    // The pictures come at most as fast as a capture's (60 a second, stretched by the run's time
    // scale), the catch-up repeats all at once: the fresh encoders the writer makes on a thread of its
    // own while a run of repeats goes on get the time they have in a recording.
    const auto started = std::chrono::steady_clock::now();
    const auto slot = quorvan::testing::scaled(std::chrono::microseconds(1'000'000 / 60));
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] == 'n' || !picture) picture = pattern(640, 360, static_cast<int>(i));
      if (plan[i] != 'c') std::this_thread::sleep_until(started + slot * static_cast<int>(i));
      if (plan[i] == 'c') {
        ASSERT_TRUE(w->append_catch_up_repeat(picture, MediaTime::make(static_cast<std::int64_t>(i), 60)));
      } else {
        append_frame(*w, picture, MediaTime::make(static_cast<std::int64_t>(i), 60));
      }
    }
    ASSERT_TRUE(finish(*w));
    ASSERT_EQ(w->status(), media::WriterStatus::Completed) << w->error();
    ASSERT_EQ(quorvan::testing::join_and_remux(track, track / "joined.mp4", track / "remuxed.mp4"), "");

    const std::vector<bool> made_here = made_without_the_encoder(track / "joined.mp4");
    ASSERT_EQ(made_here.size(), plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (!made_here[i]) continue;
      EXPECT_NE(plan[i], 'n') << "frame " << i << " is a new picture";
      EXPECT_NE(i % 60, 0u) << "frame " << i << " starts a segment";
    }
    // The 100 repeats after the first pictures: the encoder lets go of them after a few. The 70 of
    // the last run come after a second of moving pictures and a short run that ended soon: the
    // encoder is kept longer, but not for the whole run.
    EXPECT_GE(std::count(made_here.begin() + 10, made_here.begin() + 110, true), 70);
    EXPECT_GE(std::count(made_here.begin() + last_run, made_here.begin() + last_run + 70, true), 10);
    // The catch-up repeats let the encoder go once a fresh one is ready. How soon that is depends on
    // the machine's load: the fresh encoder is made on a thread of its own, begun at the first of them,
    // while the writer encodes the others that came all at once (under a full test run 25 of the 40
    // were encoded before it was ready).
    EXPECT_GE(std::count(made_here.begin() + catch_up, made_here.begin() + catch_up + 40, true), 1);

    for (const char* file : {"joined.mp4", "remuxed.mp4"}) {
      SCOPED_TRACE(file);
      auto facts = quorvan::testing::probe_first_stream(track / file);
      ASSERT_TRUE(facts.has_value());
      EXPECT_EQ(facts->frames, static_cast<long long>(plan.size()));
      EXPECT_NEAR(facts->duration, static_cast<double>(plan.size()) / 60.0, 0.001);
      const Decoded all = decode_hashes(track / file);
      EXPECT_EQ(all.errors, "");
      ASSERT_EQ(all.hashes.size(), plan.size());
      for (std::size_t i = 1; i < plan.size(); ++i) {
        if (plan[i] == 'n') {
          EXPECT_NE(all.hashes[i], all.hashes[i - 1]) << "frame " << i;
        } else if (made_here[i]) {
          EXPECT_EQ(all.hashes[i], all.hashes[i - 1]) << "frame " << i;
        }
      }
      // Seeks into a run of repeats, onto a new picture after one, to a segment's start within a run,
      // and into the last run.
      for (std::size_t k : {std::size_t{50}, std::size_t{110}, std::size_t{120}, std::size_t{170}, std::size_t{250}}) {
        const Decoded from = decode_hashes(track / file, {"-ss", std::to_string((static_cast<double>(k) - 0.25) / 60.0)});
        EXPECT_EQ(from.errors, "") << "seek to frame " << k;
        ASSERT_FALSE(from.hashes.empty()) << "seek to frame " << k;
        EXPECT_EQ(from.hashes.front(), all.hashes[k]) << "seek to frame " << k;
        EXPECT_EQ(from.hashes.size(), plan.size() - k) << "seek to frame " << k;
      }
    }
#if !defined(__SANITIZE_THREAD__)
    // Not under the thread sanitizer: its runtime fails a check of its own inside GLib's type registry
    // as GStreamer's libav plug-in registers its decoders (it cannot follow GLib's nested reader locks).
    {
      SCOPED_TRACE("GStreamer");
      const GstDecoded g = gstreamer_decode(track / "joined.mp4");
      EXPECT_EQ(g.error, "");
      EXPECT_EQ(g.hashes, decode_hashes(track / "joined.mp4").hashes) << "the same pictures as ffmpeg decodes";
    }
#endif
  }
}

// A repeat never waits for the encoder: on a still screen, its slots appended at their pace, the
// fragments handed over reach the last slot but a fragment's length (0.2 s, 12 slots) and the one
// frame held for its duration, however many frames the encoder would hold. Every frame of the run is
// there once the writer finished.
TEST_F(WriterOutput, AStillPictureReachesTheFragmentsWithoutWaitingForTheEncoder) {
  struct Case {
    const char* name;
    media::VideoInputSettings settings;
  };
  const Case cases[] = {
      {"screen", kScreenTrack},
      {"camera", kCameraTrack},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto track = dir.path() / ("still" + std::to_string(index++));
    std::filesystem::create_directories(track);
    FragmentCounter d(track);
    auto w = media::AssetWriter::create(d, {.preferred_segment_interval = 1.0, .fragment_interval = 0.2});
    ASSERT_TRUE(w->add_video_input(c.settings));
    ASSERT_TRUE(w->start_writing());
    w->start_session(MediaTime::zero());
    std::int64_t slot = 0;
    for (; slot < 30; ++slot) append_frame(*w, pattern(640, 360, static_cast<int>(slot)), MediaTime::make(slot, 60));
    const auto still = pattern(640, 360, 1000);
    // At the slots' own pace, as the frame repeater appends them.
    auto next = std::chrono::steady_clock::now();
    for (; slot < 230; ++slot) {
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
      append_frame(*w, still, MediaTime::make(slot, 60));
      // Checked well into the run, past where the encoder is drained, a segment start included.
      if (slot == 100 || slot == 130 || slot == 229) {
        const std::int64_t stored = d.wait_for(slot + 1 - 13, std::chrono::seconds(10));
        EXPECT_GE(stored, slot + 1 - 13) << "at slot " << slot;
      }
    }
    ASSERT_TRUE(finish(*w));
    ASSERT_EQ(w->status(), media::WriterStatus::Completed) << w->error();
    EXPECT_EQ(d.wait_for(slot, std::chrono::seconds(1)), slot);
  }
}
