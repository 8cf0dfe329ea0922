// The av_capture component's own logic, on devices and samples the tests make: device order and
// fallbacks, the segment store, the gap filler, the level smoothing and the pause flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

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
template <class E>
int code(const std::expected<void, E>& s) {
  return s ? 0 : std::to_underlying(s.error());
}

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

avc::Time ms(int64_t v) { return avc::Time{v, 1000, true}; }
avc::Time seconds(double s, int32_t timescale = 1'000'000'000) {
  return avc::Time{static_cast<int64_t>(std::llround(s * timescale)), timescale, true};
}
double secs(const avc::Time& t) { return static_cast<double>(t.value) / t.timescale; }

const avc::AudioFormat kMono48k{48000, 1, 32, 4, true};

// The bytes of a vector of samples.
template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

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

// In a namespace of their own, so that the fixture's name does not clash with the store's.
namespace segment_store_tests {

class SegmentStore : public ::testing::Test {
 protected:
  void TearDown() override { store.close(); }
  void write(avc::SegmentType type, double duration, std::size_t size = 100) {
    std::vector<uint8_t> data(size, 0xAB);
    const avc::TrackReport tr{avc::Time{0, 1000, true},
                              avc::Time{static_cast<int64_t>(std::llround(duration * 1e6)), 1'000'000, true}};
    avc_write_segment(store, data, type,
                      type == avc::SegmentType::Separable ? std::span(&tr, 1) : std::span<const avc::TrackReport>(),
                      "mic");
  }
  TempDir tmp;
  avc::SegmentStore store;
};

TEST_F(SegmentStore, OpenCreatesTheDirectoryAndCloseForgetsEverything) {
  auto dir = tmp.path() / "media" / "mic" / "segments";
  store.open(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(store.is_open());
  write(avc::SegmentType::Separable, 1.0);
  EXPECT_TRUE(std::filesystem::exists(dir / "seg_0.m4s"));
  EXPECT_EQ(store.count(), 1);
  store.close();
  EXPECT_FALSE(store.is_open());
  EXPECT_EQ(store.count(), 0);
  // Opened again, the numbering and the list start over.
  store.open(dir);
  EXPECT_EQ(store.count(), 0);
  std::filesystem::remove(dir / "seg_0.m4s");
  write(avc::SegmentType::Separable, 1.0);
  EXPECT_TRUE(std::filesystem::exists(dir / "seg_0.m4s"));
}

TEST_F(SegmentStore, WritesNumberedFilesAndThePlaylistOfTheListedOnes) {
  store.open(tmp.path());
  LogCapture logs(quorvan::native_media::av_capture::log());
  write(avc::SegmentType::Initialization, 0);
  write(avc::SegmentType::Separable, 1.0, 2048);
  write(avc::SegmentType::Separable, 1.0);
  write(avc::SegmentType::Separable, 0.5333);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "init.mp4"));
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "seg_0.m4s"), 2048u);
  EXPECT_EQ(store.count(), 3);
  EXPECT_TRUE(logs.has("[AVCSegment] mic segment: seg_0.m4s (2.00 KB)"));
  avc_generate_playlist(store, "mic");
  EXPECT_EQ(quorvan::testing::read_text(tmp.path() / "playlist.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:1.000,\nseg_0.m4s\n#EXTINF:1.000,\nseg_1.m4s\n#EXTINF:0.533,\nseg_2.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_TRUE(logs.has("[AVCSegment] Generated mic playlist: 3 segments, 2.53s total"));
}

TEST_F(SegmentStore, AFailedWriteEndsTheStoreAndKeepsWhatWasStored) {
  store.open(tmp.path());
  // A folder where the third segment's file should go makes its write fail, as a full disk would.
  std::filesystem::create_directory(tmp.path() / "seg_2.m4s");
  LogCapture logs(quorvan::native_media::av_capture::log());
  for (int i = 0; i < 2; ++i) write(avc::SegmentType::Separable, 1.0);
  EXPECT_FALSE(store.failed());
  for (int i = 0; i < 2; ++i) write(avc::SegmentType::Separable, 1.0);
  EXPECT_TRUE(logs.has_prefix("[AVCSegment] ERROR writing mic segment seg_2.m4s: "));
  const auto why = store.failed();
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->starts_with("Cannot move into place ")) << *why;
  // Nothing is stored after the failure: the stored segments stay one track without a hole.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "seg_3.m4s"));
  EXPECT_EQ(store.count(), 2);
  avc_generate_playlist(store, "mic");
  auto text = quorvan::testing::read_text(tmp.path() / "playlist.m3u8");
  EXPECT_NE(text.find("seg_0.m4s\n#EXTINF:1.000,\nseg_1.m4s\n#EXT-X-ENDLIST"), std::string::npos) << text;
  EXPECT_EQ(text.find("seg_2.m4s"), std::string::npos);
}

