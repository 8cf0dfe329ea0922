// The exporter's inputs read back, the audio filter graph and tempo chains with the bounds of what
// they take, the finishing steps' time limits, the GIF rate, the timeline's short clips and frame
// count, and the webcam frame cache over a source of numbered pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <future>
#include <stdexcept>
#include <limits>
#include <thread>

#include "native-media/export/exporter.hpp"
#include "native-media/export/finishing.hpp"
#include "native-media/export/frame_cache.hpp"
#include "native-media/export/parse.hpp"
#include "native-media/export/pipeline.hpp"
#include "native-media/export/timeline.hpp"

namespace vex = quorvan::native_media::export_;
using namespace std::chrono_literals;

namespace {

TEST(ExportInputs, EmptyAndBrokenTexts) {
  std::vector<vex::VexSegment> segs{vex::VexSegment{}};
  EXPECT_TRUE(vex::vex_parse_segments("", segs));
  EXPECT_TRUE(segs.empty());
  EXPECT_TRUE(vex::vex_parse_segments("[]", segs));
  EXPECT_TRUE(segs.empty());
  for (const char* bad : {"{", "{}", "\"[]\"", "[1,", "nul"}) {
    std::vector<vex::VexMask> masks{vex::VexMask{}};
    EXPECT_FALSE(vex::vex_parse_masks(bad, masks)) << bad;
    EXPECT_TRUE(masks.empty()) << bad;
    std::vector<vex::VexCursorData> cursor{vex::VexCursorData{}};
    EXPECT_FALSE(vex::vex_parse_cursor_data(bad, cursor)) << bad;
    EXPECT_TRUE(cursor.empty());
  }
}

TEST(ExportInputs, SegmentDefaultsAndCorrections) {
  struct Case {
    const char* text;
    double time_scale, volume;
  };
  const Case cases[] = {
      {R"([{"start":2,"end":5}])", 1, 1},
      {R"([{"start":2,"end":5,"timeScale":0}])", 1, 1},
      {R"([{"start":2,"end":5,"timeScale":-2}])", 1, 1},
      {R"([{"start":2,"end":5,"timeScale":2.5,"volume":-0.5}])", 2.5, 0},
      {R"([{"start":2,"end":5,"volume":0.25}])", 1, 0.25},
  };
  for (const auto& c : cases) {
    std::vector<vex::VexSegment> s;
    ASSERT_TRUE(vex::vex_parse_segments(c.text, s)) << c.text;
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].start, 2);
    EXPECT_EQ(s[0].end, 5);
    EXPECT_EQ(s[0].timeScale, c.time_scale) << c.text;
    EXPECT_EQ(s[0].volume, c.volume) << c.text;
    EXPECT_EQ(s[0].fadeInSec, 0);
    EXPECT_FALSE(s[0].hideCursor);
    EXPECT_FALSE(s[0].disableSmoothMouseMovement);
  }
}

TEST(ExportInputs, MasksKeyframesAndEvents) {
  std::vector<vex::VexMask> m;
  ASSERT_TRUE(vex::vex_parse_masks(R"([{"x":0.1,"startTime":2,"endTime":4}])", m));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, "blur");
  EXPECT_EQ(m[0].blur, 20);
  EXPECT_FLOAT_EQ(m[0].opacity, 0.5f);
  EXPECT_FLOAT_EQ(m[0].x, 0.1f);
  EXPECT_EQ(m[0].endTime, 4);

  std::vector<vex::VexZoomKeyframe> k;
  ASSERT_TRUE(vex::vex_parse_zoom_keyframes(R"([{"timestamp":1,"duration":2,"zoomLevel":2},
                                                {"timestamp":1,"centerX":0.25,"centerY":0.75}])",
                                            k));
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].centerX, -1);
  EXPECT_EQ(k[0].centerY, -1);
  EXPECT_EQ(k[0].zoomLevel, 2);
  EXPECT_FLOAT_EQ(k[1].centerX, 0.25f);

  std::vector<vex::VexInputEvent> e;
  ASSERT_TRUE(vex::vex_parse_input_events(
      R"([{"type":"keypress","timestamp":1500,"key":"a","hasCommand":true,"isARepeat":false}])", e));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].key, "a");
  EXPECT_EQ(e[0].character, "");
  EXPECT_TRUE(e[0].hasCommand);
  EXPECT_FALSE(e[0].hasShift);
  EXPECT_EQ(e[0].timestamp, 1500);
}

