// The av_capture component's own logic, on devices and samples the tests make: device order and
// fallbacks, the segment store, the gap filler, the level smoothing and the pause flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/media.hpp"
#include "native-media/av_capture/av_capture.hpp"
#include "native-media/av_capture/internal.hpp"
#include "native-media/pause/pause_flag.hpp"
#include "platform/media/jpeg.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/serial_queue.hpp"
#include "support/log_capture.hpp"

namespace avc = quorvan::native_media::av_capture;
namespace dev = quorvan::platform::devices;
using quorvan::testing::LogCapture;
using quorvan::testing::TempDir;

using namespace quorvan::native_media::av_capture;
using quorvan::native_media::pause::rc_exchange_paused;
using quorvan::native_media::pause::rc_is_paused;
namespace {

// A start's outcome as the number the error texts and log lines show (0: started).
int code(const avc::Status& s) { return s ? 0 : std::to_underlying(s.error()); }

dev::Device camera(std::string id, std::string name) {
  return {std::move(id), std::move(name), dev::DeviceKind::Camera, "test", ""};
}
dev::Device mic(std::string id, std::string name) {
  return {std::move(id), std::move(name), dev::DeviceKind::Microphone, "test", ""};
}

// Puts fixed device lists in place of the platform's for one test.
class FakeDevices {
 public:
  FakeDevices(std::vector<dev::Device> cameras, std::vector<dev::Device> mics, std::vector<dev::Device> phones = {},
              std::optional<dev::Device> default_camera = std::nullopt,
              std::optional<dev::Device> default_mic = std::nullopt) {
    auto calls = calls_;
    avc::set_device_source(avc::DeviceSource{
        [cameras, calls] {
          ++calls->cameras;
          return cameras;
        },
        [mics] { return mics; },
        [phones, calls] {
          ++calls->phones;
          return phones;
        },
        [default_camera] { return default_camera; },
        [default_mic] { return default_mic; },
        [calls] {
          ++calls->allow;
          return calls->allow_status;
        },
    });
  }
  ~FakeDevices() { avc::set_device_source(avc::platform_device_source()); }
  struct Calls {
    int cameras = 0, phones = 0, allow = 0, allow_status = 0;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

std::vector<DeviceInfo> list_microphones() {
  std::vector<DeviceInfo> out;
  int32_t n = avc_get_microphone_count();
  for (int32_t i = 0; i < n; ++i) {
    if (auto info = avc_get_microphone_at_index(i)) out.push_back(*info);
  }
  return out;
}

AvcTime ms(int64_t v) { return AvcTime{v, 1000, AVC_TIME_VALID}; }
AvcTime seconds(double s, int32_t timescale = 1'000'000'000) {
  return AvcTime{static_cast<int64_t>(std::llround(s * timescale)), timescale, AVC_TIME_VALID};
}
double secs(const AvcTime& t) { return static_cast<double>(t.value) / t.timescale; }

const AvcAudioFormat kMono48k{48000, 1, 32, 4, AVC_AUDIO_FLOAT};

}  // namespace

// ---- device lists ----

TEST(DeviceLists, BuiltInMicrophonesComeFirstEachGroupInNameOrder) {
  FakeDevices fake({}, {mic("usb", "USB Audio"), mic("ext", "External Mic"), mic("mbp", "MacBook Pro Microphone")});
  auto list = list_microphones();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "MacBook Pro Microphone");
  EXPECT_EQ(list[1].name, "External Mic");
  EXPECT_EQ(list[2].name, "USB Audio");
  EXPECT_EQ(list[0].unique_id, "mbp");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_FALSE(list[1].is_default);
  EXPECT_FALSE(list[2].is_default);
}

TEST(DeviceLists, BuiltInMeansOneOfThreeCaseSensitiveNames) {
  struct Case {
    const char* a;
    const char* b;
    bool a_first;
  };
  const Case cases[] = {
      {"Built-in Audio Analog Stereo", "A USB mic", true},
      {"built-in lower case", "A USB mic", false},  // not built-in: plain name order
      {"Microphone interne", "A USB mic", true},
      {"Zeta MacBook Air Microphone", "Alpha", true},
      {"Built-in B", "Built-in A", false},  // both built-in: name order
      {"B", "a", true},                     // case-sensitive byte order
  };
  for (const auto& c : cases) {
    EXPECT_EQ(avc_microphone_precedes(c.a, c.b), c.a_first) << c.a << " / " << c.b;
    EXPECT_EQ(avc_microphone_precedes(c.b, c.a), !c.a_first) << c.b << " / " << c.a;
  }
}

TEST(DeviceLists, NamesAreCutTo255BytesAndAlwaysEnd) {
  std::string long_name(300, 'x');
  // A two-byte character straddling the cut is cut in the middle.
  std::string straddle = std::string(254, 'y') + "\xC3\xA9" + "zz";
  FakeDevices fake({camera(std::string(400, 'i'), long_name), camera("c2", straddle)}, {});
  ASSERT_EQ(avc_get_camera_count(), 2);
  auto info = avc_get_camera_at_index(0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name.size(), 255u);
  EXPECT_EQ(info->unique_id.size(), 255u);
  auto second = avc_get_camera_at_index(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name.size(), 255u);
  EXPECT_EQ(static_cast<unsigned char>(second->name[254]), 0xC3u);
  EXPECT_FALSE(second->is_default);
}

TEST(DeviceLists, IndexFunctionsCheckTheirArgumentsAndBuildTheListOnFirstUse) {
  FakeDevices fake({camera("a", "Cam A"), camera("b", "Cam B")}, {});
  // Before any count call, the first index call builds the list once.
  auto info = avc_get_camera_at_index(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->unique_id, "b");
  EXPECT_EQ(fake.calls_->cameras, 1);
  EXPECT_TRUE(avc_get_camera_at_index(0));
  EXPECT_EQ(fake.calls_->cameras, 1);
  EXPECT_FALSE(avc_get_camera_at_index(-1));
  EXPECT_FALSE(avc_get_camera_at_index(2));
  // Every count call rebuilds.
  EXPECT_EQ(avc_get_camera_count(), 2);
  EXPECT_EQ(avc_get_camera_count(), 2);
  EXPECT_EQ(fake.calls_->cameras, 3);
}

TEST(DeviceLists, FindFallsBackToTheFirstDeviceAndOnlyAMissingIdToTheSystemDefault) {
  struct Case {
    std::vector<dev::Device> cameras;
    const char* id;
    std::optional<std::string> expected;
  };
  const auto system_default = camera("sys", "System Default Camera");
  const Case cases[] = {
      {{camera("a", "A"), camera("b", "B")}, "b", "b"},
      {{camera("a", "A"), camera("b", "B")}, "unknown", "a"},
      {{camera("a", "A"), camera("b", "B")}, nullptr, "a"},
      {{camera("a", "A"), camera("b", "B")}, "", "a"},
      {{}, "unknown", std::nullopt},  // an unknown id never takes the system default
      {{}, nullptr, "sys"},
      {{}, "", "sys"},
  };
  for (const auto& c : cases) {
    FakeDevices fake(c.cameras, {}, {}, system_default);
    auto info = avc_find_camera_device(c.id ? c.id : "");
    const bool found = info.has_value();
    EXPECT_EQ(found, c.expected.has_value()) << (c.id ? c.id : "(null)");
    if (found && c.expected) {
      EXPECT_EQ(info->unique_id, *c.expected) << (c.id ? c.id : "(null)");
    }
  }
}

TEST(DeviceLists, MicrophonesFallBackToTheSystemDefaultAndPhonesToNothing) {
  {
    FakeDevices fake({}, {}, {}, std::nullopt, mic("default-src", "Default Source"));
    auto info = avc_find_microphone_device("");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->unique_id, "default-src");
    EXPECT_FALSE(avc_find_microphone_device("other"));
    EXPECT_FALSE(avc_find_ios_device(""));
    // Finding a phone in an empty list rebuilds it, enabling phones first.
    EXPECT_GE(fake.calls_->allow, 1);
  }
  {
    FakeDevices fake({}, {}, {{"ph1", "", dev::DeviceKind::Phone, "test", ""}});
    EXPECT_EQ(avc_get_ios_device_count(), 1);
    auto info = avc_get_ios_device_at_index(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->unique_id, "ph1");
    EXPECT_EQ(info->name, "");
    auto found = avc_find_ios_device("nope");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->unique_id, "ph1");
  }
}