TEST_F(SegmentStore, ASegmentWithoutTrackReportsLastsOneSecond) {
  store.open(tmp.path());
  std::vector<uint8_t> data(10, 1);
  const std::vector<avc::TrackReport> empty;
  avc_write_segment(store, data, avc::SegmentType::Separable, empty, "webcam");
  avc_write_segment(store, data, avc::SegmentType::Separable, {}, "webcam");
  avc_generate_playlist(store, "webcam");
  auto text = quorvan::testing::read_text(tmp.path() / "playlist.m3u8");
  EXPECT_NE(text.find("#EXTINF:1.000,\nseg_0.m4s\n#EXTINF:1.000,\nseg_1.m4s\n"), std::string::npos) << text;
}

TEST_F(SegmentStore, NoListedSegmentMeansNoPlaylist) {
  store.open(tmp.path());
  LogCapture logs(quorvan::native_media::av_capture::log());
  write(avc::SegmentType::Initialization, 0);
  avc_generate_playlist(store, "webcam");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "playlist.m3u8"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "init.mp4"));
  EXPECT_TRUE(logs.has("[AVCSegment] No webcam segments to write playlist"));
  // A second initialisation segment replaces the first.
  write(avc::SegmentType::Initialization, 0, 7);
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "init.mp4"), 7u);
}

TEST_F(SegmentStore, WithoutADirectoryNothingIsWritten) {
  LogCapture logs(quorvan::native_media::av_capture::log());
  write(avc::SegmentType::Separable, 1.0);
  avc::SegmentStore none;
  avc_write_segment(none, {}, avc::SegmentType::Separable, {}, "iphone");
  EXPECT_TRUE(logs.has("[AVCSegment] ERROR: No segments directory set for mic"));
  EXPECT_TRUE(logs.has("[AVCSegment] ERROR: No segments directory set for iphone"));
  avc_generate_playlist(store, "mic");
  avc_generate_playlist(none, "mic");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace segment_store_tests

// ---- gap filler ----

namespace {
struct Collected {
  std::vector<avc::Time> starts;
  std::vector<int64_t> frames;
  int live_max = 0;
  int refuse_after = -1;
  bool all_zero = true;
};
// A sink that keeps what the filler hands over in `c`.
avc::SilenceSink collect(Collected& c) {
  return [&c](const avc::SampleBuffer& b) {
    if (c.refuse_after >= 0 && static_cast<int>(c.starts.size()) >= c.refuse_after) return false;
    c.starts.push_back(b.presentation_time());
    c.frames.push_back(b.frame_count());
    const auto d = b.data(0);
    for (size_t i = 0; i < d.size(); i += 997) c.all_zero = c.all_zero && d[i] == 0;
    return true;
  };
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
    avc::AudioGapFiller f;
    avc_audio_gap_filler_init(f, 50.0);
    // The expected time sits where the last appended sample ended (1.2 s into the track).
    avc_audio_gap_filler_update(f, nullptr, seconds(1.0), seconds(0.2));
    Collected got;
    int n = avc_check_and_fill_audio_gap(f, kMono48k, seconds(1.2 + c.hole_ms / 1000.0), collect(got));
    ASSERT_EQ(n, static_cast<int>(c.chunks.size())) << c.hole_ms;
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
    avc::AudioGapFiller f;
    avc_audio_gap_filler_init(f, 50.0);
    avc_audio_gap_filler_update(f, nullptr, ms(1000), ms(200));
    LogCapture logs(quorvan::native_media::av_capture::log());
    Collected got;
    EXPECT_EQ(avc_check_and_fill_audio_gap(f, kMono48k, ms(1200 - c.early_ms), collect(got)), 0);
    EXPECT_EQ(logs.has_prefix("[AVCAudioUtils] Warning: Overlapping audio detected"), c.warned) << c.early_ms;
  }
}

TEST(GapFiller, DoesNothingWithoutItsState) {
  Collected got;
  avc::AudioGapFiller idle;  // never initialised
  EXPECT_EQ(avc_check_and_fill_audio_gap(idle, kMono48k, ms(5000), collect(got)), 0);
  avc::AudioGapFiller f;
  avc_audio_gap_filler_init(f, 50.0);
  EXPECT_EQ(avc_check_and_fill_audio_gap(f, avc::AudioFormat{}, ms(5000), collect(got)), 0);
  EXPECT_EQ(avc_check_and_fill_audio_gap(f, kMono48k, ms(5000), nullptr), 0);
  avc_audio_gap_filler_reset(f);
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.gaps_filled, 0);
  EXPECT_DOUBLE_EQ(f.threshold_ms, 50.0);
  EXPECT_EQ(avc_check_and_fill_audio_gap(f, kMono48k, ms(5000), collect(got)), 0);
  EXPECT_TRUE(got.starts.empty());
}