TEST(ExportFinishing, TempoChains) {
  struct Case {
    double x;
    const char* chain;
  };
  // The last two are left between 0.499 and 0.5 by the steps, and atempo takes nothing below 0.5 (a
  // clip at 2.002×).
  const Case cases[] = {
      {4, "atempo=2.0,atempo=2.000000"},
      {0.2, "atempo=0.5,atempo=0.5,atempo=0.800000"},
      {1.0005, ""},
      {3, "atempo=2.0,atempo=1.500000"},
      {0.5, "atempo=0.500000"},
      {2, "atempo=2.000000"},
      {0, ""},
      {-1, ""},
      {1 / 2.002, "atempo=0.500000"},
      {0.4991 / 4, "atempo=0.5,atempo=0.5,atempo=0.500000"},
  };
  for (const auto& c : cases) EXPECT_EQ(vex::vex_atempo_chain(c.x), c.chain) << c.x;
}

TEST(ExportFinishing, FilterGraphs) {
  std::vector<vex::VexSegment> none;
  struct Case {
    double offset;
    const char* start;
  };
  const Case offsets[] = {
      {0.25, "[1:a]adelay=250|250[a_in];"},
      {-0.25, "[1:a]atrim=start=0.250000,asetpts=PTS-STARTPTS[a_in];"},
      {0.0005, "[1:a]anull[a_in];"},
  };
  for (const auto& c : offsets) {
    EXPECT_EQ(vex::build_audio_filter_graph(c.offset, false, std::nullopt, none),
              std::string(c.start) + "[a_in]anull[aout]");
  }

  vex::VexSegment one;
  one.start = 2;
  one.end = 6;
  std::vector<vex::VexSegment> single{one};
  EXPECT_EQ(vex::build_audio_filter_graph(0, false, std::nullopt, single),
            "[1:a]anull[a_in];[a_in]atrim=start=2.000000:end=6.000000,asetpts=PTS-STARTPTS[a_seg_0];"
            "[a_seg_0]concat=n=1:v=0:a=1[aout]");

  // A 1 s segment with a 2 s fade in fades for half of it; a reversed and a tiny segment add nothing.
  vex::VexSegment fade;
  fade.start = 0;
  fade.end = 1;
  fade.fadeInSec = 2;
  fade.timeScale = 2;
  vex::VexSegment reversed;
  reversed.start = 5;
  reversed.end = 4;
  vex::VexSegment tiny;
  tiny.start = 3;
  tiny.end = 3.0004;
  std::vector<vex::VexSegment> mixed{reversed, fade, tiny};
  EXPECT_EQ(vex::build_audio_filter_graph(0, false, std::nullopt, mixed),
            "[1:a]anull[a_in];[a_in]atrim=start=0.000000:end=1.000000,asetpts=PTS-STARTPTS,atempo=0.500000,"
            "afade=t=in:st=0:d=1.0000[a_seg_1];[a_seg_1]concat=n=1:v=0:a=1[aout]");

  vex::VexSegment quiet = one;
  quiet.volume = 0.5;
  quiet.fadeOutSec = 0.5;
  std::vector<vex::VexSegment> two{one, quiet};
  EXPECT_EQ(vex::build_audio_filter_graph(0, true, std::nullopt, two),
            "[1:a]anull[a_in];[a_in]highpass=f=80,afftdn=nr=12:nf=-25:tn=1,loudnorm=I=-16:TP=-1.5:LRA=11[a_enh];"
            "[a_enh]asplit=2[a_src_0][a_src_1];"
            "[a_src_0]atrim=start=2.000000:end=6.000000,asetpts=PTS-STARTPTS[a_seg_0];"
            "[a_src_1]atrim=start=2.000000:end=6.000000,asetpts=PTS-STARTPTS,volume=0.5000,"
            "afade=t=out:st=3.5000:d=0.5000[a_seg_1];[a_seg_0][a_seg_1]concat=n=2:v=0:a=1[aout]");
}