TEST(DeviceLists, AFailedPhoneEnablingIsOnlyLogged) {
  FakeDevices fake({}, {}, {});
  fake.calls_->allow_status = -5;
  LogCapture logs(quorvan::native_media::av_capture::log());
  avc_refresh_ios_devices();
  EXPECT_EQ(avc_get_ios_device_count(), 0);
  EXPECT_TRUE(logs.has("[AVCDevices] Failed to enable iOS capture devices (status: -5)"));
}

TEST(PhoneTrack, BitRateIsFourBitsAPixelWithinItsBounds) {
  struct Case {
    int w, h;
    std::int64_t rate;
  };
  for (const auto& c : {Case{640, 480, 6'000'000}, Case{1170, 2532, 11'849'760}, Case{3840, 2160, 24'000'000}}) {
    EXPECT_EQ(avc::phone_bit_rate(c.w, c.h), c.rate) << c.w << "x" << c.h;
  }
}

// ---- segment store ----

class SegmentStore : public ::testing::Test {
 protected:
  void TearDown() override { avc_segment_context_cleanup(&ctx); }
  void write(AvcSegmentType type, double duration, std::size_t size = 100) {
    std::vector<uint8_t> data(size, 0xAB);
    AvcTrackReport tr{AvcTime{0, 1000, AVC_TIME_VALID},
                      AvcTime{static_cast<int64_t>(std::llround(duration * 1e6)), 1'000'000, AVC_TIME_VALID}};
    AvcSegmentReport report{&tr, 1};
    avc_write_segment(&ctx, data.data(), data.size(), type, type == AVC_SEGMENT_SEPARABLE ? &report : nullptr, "mic");
  }
  TempDir tmp;
  AvcSegmentContext ctx{};
};