TEST(GapFiller, AnHourLongPauseIsBridgedOneSecondAtATime) {
  avc::AudioGapFiller f;
  avc_audio_gap_filler_init(f, 50.0);
  avc_audio_gap_filler_update(f, nullptr, seconds(0), seconds(0.5));
  Collected got;
  int n = avc_check_and_fill_audio_gap(f, kMono48k, seconds(3600.5), collect(got));
  EXPECT_EQ(n, 3600);
  EXPECT_EQ(f.gaps_filled, 1);
  EXPECT_NEAR(secs(got.starts.back()), 3599.5, 1e-6);
}

TEST(GapFiller, ARefusedChunkEndsTheFill) {
  avc::AudioGapFiller f;
  avc_audio_gap_filler_init(f, 50.0);
  Collected got;
  got.refuse_after = 1;
  EXPECT_EQ(avc_check_and_fill_audio_gap(f, kMono48k, seconds(2.5), collect(got)), 1);
  EXPECT_EQ(f.gaps_filled, 1);
  got = {};
  got.refuse_after = 0;
  EXPECT_EQ(avc_check_and_fill_audio_gap(f, kMono48k, seconds(2.5), collect(got)), 0);
  EXPECT_EQ(f.gaps_filled, 1);
}

TEST(GapFiller, UpdateUsesTheDurationOrElseTheSampleCount) {
  avc::AudioGapFiller f;
  avc_audio_gap_filler_init(f, 50.0);
  avc_audio_gap_filler_update(f, nullptr, seconds(2.0), avc::Time{480, 48000, true});
  EXPECT_NEAR(secs(f.expected_next_pts), 2.01, 1e-9);
  std::vector<float> samples(960, 0.25f);
  const auto b = avc_sample_buffer_create(kMono48k, bytes_of(samples), 960, seconds(3));
  ASSERT_TRUE(b);
  avc_audio_gap_filler_update(f, &*b, seconds(3.0), avc::Time{});
  EXPECT_NEAR(secs(f.expected_next_pts), 3.02, 1e-9);
  // No duration and no sample: unchanged.
  avc_audio_gap_filler_update(f, nullptr, seconds(9.0), avc::Time{});
  EXPECT_NEAR(secs(f.expected_next_pts), 3.02, 1e-9);
}