// A clip's volume reaches the graph within the editor's 0..1 (at 1e9 ffmpeg's merge never ended), and
// its fades within half its length on the output, whatever the edit holds.
TEST(ExportFinishing, TheGraphTakesOnlyValuesItCanDo) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double volume, fade_in, fade_out;
    const char* filters;  // what follows the clip's trim
  };
  const Case cases[] = {
      {1e9, 0, 0, ""},
      {1e300, 0, 0, ""},
      {inf, 0, 0, ""},
      {1.5, 0, 0, ""},
      {std::nan(""), 0, 0, ""},
      {-3, 0, 0, ",volume=0.0000"},
      {0.25, 0, 0, ",volume=0.2500"},
      {1, 1e300, inf, ",afade=t=in:st=0:d=2.0000,afade=t=out:st=2.0000:d=2.0000"},
      {1, -5, std::nan(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.volume << " " << c.fade_in << " " << c.fade_out);
    vex::VexSegment clip;
    clip.start = 2;
    clip.end = 6;
    clip.volume = c.volume;
    clip.fadeInSec = c.fade_in;
    clip.fadeOutSec = c.fade_out;
    EXPECT_EQ(vex::build_audio_filter_graph(0, false, std::nullopt, std::vector{clip}),
              std::string("[1:a]anull[a_in];[a_in]atrim=start=2.000000:end=6.000000,asetpts=PTS-STARTPTS") + c.filters +
                  "[a_seg_0];[a_seg_0]concat=n=1:v=0:a=1[aout]");
  }
}

// Every ffmpeg run of the finishing steps has a limit that grows with the video: a minute and ten
// seconds for each second of it, never none, at most that of the longest output.
TEST(ExportFinishing, TimeLimitsFollowTheVideosLength) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::uint64_t limit;
  };
  for (const auto& c : {Case{0, 60}, Case{6.1, 121}, Case{0.04, 61}, Case{3600, 36060}, Case{-1, 60},
                        Case{std::nan(""), 60}, Case{inf, 60 + 10 * 86400}, Case{1e300, 60 + 10 * 86400}}) {
    EXPECT_EQ(vex::finishing_limit_secs(c.seconds), c.limit) << c.seconds;
  }
}

TEST(ExportFinishing, ModelPathIsOneValueOfTheGraph) {
  EXPECT_EQ(vex::escape_filter_graph_path("/a/b.rnnn"), "\\'/a/b.rnnn\\'");
  EXPECT_EQ(vex::escape_filter_graph_path("/x:y"), "\\'/x:y\\'");
  EXPECT_EQ(vex::escape_filter_graph_path("/it's"), "\\'/it\\'\\\\\\'\\'s\\'");
  EXPECT_EQ(vex::escape_filter_graph_path("/a,b;[c]"), "\\'/a\\,b\\;\\[c\\]\\'");
}

TEST(ExportFinishing, GifRatesAndOutputKinds) {
  struct Case {
    int fps, rate;
  };
  for (const auto& c : {Case{60, 24}, Case{15, 15}, Case{0, 24}, Case{23, 23}, Case{24, 24}, Case{1, 1}}) {
    EXPECT_EQ(vex::gif_frame_rate(c.fps), c.rate) << c.fps;
  }
  EXPECT_TRUE(vex::vex_is_gif_path("/a/clip.GIF"));
  EXPECT_TRUE(vex::vex_is_gif_path("/a/clip.Gif"));
  EXPECT_FALSE(vex::vex_is_gif_path("/a/clip.gif.mp4"));
  EXPECT_FALSE(vex::vex_is_gif_path("/a/gif"));
  // The GIF's size: at most 1024 wide, never enlarged, the height keeping the shape and even, as
  // ffmpeg's scale='min(1024,iw)':-2 makes it.
  struct Size {
    int w, h, gw, gh;
  };
  for (const auto& c : {Size{1920, 1080, 1024, 576}, Size{3840, 2160, 1024, 576}, Size{1080, 1920, 1024, 1820},
                        Size{1024, 768, 1024, 768}, Size{640, 360, 640, 360}, Size{2000, 999, 1024, 512},
                        Size{1366, 768, 1024, 576}, Size{4000, 2, 1024, 2}}) {
    EXPECT_EQ(vex::gif_frame_size(c.w, c.h), (vex::GifSize{c.gw, c.gh})) << c.w << "x" << c.h;
  }
}

TEST(ExportTimeline, TotalFrames) {
  vex::VexSegment a;
  a.start = 0;
  a.end = 5;
  vex::VexSegment b = a;
  b.timeScale = 2;
  vex::VexSegment c = a;
  c.timeScale = 0.5;
  EXPECT_EQ(vex::vex_total_frames({}, 3.0, 60), 180);
  EXPECT_EQ(vex::vex_total_frames(std::vector{a}, 99, 30), 150);
  EXPECT_EQ(vex::vex_total_frames(std::vector{b}, 99, 30), 300);
  EXPECT_EQ(vex::vex_total_frames(std::vector{c}, 99, 60), 150);
  EXPECT_EQ(vex::vex_total_frames(std::vector{a, b}, 99, 10), 150);
  EXPECT_EQ(vex::vex_total_frames({}, 0, 60), 0);
}