TEST_F(SegmentStore, InitCreatesTheDirectoryAndCleanupForgetsEverything) {
  auto dir = tmp.path() / "media" / "mic" / "segments";
  avc_segment_context_init(&ctx, dir.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_STREQ(ctx.directory, dir.c_str());
  EXPECT_EQ(ctx.next_index, 0);
  write(AVC_SEGMENT_SEPARABLE, 1.0);
  EXPECT_EQ(ctx.next_index, 1);
  avc_segment_context_cleanup(&ctx);
  EXPECT_EQ(ctx.directory, nullptr);
  EXPECT_EQ(ctx.segments, nullptr);
  EXPECT_EQ(ctx.lock, nullptr);
  EXPECT_EQ(ctx.next_index, 0);
  EXPECT_EQ(avc_segment_context_count(&ctx), 0);
  avc_segment_context_init(nullptr, dir.c_str());
  avc_segment_context_init(&ctx, nullptr);
  EXPECT_EQ(ctx.directory, nullptr);
}

TEST_F(SegmentStore, WritesNumberedFilesAndThePlaylistOfTheListedOnes) {
  avc_segment_context_init(&ctx, tmp.path().c_str());
  LogCapture logs(quorvan::native_media::av_capture::log());
  write(AVC_SEGMENT_INITIALIZATION, 0);
  write(AVC_SEGMENT_SEPARABLE, 1.0, 2048);
  write(AVC_SEGMENT_SEPARABLE, 1.0);
  write(AVC_SEGMENT_SEPARABLE, 0.5333);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "init.mp4"));
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "seg_0.m4s"), 2048u);
  EXPECT_EQ(avc_segment_context_count(&ctx), 3);
  EXPECT_TRUE(logs.has("[AVCSegment] mic segment: seg_0.m4s (2.00 KB)"));
  avc_generate_playlist(&ctx, "mic");
  EXPECT_EQ(quorvan::testing::read_text(tmp.path() / "playlist.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:1.000,\nseg_0.m4s\n#EXTINF:1.000,\nseg_1.m4s\n#EXTINF:0.533,\nseg_2.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_TRUE(logs.has("[AVCSegment] Generated mic playlist: 3 segments, 2.53s total"));
}

TEST_F(SegmentStore, AFailedWriteEndsTheStoreAndKeepsWhatWasStored) {
  avc_segment_context_init(&ctx, tmp.path().c_str());
  // A folder where the third segment's file should go makes its write fail, as a full disk would.
  std::filesystem::create_directory(tmp.path() / "seg_2.m4s");
  LogCapture logs(quorvan::native_media::av_capture::log());
  for (int i = 0; i < 2; ++i) write(AVC_SEGMENT_SEPARABLE, 1.0);
  EXPECT_FALSE(avc_segment_context_failed(&ctx));
  for (int i = 0; i < 2; ++i) write(AVC_SEGMENT_SEPARABLE, 1.0);
  EXPECT_TRUE(logs.has_prefix("[AVCSegment] ERROR writing mic segment seg_2.m4s: "));
  const auto why = avc_segment_context_failed(&ctx);
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->starts_with("Cannot move into place ")) << *why;
  // Nothing is stored after the failure: the stored segments stay one track without a hole.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "seg_3.m4s"));
  EXPECT_EQ(avc_segment_context_count(&ctx), 2);
  avc_generate_playlist(&ctx, "mic");
  auto text = quorvan::testing::read_text(tmp.path() / "playlist.m3u8");
  EXPECT_NE(text.find("seg_0.m4s\n#EXTINF:1.000,\nseg_1.m4s\n#EXT-X-ENDLIST"), std::string::npos) << text;
  EXPECT_EQ(text.find("seg_2.m4s"), std::string::npos);
}