TEST(SilentBuffer, IsZeroFilledAndAtMostOneSecond) {
  struct Case {
    avc::AudioFormat format;
    avc::Time duration;
    int64_t frames;
    size_t bytes;
  };
  const avc::AudioFormat stereo16{44100, 2, 16, 4, false};
  const avc::AudioFormat unstated{8000, 1, 32, 0, true};
  const Case cases[] = {
      {kMono48k, seconds(0.051), 2448, 2448 * 4},
      {kMono48k, seconds(2.5), 48000, 48000 * 4},  // limited to 1 s
      {stereo16, avc::Time{441, 44100, true}, 441, 441 * 4},
      {unstated, seconds(0.5), 4000, 4000 * 4},  // 0 bytes per frame counts as 4
  };
  for (const auto& c : cases) {
    const auto b = avc_create_silent_audio_buffer(c.format, seconds(7), c.duration);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->frame_count(), c.frames);
    const auto d = b->data(0);
    EXPECT_EQ(d.size(), c.bytes);
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_NEAR(secs(b->presentation_time()), 7.0, 1e-9);
  }
  EXPECT_FALSE(avc_create_silent_audio_buffer(kMono48k, seconds(0), seconds(0.00001)));  // no whole frame
  EXPECT_FALSE(avc_create_silent_audio_buffer(avc::AudioFormat{}, seconds(0), seconds(1)));
  EXPECT_FALSE(avc_create_silent_audio_buffer(kMono48k, seconds(0), avc::Time{}));
}

// ---- level ----

TEST(MicLevel, SmoothsTowardsTheBlockRms) {
  std::vector<float> full(1024, 1.0f), silent(1024, 0.0f), loud(1024, 3.0f);
  const auto full_b = avc_sample_buffer_create(kMono48k, bytes_of(full), 1024, seconds(0));
  const auto silent_b = avc_sample_buffer_create(kMono48k, bytes_of(silent), 1024, seconds(0));
  const auto loud_b = avc_sample_buffer_create(kMono48k, bytes_of(loud), 1024, seconds(0));
  ASSERT_TRUE(full_b && silent_b && loud_b);
  float level = 0;
  for (float expected : {0.4f, 0.64f, 0.784f}) {
    level = avc_mic_level_next(level, &*full_b);
    EXPECT_NEAR(level, expected, 1e-6);
  }
  const float before = level;
  level = avc_mic_level_next(level, &*silent_b);
  EXPECT_NEAR(level, before * 0.6f, 1e-6);
  // Louder than full scale counts as full scale.
  EXPECT_NEAR(avc_mic_level_next(0, &*loud_b), 0.4f, 1e-6);
}

TEST(MicLevel, ReadsIntegerSamplesAndSkipsWhatItCannotMeasure) {
  std::vector<int16_t> s16(512, 16384);  // 0.5
  std::vector<int32_t> s32(512, -1073741824);  // -0.5
  std::vector<uint8_t> s24(3 * 512, 0x40);
  const avc::AudioFormat f16{48000, 1, 16, 2, false}, f32i{48000, 1, 32, 4, false}, f24{48000, 1, 24, 3, false};
  const auto b16 = avc_sample_buffer_create(f16, bytes_of(s16), 512, seconds(0));
  const auto b32 = avc_sample_buffer_create(f32i, bytes_of(s32), 512, seconds(0));
  const auto b24 = avc_sample_buffer_create(f24, bytes_of(s24), 512, seconds(0));
  ASSERT_TRUE(b16 && b32 && b24);
  EXPECT_NEAR(avc_mic_level_next(0, &*b16), 0.2f, 1e-6);
  EXPECT_NEAR(avc_mic_level_next(0, &*b32), 0.2f, 1e-6);
  EXPECT_FLOAT_EQ(avc_mic_level_next(0.3f, &*b24), 0.3f);
  EXPECT_FLOAT_EQ(avc_mic_level_next(0.3f, nullptr), 0.3f);
  // A stereo block in two separate channel buffers is not measured.
  const avc::AudioFormat planar{48000, 2, 32, 4, true, true};
  const auto two = avc_create_silent_audio_buffer(planar, seconds(0), seconds(0.01));
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->data(1).empty());
  EXPECT_TRUE(two->data(2).empty());
  EXPECT_FLOAT_EQ(avc_mic_level_next(0.3f, &*two), 0.3f);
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
  EXPECT_EQ(code(avc_start_webcam_preview("")), -2);
  EXPECT_TRUE(logs.has("[AVCapture] No camera device found for preview"));
  EXPECT_EQ(code(avc_start_mic_level_monitor("")), -3);
  EXPECT_TRUE(logs.has("[AVCapture] No microphone device found for level monitor"));
  EXPECT_FALSE(avc_is_webcam_recording());
  // A listed device that cannot be opened (no backend behind it) fails at the input step.
  FakeDevices broken({camera("ghost", "Ghost Camera")}, {mic("ghost", "Ghost Mic")});
  EXPECT_EQ(code(avc_start_webcam_immediate("", tmp.path())), -4);
  EXPECT_EQ(code(avc_start_mic_immediate("", tmp.path())), -4);
  EXPECT_EQ(code(avc_start_webcam_preview("ghost")), -3);
  EXPECT_EQ(code(avc_start_mic_level_monitor("")), -4);
  EXPECT_FALSE(avc_is_webcam_recording());
  EXPECT_FALSE(avc_stop_webcam());
}