vex::VexSegment clip(double start, double end, double time_scale = 1, double volume = 1) {
  vex::VexSegment s;
  s.start = start;
  s.end = end;
  s.timeScale = time_scale;
  s.volume = volume;
  return s;
}

// Clips shorter than a frame join the clip they are back to back with before short ones are dropped;
// a gap keeps clips apart; the output's length stays.
TEST(ExportTimeline, ShortClipsJoinTheirNeighbours) {
  std::vector<vex::VexSegment> tiny;
  for (int i = 0; i < 10000; ++i) tiny.push_back(clip(i * 0.0001, (i + 1) * 0.0001));
  std::vector<vex::VexSegment> gaps;
  for (int i = 0; i < 10000; ++i) gaps.push_back(clip(i * 0.0002, i * 0.0002 + 0.0001));
  struct Case {
    const char* name;
    std::vector<vex::VexSegment> clips;
    std::vector<vex::VexSegment> joined;  // start, end, time scale, volume of each
  };
  const Case cases[] = {
      {"10000 back-to-back clips of 0.1 ms", tiny, {clip(0, 1)}},
      {"a gap between each", gaps, gaps},
      {"long clips stay apart", {clip(0, 1), clip(1, 2, 2)}, {clip(0, 1), clip(1, 2, 2)}},
      // The tiny clip takes the settings of the longer one, and their lengths add up on the output.
      {"a tiny clip before a long one",
       {clip(0, 0.01, 1, 0.2), clip(0.01, 1.01, 2, 0.7)},
       {clip(0, 1.01, 2.01 / 1.01, 0.7)}},
      {"a tiny clip after a long one", {clip(0, 1, 1, 0.7), clip(1, 1.01, 1, 0.2)}, {clip(0, 1.01, 1, 0.7)}},
      {"a tiny clip that does not touch its neighbours",
       {clip(0, 1), clip(1.5, 1.51), clip(2, 3)},
       {clip(0, 1), clip(1.5, 1.51), clip(2, 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = vex::join_short_clips(c.clips, 30);
    ASSERT_EQ(out.size(), c.joined.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i].start, c.joined[i].start, 1e-9) << i;
      EXPECT_NEAR(out[i].end, c.joined[i].end, 1e-9) << i;
      EXPECT_NEAR(out[i].timeScale, c.joined[i].timeScale, 1e-9) << i;
      EXPECT_EQ(out[i].volume, c.joined[i].volume) << i;
    }
  }
  // On the export's timeline the 10000 clips are one second of video instead of nothing.
  auto timeline = vex::exportable_timeline(tiny, 2, 30);
  ASSERT_TRUE(timeline) << timeline.error();
  ASSERT_EQ(timeline->size(), 1u);
  EXPECT_EQ(vex::vex_total_frames(*timeline, 2, 30), 30);
  EXPECT_EQ(vex::exportable_timeline(gaps, 2, 30).error(),
            "Nothing to export: the edit keeps no part of the recording");
}

// A source of `count` pictures 1/30 s apart, each 2×2 with its number in the first byte.
struct NumberedSource {
  int count;
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  bool operator()(vex::RgbaImage& img, double& t) {
    int i = made->load();
    if (i >= count) return false;
    img.resize(2, 2);
    img.pixels[0] = static_cast<std::uint8_t>(i);
    t = i / 30.0;
    made->store(i + 1);
    return true;
  }
};

int number(const std::shared_ptr<const vex::RgbaImage>& img) { return img ? img->pixels[0] : -1; }

TEST(FrameCache, CapacityOffsetAndEnds) {
  {
    vex::FrameCache cache(NumberedSource{5}, 0, 0);
    EXPECT_EQ(cache.capacity(), 60u);
  }
  // Offset 2 s: screen time 5 s is webcam time 3 s, frame 90.
  NumberedSource src{200};
  vex::FrameCache cache(src, 2.0, 90);
  cache.prefetch_until(5.0);
  EXPECT_EQ(number(cache.get_frame_for_time(5.0)), 90);
  EXPECT_EQ(number(cache.get_frame_for_time(5.0 + 0.5 / 30)), 90);

  // Earlier than everything cached: the oldest cached frame.
  NumberedSource late{50};
  vex::FrameCache early(late, -1.0, 90);
  EXPECT_EQ(number(early.get_frame_for_time(-3.0)), 0);

  // After the video ended: its last frame, again and again.
  NumberedSource shortsrc{10};
  vex::FrameCache ended(shortsrc, 0, 90);
  ended.prefetch_until(100);
  EXPECT_EQ(number(ended.get_frame_for_time(50)), 9);
  EXPECT_EQ(number(ended.get_frame_for_time(60)), 9);
  EXPECT_TRUE(ended.has_more_frames());
  ended.flush();
  EXPECT_EQ(ended.get_frame_for_time(60), nullptr);
  EXPECT_FALSE(ended.has_more_frames());
}

TEST(FrameCache, EvictionAndDecodingAhead) {
  NumberedSource src{300};
  vex::FrameCache cache(src, 0, 90);
  // The first prefetch decodes up to webcam time 1 s: frames 0..30.
  cache.prefetch_until(1.0);
  EXPECT_EQ(cache.cached_frame_count(), 31u);
  EXPECT_EQ(src.made->load(), 31);
  // Frame 20 has 20 older entries: 15 go, 5 stay. Frame 20 (0.667 s) is within 0.5 s of the newest
  // (1 s): 30 more are decoded after the answer.
  EXPECT_EQ(number(cache.get_frame_for_time(20 / 30.0)), 20);
  EXPECT_EQ(cache.cached_frame_count() >= 16u, true);
  EXPECT_EQ(cache.current_timestamp() >= 30 / 30.0, true);
  const int after_near = src.made->load();
  EXPECT_EQ(after_near, 61);
  EXPECT_EQ(cache.cached_frame_count(), 61u - 15u);
  // Far behind the newest decoded frame: nothing more is decoded.
  EXPECT_EQ(number(cache.get_frame_for_time(21 / 30.0)), 21);
  EXPECT_EQ(src.made->load(), after_near);
  // A held picture stays intact while the cache moves on and reuses memory.
  auto held = cache.get_frame_for_time(40 / 30.0);
  EXPECT_EQ(number(held), 40);
  for (int i = 41; i < 250; ++i) cache.get_frame_for_time(i / 30.0);
  EXPECT_EQ(number(held), 40);
  EXPECT_EQ(number(cache.get_frame_for_time(249 / 30.0)), 249);
}

// The export's lookahead keeps a few frames ahead of requests made in order, against the default's
// second and a half, and answers every request as the default does.
TEST(FrameCache, ShortLookaheadAnswersAsTheDefault) {
  NumberedSource near_src{250}, far_src{250};  // numbers fit the byte
  vex::FrameCache near(near_src, 0, 90, vex::FrameCache::kExportLookahead);
  vex::FrameCache far(far_src, 0, 90);
  // At once: up to webcam time 0.25 s (frame 8 is the first at or past it), against 1 s.
  EXPECT_EQ(near.cached_frame_count(), 9u);
  EXPECT_EQ(far.cached_frame_count(), 31u);
  std::size_t most_near = 0, most_far = 0;
  for (int i = 0; i < 280; ++i) {
    const double t = (i + 0.5) / 30.0 * 0.95;  // a little slower than the camera, never on a frame's time
    const int expected = std::min(249, static_cast<int>(std::floor(t * 30.0)));
    ASSERT_EQ(number(near.get_frame_for_time(t)), expected) << "at " << t;
    ASSERT_EQ(number(far.get_frame_for_time(t)), expected) << "at " << t;
    most_near = std::max(most_near, near.cached_frame_count());
    most_far = std::max(most_far, far.cached_frame_count());
  }
  // Five behind the answer, the answer, and at most the window (7.5 frames) and one batch of 8.
  EXPECT_LE(most_near, 22u);
  EXPECT_GE(most_far, 40u);
}

// A batch stuck in the decoder holds back only the requests it may still answer; a request past
// everything decoded gets the newest frame not later than its time, not a stale one.
TEST(FrameCache, RequestsWaitOnlyForTheDecodingThatAnswersThem) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  NumberedSource numbered{250};  // numbers fit the byte
  auto gated = [gate, numbered](vex::RgbaImage& img, double& t) mutable {
    if (numbered.made->load() == 45) {
      std::unique_lock lock(gate->m);
      gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
    }
    return numbered(img, t);
  };
  auto release = [gate] {
    std::lock_guard lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  };
  vex::FrameCache cache(gated, 0, 90);
  cache.prefetch_until(1.0);
  ASSERT_EQ(cache.cached_frame_count(), 31u);
  // Frame 20 is near the newest: 30 more are queued, and their decoding stops at frame 45.
  EXPECT_EQ(number(cache.get_frame_for_time(20 / 30.0)), 20);
  for (int i = 21; i <= 43; ++i) {
    auto answer = std::async(std::launch::async, [&cache, i] { return number(cache.get_frame_for_time(i / 30.0)); });
    const bool answered = answer.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!answered) release();
    ASSERT_TRUE(answered) << "frame " << i << " waited for the decoding of later frames";
    EXPECT_EQ(answer.get(), i);
  }
  // Frame 44 is the newest decoded: only frame 45 can tell that it is the answer, so its request
  // waits for that.
  auto waiting = std::async(std::launch::async, [&cache] { return number(cache.get_frame_for_time(44.5 / 30.0)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 44);

  // A jump far ahead (a cut in the edit): the frame of that time at once, then on from there.
  struct Case {
    double t;
    int frame;
  };
  for (const Case& c : {Case{150 / 30.0, 150}, Case{150.5 / 30.0, 150}, Case{151 / 30.0, 151},
                        Case{240 / 30.0, 240}, Case{1000, 249}}) {
    EXPECT_EQ(number(cache.get_frame_for_time(c.t)), c.frame) << "at " << c.t;
  }
}

TEST(FrameCache, ResetForgetsTheEndButDoesNotRewind) {
  NumberedSource src{40};
  vex::FrameCache cache(src, 0, 90);
  cache.prefetch_until(10);
  EXPECT_EQ(number(cache.get_frame_for_time(10)), 39);
  cache.reset();
  EXPECT_EQ(cache.cached_frame_count(), 0u);
  EXPECT_EQ(cache.current_timestamp(), -1);
  EXPECT_EQ(cache.get_frame_for_time(0), nullptr);
}

// ---------------------------------------------------------------- stages and their queues

// Each case blocks a stage on a queue, then makes the thing happen that must wake it; the stage must
// end within the limit (a queue that cannot be closed leaves it waiting for ever).
TEST(StageScheduler, AFailureWakesEveryWaitingStageAndTheFirstErrorWins) {
  struct Case {
    const char* name;
    // Blocks on `q` (full or empty) and returns.
    std::function<quorvan::Result<void>(vex::ClosableQueue<int>&)> waiting;
    // Run on the caller's thread once the waiting stage is started.
    std::function<quorvan::Result<void>()> failing;
    std::string error;
  };
  const Case cases[] = {
      {"a reader waits on an empty queue",
       [](auto& q) -> quorvan::Result<void> {
         if (q.pop()) return quorvan::fail("got an item");
         return quorvan::ok();
       },
       [] { return quorvan::Result<void>(quorvan::fail("Export failed: render failed")); },
       "Export failed: render failed"},
      {"a writer waits on a full queue",
       [](auto& q) -> quorvan::Result<void> {
         while (q.push(1)) {
         }
         return quorvan::ok();
       },
       [] { return quorvan::Result<void>(quorvan::fail("Export failed: encode failed")); },
       "Export failed: encode failed"},
      {"the failing stage throws",
       [](auto& q) -> quorvan::Result<void> {
         q.pop();
         return quorvan::ok();
       },
       []() -> quorvan::Result<void> { throw std::runtime_error("out of memory"); },
       "Export failed: the compose stage stopped: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vex::ClosableQueue<int> q(2);
    std::promise<std::optional<std::string>> joined;
    auto answer = joined.get_future();
    std::thread driver([&] {
      vex::StageScheduler s;
      s.watch(q);
      s.spawn("waiting", [&] { return c.waiting(q); });
      std::this_thread::sleep_for(20ms);
      s.run_here("compose", c.failing);
      // A later failure does not replace the first.
      s.fail("Export failed: later");
      joined.set_value(s.join());
    });
    const bool ended = answer.wait_for(30s) == std::future_status::ready;
    if (!ended) q.close("unblock");  // let the thread end so the test can report
    driver.join();
    ASSERT_TRUE(ended) << "the waiting stage was not woken";
    EXPECT_EQ(answer.get(), std::optional<std::string>(c.error));
    EXPECT_EQ(q.error(), std::optional<std::string>(c.error));
  }
}

TEST(ClosableQueue, AnEndedQueueIsDrainedBeforeItEnds) {
  vex::ClosableQueue<int> q(3);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  q.end();
  EXPECT_FALSE(q.push(3));
  EXPECT_EQ(q.pop(), std::optional<int>(1));
  EXPECT_EQ(q.pop(), std::optional<int>(2));
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.error(), std::nullopt);
}

}  // namespace