TEST_F(SegmentStore, ASegmentWithoutTrackReportsLastsOneSecond) {
  avc_segment_context_init(&ctx, tmp.path().c_str());
  std::vector<uint8_t> data(10, 1);
  AvcSegmentReport empty{nullptr, 0};
  avc_write_segment(&ctx, data.data(), data.size(), AVC_SEGMENT_SEPARABLE, &empty, "webcam");
  avc_write_segment(&ctx, data.data(), data.size(), AVC_SEGMENT_SEPARABLE, nullptr, "webcam");
  avc_generate_playlist(&ctx, "webcam");
  auto text = quorvan::testing::read_text(tmp.path() / "playlist.m3u8");
  EXPECT_NE(text.find("#EXTINF:1.000,\nseg_0.m4s\n#EXTINF:1.000,\nseg_1.m4s\n"), std::string::npos) << text;
}

TEST_F(SegmentStore, NoListedSegmentMeansNoPlaylist) {
  avc_segment_context_init(&ctx, tmp.path().c_str());
  LogCapture logs(quorvan::native_media::av_capture::log());
  write(AVC_SEGMENT_INITIALIZATION, 0);
  avc_generate_playlist(&ctx, "webcam");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "playlist.m3u8"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "init.mp4"));
  EXPECT_TRUE(logs.has("[AVCSegment] No webcam segments to write playlist"));
  // A second initialisation segment replaces the first.
  write(AVC_SEGMENT_INITIALIZATION, 0, 7);
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "init.mp4"), 7u);
}