// Every failure of every start, by the number it shows: each start has its own table.
TEST(IdleComponent, EachStartNumbersItsFailuresByItsOwnTable) {
  struct Row {
    const char* what;
    int actual, expected;
  };
  const Row rows[] = {
      {"track: already running", std::to_underlying(Error::AlreadyRunning), -1},
      {"track: no segments directory", std::to_underlying(Error::NoSegmentsDir), -2},
      {"track: no device", std::to_underlying(Error::NoDevice), -3},
      {"track: no input", std::to_underlying(Error::OpenFailed), -4},
      {"track: input refused", std::to_underlying(Error::InputRefused), -5},
      {"track: output refused", std::to_underlying(Error::OutputRefused), -6},
      {"track: no writer", std::to_underlying(Error::NoWriter), -7},
      {"track: writer input refused", std::to_underlying(Error::WriterInputRefused), -8},
      {"track: exception", std::to_underlying(Error::Unexpected), -99},
      {"phone: no device", std::to_underlying(PhoneError::NoDevice), -3},
      {"phone: output refused", std::to_underlying(PhoneError::OutputRefused), -6},
      {"phone: no first frame", std::to_underlying(PhoneError::NoFirstFrame), -7},
      {"phone: no writer", std::to_underlying(PhoneError::NoWriter), -8},
      {"phone: writer input refused", std::to_underlying(PhoneError::WriterInputRefused), -9},
      {"phone: exception", std::to_underlying(PhoneError::Unexpected), -99},
      {"preview: already active", std::to_underlying(PreviewError::AlreadyRunning), -1},
      {"preview: no camera", std::to_underlying(PreviewError::NoDevice), -2},
      {"preview: no input", std::to_underlying(PreviewError::OpenFailed), -3},
      {"preview: input refused", std::to_underlying(PreviewError::InputRefused), -4},
      {"preview: output refused", std::to_underlying(PreviewError::OutputRefused), -5},
      {"preview: exception", std::to_underlying(PreviewError::Unexpected), -99},
      {"level: no microphone", std::to_underlying(LevelError::NoDevice), -3},
      {"level: no input", std::to_underlying(LevelError::OpenFailed), -4},
      {"level: input refused", std::to_underlying(LevelError::InputRefused), -5},
      {"level: output refused", std::to_underlying(LevelError::OutputRefused), -6},
      {"level: exception", std::to_underlying(LevelError::Unexpected), -1},
  };
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;
  // The session steps map onto each table's own numbers.
  EXPECT_EQ(std::to_underlying(open_error<Error>(dev::OpenStep::AddOutput)), -6);
  EXPECT_EQ(std::to_underlying(open_error<PreviewError>(dev::OpenStep::AddInput)), -4);
  EXPECT_EQ(std::to_underlying(open_error<PreviewError>(dev::OpenStep::AddOutput)), -5);
  EXPECT_EQ(std::to_underlying(open_error<LevelError>(dev::OpenStep::AddOutput)), -6);
  EXPECT_EQ(std::to_underlying(open_error<PhoneError>(dev::OpenStep::Input)), -4);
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