TEST_F(SegmentStore, WithoutADirectoryNothingIsWritten) {
  LogCapture logs(quorvan::native_media::av_capture::log());
  write(AVC_SEGMENT_SEPARABLE, 1.0);
  avc_write_segment(nullptr, nullptr, 0, AVC_SEGMENT_SEPARABLE, nullptr, "iphone");
  EXPECT_TRUE(logs.has("[AVCSegment] ERROR: No segments directory set for mic"));
  EXPECT_TRUE(logs.has("[AVCSegment] ERROR: No segments directory set for iphone"));
  avc_generate_playlist(&ctx, "mic");
  avc_generate_playlist(nullptr, "mic");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// ---- gap filler ----

namespace {
struct Collected {
  std::vector<AvcTime> starts;
  std::vector<int64_t> frames;
  int live_max = 0;
  int refuse_after = -1;
  bool all_zero = true;
};
bool collect(AvcSampleBuffer* b, void* user) {
  auto& c = *static_cast<Collected*>(user);
  if (c.refuse_after >= 0 && static_cast<int>(c.starts.size()) >= c.refuse_after) return false;
  c.starts.push_back(avc_sample_buffer_presentation_time(b));
  c.frames.push_back(avc_sample_buffer_frame_count(b));
  size_t size = 0;
  const uint8_t* d = avc_sample_buffer_data(b, 0, &size);
  for (size_t i = 0; i < size; i += 997) c.all_zero = c.all_zero && d[i] == 0;
  return true;
}
}  // namespace

TEST(GapFiller, FillsOnlyHolesLongerThanTheThreshold) {
  struct Case {
    int64_t hole_ms;
    std::vector<double> chunks;  // seconds
    int64_t gaps;
  };
  const Case cases[] = {
      {40, {}, 0},
      {50, {}, 0},
      {51, {0.051}, 1},
      {2500, {1.0, 1.0, 0.5}, 1},
      {3000, {1.0, 1.0, 1.0}, 1},
  };
  for (const auto& c : cases) {
    AvcAudioGapFiller f{};
    avc_audio_gap_filler_init(&f, 50.0);
    // The expected time sits where the last appended sample ended (1.2 s into the track).
    avc_audio_gap_filler_update(&f, nullptr, seconds(1.0), seconds(0.2));
    Collected got;
    int32_t n = avc_check_and_fill_audio_gap(&f, &kMono48k, seconds(1.2 + c.hole_ms / 1000.0), &collect, &got);
    ASSERT_EQ(n, static_cast<int32_t>(c.chunks.size())) << c.hole_ms;
    EXPECT_EQ(f.gaps_filled, c.gaps) << c.hole_ms;
    double at = 1.2;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_NEAR(secs(got.starts[i]), at, 1e-9) << c.hole_ms << " chunk " << i;
      EXPECT_EQ(got.frames[i], static_cast<int64_t>(c.chunks[i] * 48000 + 1e-6)) << c.hole_ms << " chunk " << i;
      at += c.chunks[i];
    }
    EXPECT_TRUE(got.all_zero);
    // The filler itself does not move on: the sample's own update does.
    EXPECT_NEAR(secs(f.expected_next_pts), 1.2, 1e-9);
  }
}

TEST(GapFiller, EarlySamplesAreLeftAloneAndWarnedAboutPastTenMilliseconds) {
  struct Case {
    int64_t early_ms;
    bool warned;
  };
  for (const auto& c : {Case{20, true}, Case{5, false}}) {
    AvcAudioGapFiller f{};
    avc_audio_gap_filler_init(&f, 50.0);
    avc_audio_gap_filler_update(&f, nullptr, ms(1000), ms(200));
    LogCapture logs(quorvan::native_media::av_capture::log());
    Collected got;
    EXPECT_EQ(avc_check_and_fill_audio_gap(&f, &kMono48k, ms(1200 - c.early_ms), &collect, &got), 0);
    EXPECT_EQ(logs.has_prefix("[AVCAudioUtils] Warning: Overlapping audio detected"), c.warned) << c.early_ms;
  }
}

TEST(GapFiller, DoesNothingWithoutItsState) {
  Collected got;
  EXPECT_EQ(avc_check_and_fill_audio_gap(nullptr, &kMono48k, ms(5000), &collect, &got), 0);
  AvcAudioGapFiller f{};
  avc_audio_gap_filler_init(&f, 50.0);
  EXPECT_EQ(avc_check_and_fill_audio_gap(&f, nullptr, ms(5000), &collect, &got), 0);
  avc_audio_gap_filler_reset(&f);
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.gaps_filled, 0);
  EXPECT_DOUBLE_EQ(f.threshold_ms, 50.0);
  EXPECT_EQ(avc_check_and_fill_audio_gap(&f, &kMono48k, ms(5000), &collect, &got), 0);
  EXPECT_TRUE(got.starts.empty());
  avc_audio_gap_filler_init(nullptr, 1);
  avc_audio_gap_filler_reset(nullptr);
  avc_audio_gap_filler_update(nullptr, nullptr, ms(1), ms(1));
}

TEST(GapFiller, AnHourLongPauseIsBridgedOneSecondAtATime) {
  AvcAudioGapFiller f{};
  avc_audio_gap_filler_init(&f, 50.0);
  avc_audio_gap_filler_update(&f, nullptr, seconds(0), seconds(0.5));
  Collected got;
  int32_t n = avc_check_and_fill_audio_gap(&f, &kMono48k, seconds(3600.5), &collect, &got);
  EXPECT_EQ(n, 3600);
  EXPECT_EQ(f.gaps_filled, 1);
  EXPECT_NEAR(secs(got.starts.back()), 3599.5, 1e-6);
}

TEST(GapFiller, ARefusedChunkEndsTheFill) {
  AvcAudioGapFiller f{};
  avc_audio_gap_filler_init(&f, 50.0);
  Collected got;
  got.refuse_after = 1;
  EXPECT_EQ(avc_check_and_fill_audio_gap(&f, &kMono48k, seconds(2.5), &collect, &got), 1);
  EXPECT_EQ(f.gaps_filled, 1);
  got = {};
  got.refuse_after = 0;
  EXPECT_EQ(avc_check_and_fill_audio_gap(&f, &kMono48k, seconds(2.5), &collect, &got), 0);
  EXPECT_EQ(f.gaps_filled, 1);
}

TEST(GapFiller, UpdateUsesTheDurationOrElseTheSampleCount) {
  AvcAudioGapFiller f{};
  avc_audio_gap_filler_init(&f, 50.0);
  avc_audio_gap_filler_update(&f, nullptr, seconds(2.0), AvcTime{480, 48000, AVC_TIME_VALID});
  EXPECT_NEAR(secs(f.expected_next_pts), 2.01, 1e-9);
  std::vector<float> samples(960, 0.25f);
  AvcSampleBuffer* b = avc_sample_buffer_create(&kMono48k, samples.data(), samples.size() * 4, 960, seconds(3));
  avc_audio_gap_filler_update(&f, b, seconds(3.0), AvcTime{0, 0, 0});
  EXPECT_NEAR(secs(f.expected_next_pts), 3.02, 1e-9);
  // No duration and no sample: unchanged.
  avc_audio_gap_filler_update(&f, nullptr, seconds(9.0), AvcTime{0, 0, 0});
  EXPECT_NEAR(secs(f.expected_next_pts), 3.02, 1e-9);
  avc_sample_buffer_release(b);
}

TEST(SilentBuffer, IsZeroFilledAndAtMostOneSecond) {
  struct Case {
    AvcAudioFormat format;
    AvcTime duration;
    int64_t frames;
    size_t bytes;
  };
  const AvcAudioFormat stereo16{44100, 2, 16, 4, 0};
  const AvcAudioFormat unstated{8000, 1, 32, 0, AVC_AUDIO_FLOAT};
  const Case cases[] = {
      {kMono48k, seconds(0.051), 2448, 2448 * 4},
      {kMono48k, seconds(2.5), 48000, 48000 * 4},  // limited to 1 s
      {stereo16, AvcTime{441, 44100, AVC_TIME_VALID}, 441, 441 * 4},
      {unstated, seconds(0.5), 4000, 4000 * 4},  // 0 bytes per frame counts as 4
  };
  for (const auto& c : cases) {
    AvcSampleBuffer* b = avc_create_silent_audio_buffer(&c.format, seconds(7), c.duration);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(avc_sample_buffer_frame_count(b), c.frames);
    size_t size = 0;
    const uint8_t* d = avc_sample_buffer_data(b, 0, &size);
    EXPECT_EQ(size, c.bytes);
    EXPECT_TRUE(std::all_of(d, d + size, [](uint8_t x) { return x == 0; }));
    EXPECT_NEAR(secs(avc_sample_buffer_presentation_time(b)), 7.0, 1e-9);
    avc_sample_buffer_release(b);
  }
  EXPECT_EQ(avc_create_silent_audio_buffer(&kMono48k, seconds(0), seconds(0.00001)), nullptr);  // no whole frame
  EXPECT_EQ(avc_create_silent_audio_buffer(nullptr, seconds(0), seconds(1)), nullptr);
  EXPECT_EQ(avc_create_silent_audio_buffer(&kMono48k, seconds(0), AvcTime{0, 0, 0}), nullptr);
}

// ---- level ----

TEST(MicLevel, SmoothsTowardsTheBlockRms) {
  std::vector<float> full(1024, 1.0f), silent(1024, 0.0f), loud(1024, 3.0f);
  auto* full_b = avc_sample_buffer_create(&kMono48k, full.data(), full.size() * 4, 1024, seconds(0));
  auto* silent_b = avc_sample_buffer_create(&kMono48k, silent.data(), silent.size() * 4, 1024, seconds(0));
  auto* loud_b = avc_sample_buffer_create(&kMono48k, loud.data(), loud.size() * 4, 1024, seconds(0));
  float level = 0;
  for (float expected : {0.4f, 0.64f, 0.784f}) {
    level = avc_mic_level_next(level, full_b);
    EXPECT_NEAR(level, expected, 1e-6);
  }
  const float before = level;
  level = avc_mic_level_next(level, silent_b);
  EXPECT_NEAR(level, before * 0.6f, 1e-6);
  // Louder than full scale counts as full scale.
  EXPECT_NEAR(avc_mic_level_next(0, loud_b), 0.4f, 1e-6);
  for (auto* b : {full_b, silent_b, loud_b}) avc_sample_buffer_release(b);
}

TEST(MicLevel, ReadsIntegerSamplesAndSkipsWhatItCannotMeasure) {
  std::vector<int16_t> s16(512, 16384);  // 0.5
  std::vector<int32_t> s32(512, -1073741824);  // -0.5
  std::vector<uint8_t> s24(3 * 512, 0x40);
  const AvcAudioFormat f16{48000, 1, 16, 2, 0}, f32i{48000, 1, 32, 4, 0}, f24{48000, 1, 24, 3, 0};
  auto* b16 = avc_sample_buffer_create(&f16, s16.data(), s16.size() * 2, 512, seconds(0));
  auto* b32 = avc_sample_buffer_create(&f32i, s32.data(), s32.size() * 4, 512, seconds(0));
  auto* b24 = avc_sample_buffer_create(&f24, s24.data(), s24.size(), 512, seconds(0));
  EXPECT_NEAR(avc_mic_level_next(0, b16), 0.2f, 1e-6);
  EXPECT_NEAR(avc_mic_level_next(0, b32), 0.2f, 1e-6);
  EXPECT_FLOAT_EQ(avc_mic_level_next(0.3f, b24), 0.3f);
  EXPECT_FLOAT_EQ(avc_mic_level_next(0.3f, nullptr), 0.3f);
  // A stereo block in two separate channel buffers is not measured.
  const AvcAudioFormat planar{48000, 2, 32, 4, AVC_AUDIO_FLOAT | AVC_AUDIO_NON_INTERLEAVED};
  auto* two = avc_create_silent_audio_buffer(&planar, seconds(0), seconds(0.01));
  ASSERT_NE(two, nullptr);
  size_t size = 0;
  EXPECT_NE(avc_sample_buffer_data(two, 1, &size), nullptr);
  EXPECT_FLOAT_EQ(avc_mic_level_next(0.3f, two), 0.3f);
  for (auto* b : {b16, b32, b24, two}) avc_sample_buffer_release(b);
}

// ---- pause flag and the idle component ----

TEST(PauseFlag, StartsClearAndSwapsAtomically) {
  EXPECT_FALSE(rc_is_paused());
  EXPECT_FALSE(rc_exchange_paused(true));
  EXPECT_TRUE(rc_is_paused());
  EXPECT_TRUE(rc_exchange_paused(true));
  EXPECT_TRUE(rc_exchange_paused(false));
  EXPECT_FALSE(rc_is_paused());
}

TEST(IdleComponent, AnswersAsNothingRuns) {
  EXPECT_FALSE(avc_get_preview_frame_jpeg(0));
  EXPECT_FALSE(avc_get_preview_frame_jpeg(16));
  EXPECT_FALSE(avc_is_webcam_preview_active());
  EXPECT_FALSE(avc_is_mic_level_monitor_active());
  EXPECT_EQ(avc_get_mic_level(), 0.0f);
  LogCapture logs(quorvan::native_media::av_capture::log());
  EXPECT_FALSE(avc_stop_webcam());
  EXPECT_FALSE(avc_stop_microphone());
  EXPECT_FALSE(avc_stop_ios());
  EXPECT_TRUE(logs.has("[AVCapture] Webcam not running"));
  EXPECT_TRUE(logs.has("[AVCapture] Microphone not running"));
  EXPECT_TRUE(logs.has("[AVCapture/iOS] Not running"));
  EXPECT_EQ(avc_get_webcam_start_time_ns(), 0);
  EXPECT_EQ(avc_get_ios_width(), 0);
  EXPECT_EQ(code(avc_start_webcam_immediate("", "")), -2);
  EXPECT_EQ(code(avc_start_mic_immediate("", "")), -2);
  EXPECT_EQ(code(avc_start_ios_immediate("", "")), -2);
}

TEST(IdleComponent, StartsWithoutADeviceAnswerTheirNoDeviceCodes) {
  FakeDevices fake({}, {});
  TempDir tmp;
  LogCapture logs(quorvan::native_media::av_capture::log());
  EXPECT_EQ(code(avc_start_webcam_immediate("", tmp.path())), -3);
  EXPECT_EQ(code(avc_start_mic_immediate("x", tmp.path())), -3);
  EXPECT_EQ(code(avc_start_ios_immediate("x", tmp.path())), -3);
  EXPECT_TRUE(logs.has("[AVCapture/iOS] No iOS device found - is an iPhone connected and trusted?"));
  EXPECT_EQ(avc_start_webcam_preview("").error(), Error::NoDevice);
  EXPECT_TRUE(logs.has("[AVCapture] No camera device found for preview"));
  EXPECT_EQ(code(avc_start_mic_level_monitor("")), -3);
  EXPECT_TRUE(logs.has("[AVCapture] No microphone device found for level monitor"));
  EXPECT_FALSE(avc_is_webcam_recording());
  // A listed device that cannot be opened (no backend behind it) fails at the input step.
  FakeDevices broken({camera("ghost", "Ghost Camera")}, {mic("ghost", "Ghost Mic")});
  EXPECT_EQ(code(avc_start_webcam_immediate("", tmp.path())), -4);
  EXPECT_EQ(code(avc_start_mic_immediate("", tmp.path())), -4);
  EXPECT_EQ(avc_start_webcam_preview("ghost").error(), Error::OpenFailed);
  EXPECT_EQ(code(avc_start_mic_level_monitor("")), -4);
  EXPECT_FALSE(avc_is_webcam_recording());
  EXPECT_FALSE(avc_stop_webcam());
}

// ---- the recording camera's frames in the bubble ----

TEST(RecordingCameraFeed, OffersAFrameAtMostEveryFiftyMilliseconds) {
  namespace sys = quorvan::platform::system;
  namespace media = quorvan::platform::media;
  sys::ManualClock clock(10'000'000'000LL);
  sys::ScopedClock use(clock);
  auto offer_and_wait = [](int width) {
    avc::offer_recording_frame(media::PixelBuffer::make(width, 48));
    sys::named_queue("com.quorvan.webcam-preview-encode").sync([] {});
  };
  auto slot_width = []() -> int {
    auto buf = avc_get_preview_frame_jpeg(524288);
    if (!buf) return 0;
    auto img = media::decode_jpeg(buf->data(), buf->size());
    return img ? img->width : -1;
  };
  struct Step {
    double advance;  // seconds since the previous offer
    int width;
    int shown;       // width in the slot afterwards
  };
  const Step steps[] = {{0.0, 64, 64}, {0.03, 80, 64}, {0.021, 96, 96}, {0.049, 112, 96}, {0.2, 128, 128}};
  for (const auto& s : steps) {
    clock.advance_seconds(s.advance);
    offer_and_wait(s.width);
    EXPECT_EQ(slot_width(), s.shown) << "offered " << s.width;
  }
}
