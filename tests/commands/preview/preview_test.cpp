// The remux of segmented tracks into previews and the preview audio mux, with real ffmpeg runs and
// fake programs for the failures.
#include "commands/preview.hpp"

#include <string_view>

#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <functional>

#include "support/media_fixture.hpp"

namespace {

using namespace quorvan::testing;
namespace preview = quorvan::commands::preview;

constexpr std::string_view kMissing[] = {"/nonexistent/quorvan-test/ffmpeg"};

TEST(SegmentOrder, SequenceNumbers) {
  const struct {
    std::string_view name;
    std::int32_t number;
  } cases[] = {
      {"seg_0.m4s", 0},      {"seg_12.m4s", 12},   {"seg_+7.m4s", 7},     {"seg_-3.m4s", -3},
      {"seg_seg_5.m4s", 5},  {"seg_5.m4s.m4s", 5}, {"seg_x.m4s", 0},      {"seg_.m4s", 0},
      {"seg_99999999999.m4s", 0}, {"seg_1a.m4s", 0}, {"seg_ 4.m4s", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(preview::segment_sequence_number(c.name), c.number) << c.name;
}

TEST(SegmentOrder, JoinOrderIsNumericWithTiesByName) {
  const struct {
    std::vector<std::string> listed;
    std::vector<std::string> joined;
  } cases[] = {
      {{"seg_10.m4s", "seg_2.m4s", "seg_0.m4s"}, {"seg_0.m4s", "seg_2.m4s", "seg_10.m4s"}},
      // Not a number: 0, so before 1.
      {{"seg_1.m4s", "seg_abc.m4s"}, {"seg_abc.m4s", "seg_1.m4s"}},
      // Equal numbers come out by name whatever order the directory lists them in.
      {{"seg_1.m4s", "seg_01.m4s", "seg_0.m4s"}, {"seg_0.m4s", "seg_01.m4s", "seg_1.m4s"}},
      {{"seg_01.m4s", "seg_1.m4s", "seg_0.m4s"}, {"seg_0.m4s", "seg_01.m4s", "seg_1.m4s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview::sort_segment_names(c.listed), c.joined);
}

TEST(AudioMuxFilter, OffsetChoosesTheFilter) {
  const struct {
    double offset;
    std::string_view graph;
  } cases[] = {
      {0.25, "[1:a]adelay=250|250[aout]"},
      {0.0015, "[1:a]adelay=2|2[aout]"},
      {0.0004, "[1:a]anull[aout]"},
      {0.001, "[1:a]anull[aout]"},
      {-0.001, "[1:a]anull[aout]"},
      {0.0, "[1:a]anull[aout]"},
      {-0.5, "[1:a]atrim=start=0.500000,asetpts=PTS-STARTPTS[aout]"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview::audio_offset_filter(c.offset), c.graph) << c.offset;
}

TEST(RemuxDefaultOutput, BesideTheTrackDirectory) {
  EXPECT_EQ(preview::default_remux_output("/p/media/mic/segments"), "/p/media/mic/preview.m4a");
  EXPECT_EQ(preview::default_remux_output("/p/media/screen/segments"), "/p/media/screen/preview.mp4");
  EXPECT_EQ(preview::default_remux_output("/p/media/webcam/segments"), "/p/media/webcam/preview.mp4");
  EXPECT_EQ(preview::default_remux_output("segments"), "preview.mp4");
  for (const std::string_view no_parent : {"", "/"}) {
    const std::string out = preview::default_remux_output(no_parent);
    EXPECT_EQ(fs::path(out).parent_path(), fs::temp_directory_path()) << out;
    EXPECT_TRUE(fs::path(out).filename().string().starts_with("preview_")) << out;
    EXPECT_EQ(fs::path(out).extension(), ".mp4") << out;
  }
}

class Remux : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("remux"); }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(Remux, JoinsARealTrackIntoAPlayablePreview) {
  const fs::path track = root_ / "media" / "screen" / "segments";
  make_track(track, 4.0);
  ASSERT_TRUE(fs::exists(track / "seg_3.m4s"));
  const auto before = slurp(track / "seg_0.m4s");

  auto out = preview::remux_segments_command(track.string(), std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, (root_ / "media" / "screen" / "preview.mp4").string());
  const auto d = probed_duration(*out);
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(*d, 4.0, 0.1);
  EXPECT_EQ(stream_types(*out), std::vector<std::string>{"video"});
  EXPECT_TRUE(decodes_cleanly(*out));
  EXPECT_FALSE(fs::exists(track / "temp_combined.mp4"));
  EXPECT_EQ(slurp(track / "seg_0.m4s"), before);
}

TEST_F(Remux, AudioTrackBecomesAnM4aBesideIt) {
  const fs::path track = root_ / "media" / "mic" / "segments";
  make_track(track, 2.0, true);
  auto out = preview::remux_segments_command(track.string(), std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, (root_ / "media" / "mic" / "preview.m4a").string());
  EXPECT_EQ(stream_types(*out), std::vector<std::string>{"audio"});
  EXPECT_NEAR(probed_duration(*out).value_or(0), 2.0, 0.15);
}

TEST_F(Remux, ExplicitOutputIsUsedAsGiven) {
  const fs::path track = root_ / "t";
  make_track(track, 1.0);
  const std::string wanted = (root_ / "elsewhere.mov").string();
  auto out = preview::remux_segments_command(track.string(), wanted);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, wanted);
  EXPECT_TRUE(fs::exists(wanted));
}

TEST_F(Remux, DirectoriesWithoutARecording) {
  const fs::path no_init = root_ / "no-init";
  fs::create_directories(no_init);
  spit(no_init / "seg_0.m4s", "x");
  const fs::path no_segments = root_ / "no-segments";
  spit(no_segments / "init.mp4", "x");
  spit(no_segments / "playlist.m3u8", "#EXTM3U\n");
  spit(no_segments / "Seg_0.m4s", "x");
  spit(no_segments / "seg_0.mp4", "x");

  auto a = preview::remux_segments_to_mp4(no_init.string(), (root_ / "a.mp4").string());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "init.mp4 not found in " + no_init.string());
  auto b = preview::remux_segments_to_mp4(no_segments.string(), (root_ / "b.mp4").string());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "No segment files found");
  EXPECT_FALSE(fs::exists(no_segments / "temp_combined.mp4"));
}

TEST_F(Remux, WithoutFfmpegTheNativeJoinWritesThePieces) {
  const fs::path track = root_ / "t";
  make_track(track, 3.0);
  const std::string output = (root_ / "joined.mp4").string();
  auto out = preview::remux_segments_to_mp4(track.string(), output, {.ffmpeg = kMissing});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, output);
  EXPECT_EQ(slurp(output), slurp(track / "init.mp4") + slurp(track / "seg_0.m4s") + slurp(track / "seg_1.m4s") +
                               slurp(track / "seg_2.m4s"));
  EXPECT_NEAR(probed_duration(output).value_or(0), 3.0, 0.1);
  EXPECT_FALSE(fs::exists(track / "temp_combined.mp4"));
}

TEST_F(Remux, NativeJoinSkipsAnUnreadableSegment) {
  const fs::path track = root_ / "t";
  spit(track / "init.mp4", "I");
  spit(track / "seg_0.m4s", "a");
  fs::create_directories(track / "seg_1.m4s");  // cannot be read as a file
  spit(track / "seg_2.m4s", "c");
  const std::string output = (root_ / "o.mp4").string();
  spit(output, "old content that must go");
  EXPECT_EQ(preview::native_join_segments(track.c_str(), output.c_str()), 0);
  EXPECT_EQ(slurp(output), "Iac");

  const struct {
    fs::path dir;
    int code;
    std::string_view text;
  } failures[] = {
      {root_ / "empty", -2, "init.mp4 not found"},
      {root_ / "only-init", -4, "No segment files found"},
  };
  fs::create_directories(root_ / "empty");
  spit(root_ / "only-init" / "init.mp4", "I");
  for (const auto& f : failures) {
    const int code = preview::native_join_segments(f.dir.c_str(), output.c_str());
    EXPECT_EQ(code, f.code) << f.dir;
    EXPECT_EQ(preview::native_join_error_text(code), f.text);
  }
  EXPECT_EQ(preview::native_join_segments(nullptr, output.c_str()), -1);
}

TEST_F(Remux, FfmpegFailuresAreAnsweredAndNeverFallBack) {
  const fs::path track = root_ / "t";
  make_track(track, 1.0);
  const struct {
    std::string_view name;
    std::string body;
    std::uint64_t limit;
    std::string error;
  } cases[] = {
      {"fails", "echo 'Invalid data found' >&2; exit 1", 0, "FFmpeg remux failed: Invalid data found\n"},
      {"silent", "exit 0", 0, "Output file not created"},
      {"hangs", "exec sleep 30", 1, "FFmpeg remux timed out after 1s"},
  };
  for (const auto& c : cases) {
    const std::string program = fake_program(root_ / "bin" / c.name, c.body).string();
    const std::string_view candidates[] = {kMissing[0], program};
    const fs::path output = root_ / (std::string(c.name) + ".mp4");
    auto out = preview::remux_segments_to_mp4(track.string(), output.string(),
                                              {.ffmpeg = candidates, .limit_secs = c.limit});
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(output)) << c.name << ": the native join must not run once ffmpeg ran";
    EXPECT_FALSE(fs::exists(track / "temp_combined.mp4")) << c.name;
  }
}

TEST_F(Remux, FfmpegSeesTheJoinedPiecesInOrder) {
  const fs::path track = root_ / "t";
  // Each piece one whole fragment (an empty moof, then an mdat of nine bytes whose last byte names it).
  auto piece = [](char name) {
    return std::string(
               "\0\0\0\x08"
               "moof"
               "\0\0\0\x09"
               "mdat",
               16) +
           name;
  };
  spit(track / "init.mp4", "I");
  spit(track / "seg_10.m4s", piece('c'));
  spit(track / "seg_2.m4s", piece('b'));
  spit(track / "seg_0.m4s", piece('a'));
  // Records what it was given: the input file's bytes and the arguments.
  const std::string program =
      fake_program(root_ / "bin" / "record",
                   "in=${4#file:}; out=${9#file:}; cat \"$in\" > \"$out.input\"; echo \"$@\" > \"$out.args\"; : > \"$out\"")
          .string();
  const std::string_view candidates[] = {program};
  const std::string output = (root_ / "o.mp4").string();
  auto out = preview::remux_segments_to_mp4(track.string(), output, {.ffmpeg = candidates});
  ASSERT_TRUE(out.has_value()) << out.error();
  // ffmpeg writes a file of its own beside the output, ".o.tmp.{uuid}.mp4", which then becomes the output.
  std::string working;
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".o.tmp.") && n.ends_with(".mp4.args")) working = (root_ / n.substr(0, n.size() - 5)).string();
  }
  ASSERT_FALSE(working.empty()) << "no working file beside the output";
  EXPECT_EQ(slurp(working + ".input"), "I" + piece('a') + piece('b') + piece('c'));
  EXPECT_EQ(slurp(working + ".args"),
            "-hide_banner -y -i file:" + (track / "temp_combined.mp4").string() + " -c copy -movflags +faststart file:" +
                working +
                "\n");
  EXPECT_TRUE(fs::exists(output));
  EXPECT_FALSE(fs::exists(working));
}

class Mux : public Remux {};

TEST_F(Mux, PutsTheMicrophoneUnderThePicture) {
  const fs::path video = root_ / "media" / "screen" / "preview.mp4";
  const fs::path audio = root_ / "media" / "mic" / "preview.m4a";
  make_preview(video, 3.0);
  make_preview(audio, 4.0, false);
  for (const double offset : {0.25, -0.5, 0.0}) {
    // The mux never replaces an output that exists: each run writes a new one.
    fs::remove(root_ / "media" / "screen" / "preview_muxed.mp4");
    auto out = preview::mux_preview_audio_into_video(video.string(), audio.string(), offset, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, (root_ / "media" / "screen" / "preview_muxed.mp4").string());
    EXPECT_EQ(stream_types(*out), (std::vector<std::string>{"video", "audio"})) << offset;
    // Cut to the picture's length although the audio runs longer.
    EXPECT_NEAR(probed_duration(*out).value_or(0), 3.0, 0.1) << offset;
  }
}

// A take muxed a second time (its first muxed preview was never recorded in its manifest): the mux
// makes its own earlier output again. The same name outside a take, a link or a file with a second
// name there are not its own and stay.
TEST_F(Mux, ATakesEarlierMuxedPreviewIsMadeAgainAndNothingElse) {
  struct Case {
    const char* name;
    bool manifest;
    std::function<void(const fs::path&)> plant;  // what stands at the output before the second mux
    bool replaced;
  };
  const auto first_mux = [&](const fs::path& out) {
    auto r = preview::mux_preview_audio_into_video((out.parent_path() / "preview.mp4").string(),
                                                   (out.parent_path().parent_path() / "mic" / "preview.m4a").string(),
                                                   0, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
  };
  const Case cases[] = {
      {"the take's earlier mux", true, first_mux, true},
      {"the same name outside a take", false, first_mux, false},
      {"a link there", true,
       [&](const fs::path& out) {
         spit(root_ / "elsewhere.mp4", "x");
         fs::create_symlink(root_ / "elsewhere.mp4", out);
       },
       false},
      {"a file with a second name", true,
       [&](const fs::path& out) {
         spit(root_ / "twin.mp4", "x");
         fs::create_hard_link(root_ / "twin.mp4", out);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path take = root_ / ("take-" + std::to_string(&c - cases));
    const fs::path video = take / "media" / "screen" / "preview.mp4";
    const fs::path audio = take / "media" / "mic" / "preview.m4a";
    const fs::path out = take / "media" / "screen" / "preview_muxed.mp4";
    make_preview(video, 2.0);
    make_preview(audio, 2.0, false);
    if (c.manifest) spit(take / "project.json", "{}");
    c.plant(out);
    struct stat before {};
    ASSERT_EQ(::lstat(out.c_str(), &before), 0);
    auto again = preview::mux_preview_audio_into_video(video.string(), audio.string(), 0, std::nullopt);
    struct stat after {};
    ASSERT_EQ(::lstat(out.c_str(), &after), 0);
    if (c.replaced) {
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_EQ(stream_types(out), (std::vector<std::string>{"video", "audio"}));
    } else {
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), "Muxed preview " + out.string() + " exists already: it is not replaced");
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"preview.mp4", "preview_muxed.mp4"})) << "a temporary file is left";
  }
}

TEST_F(Mux, OutputEqualToTheVideoReplacesItThroughATemporaryFile) {
  const fs::path video = root_ / "v" / "preview.mp4";
  const fs::path audio = root_ / "a.m4a";
  make_preview(video, 2.0);
  make_preview(audio, 2.0, false);
  const std::string same = (root_ / "v" / "." / "preview.mp4").string();
  auto out = preview::mux_preview_audio_into_video(video.string(), audio.string(), 0.0, same);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, same);
  EXPECT_EQ(stream_types(video), (std::vector<std::string>{"video", "audio"}));
  EXPECT_TRUE(decodes_cleanly(video));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_ / "v")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"preview.mp4"});
}

TEST_F(Mux, Failures) {
  const fs::path video = root_ / "v.mp4";
  const fs::path audio = root_ / "a.m4a";
  make_preview(video, 1.0);
  make_preview(audio, 1.0, false);

  auto no_audio = preview::mux_preview_audio_into_video(video.string(), (root_ / "none.m4a").string(), 0,
                                                        (root_ / "new" / "out.mp4").string());
  ASSERT_FALSE(no_audio.has_value());
  EXPECT_EQ(no_audio.error(), "Audio preview not found: " + (root_ / "none.m4a").string());
  EXPECT_FALSE(fs::exists(root_ / "new")) << "nothing is created before the inputs are checked";
  auto no_video = preview::mux_preview_audio_into_video((root_ / "none.mp4").string(), audio.string(), 0, std::nullopt);
  ASSERT_FALSE(no_video.has_value());
  EXPECT_EQ(no_video.error(), "Video preview not found: " + (root_ / "none.mp4").string());

  const std::string out = (root_ / "out.mp4").string();
  auto missing = preview::mux_preview_audio_into_video(video.string(), audio.string(), 0, out, {.ffmpeg = kMissing});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            std::string("failed to execute ") + std::string(kMissing[0]) + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(out));

  // A run that fails after writing part of its output leaves nothing behind.
  const std::string failing =
      fake_program(root_ / "bin" / "ffmpeg", "for a; do last=$a; done; echo partial > \"${last#file:}\"; echo 'no audio' >&2; exit 3")
          .string();
  const std::string_view candidates[] = {failing};
  auto failed = preview::mux_preview_audio_into_video(video.string(), audio.string(), 0, out, {.ffmpeg = candidates});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ffmpeg audio mux failed via " + failing + ": no audio\n");
  EXPECT_FALSE(fs::exists(out));

  const std::string hanging = fake_program(root_ / "bin" / "slow", "exec sleep 30").string();
  const std::string_view slow[] = {hanging};
  auto timed = preview::mux_preview_audio_into_video(video.string(), audio.string(), 0, out,
                                                     {.ffmpeg = slow, .limit_secs = 1});
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error(), "ffmpeg audio mux timed out after 1s via " + hanging);
  // Neither run left its temporary file.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".out.tmp.")) << e.path();
  }
}

TEST_F(Mux, DurationIsPassedOnlyWhenKnown) {
  const fs::path video = root_ / "v.mp4";
  const fs::path audio = root_ / "a.m4a";
  make_preview(video, 2.5);
  make_preview(audio, 1.0, false);
  const std::string recorder = fake_program(root_ / "bin" / "rec", "echo \"$@\" > " + (root_ / "args").string() +
                                                                         "; for a; do last=$a; done; : > \"${last#file:}\"")
                                   .string();
  const std::string_view ffmpeg[] = {recorder};
  const std::string_view no_probe[] = {kMissing[0]};
  const std::string out = (root_ / "o.mp4").string();

  ASSERT_TRUE(preview::mux_preview_audio_into_video(video.string(), audio.string(), 0.25, out, {.ffmpeg = ffmpeg}));
  // ffmpeg writes into a temporary file beside the output, renamed into place afterwards.
  const std::string args = slurp(root_ / "args");
  const std::string head = "-hide_banner -y -i file:" + video.string() + " -i file:" + audio.string() +
                           " -filter_complex [1:a]adelay=250|250[aout] -map 0:v:0 -map [aout] -c:v copy "
                           "-c:a aac -b:a 192k -movflags +faststart -t 2.500000 file:" +
                           (root_ / ".o.tmp.").string();
  EXPECT_TRUE(args.starts_with(head)) << args;
  EXPECT_TRUE(args.ends_with(".mp4\n")) << args;
  EXPECT_TRUE(fs::exists(out));
  fs::remove(out);
  // Without ffprobe the length comes from the picture's movie header.
  ASSERT_TRUE(preview::mux_preview_audio_into_video(video.string(), audio.string(), 0.25, out,
                                                    {.ffmpeg = ffmpeg, .ffprobe = no_probe}));
  EXPECT_NE(slurp(root_ / "args").find(" -t 2.500000 "), std::string::npos) << slurp(root_ / "args");
  fs::remove(out);
  // A picture without one (here not an MP4 at all) and no ffprobe: the length is unknown.
  const fs::path headless = root_ / "headless.mp4";
  std::ofstream(headless, std::ios::binary) << std::string(64, 'x');
  LogCapture log("quorvan::commands::preview");
  ASSERT_TRUE(preview::mux_preview_audio_into_video(headless.string(), audio.string(), 0, out,
                                                    {.ffmpeg = ffmpeg, .ffprobe = no_probe}));
  EXPECT_EQ(slurp(root_ / "args").find("-t "), std::string::npos);
  EXPECT_TRUE(log.has("info [Recording] Mux preview offset effective=0.000000s video_duration=unknown")) << log.all();
}

// What is at the output before the mux is never removed or replaced, whether ffmpeg fails or not:
// a user's file, a FIFO, a device, a link (dangling too). Nothing the mux made is left behind.
TEST_F(Mux, WhatIsAtTheOutputIsNeitherRemovedNorReplaced) {
  const fs::path video = root_ / "v.mp4";
  const fs::path audio = root_ / "a.m4a";
  make_preview(video, 1.0);
  make_preview(audio, 1.0, false);
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest);
  spit(dest / "mine.mp4", "the user's own file");
  ASSERT_EQ(::mkfifo((dest / "pipe.mp4").c_str(), 0600), 0);
  spit(root_ / "target.txt", "pointed at");
  fs::create_symlink(root_ / "target.txt", dest / "link.mp4");
  fs::create_symlink(root_ / "nowhere.mp4", dest / "dangling.mp4");
  const std::string failing =
      fake_program(root_ / "bin" / "ffmpeg", "for a; do last=$a; done; echo partial > \"${last#file:}\"; echo 'no audio' >&2; exit 3")
          .string();
  const std::string_view fails[] = {failing};
  struct Case {
    const char* name;
    fs::path output;
  };
  const Case cases[] = {
      {"a user's file", dest / "mine.mp4"},
      {"a FIFO", dest / "pipe.mp4"},
      {"a device", "/dev/zero"},
      {"a link to a file", dest / "link.mp4"},
      {"a dangling link", dest / "dangling.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::lstat(c.output.c_str(), &before), 0);
    for (const bool ffmpeg_fails : {true, false}) {
      auto out = ffmpeg_fails ? preview::mux_preview_audio_into_video(video.string(), audio.string(), 0, c.output.string(),
                                                                      {.ffmpeg = fails})
                              : preview::mux_preview_audio_into_video(video.string(), audio.string(), 0, c.output.string());
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), "Muxed preview " + c.output.string() + " exists already: it is not replaced");
      struct stat after {};
      ASSERT_EQ(::lstat(c.output.c_str(), &after), 0) << "removed";
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT));
    }
  }
  EXPECT_EQ(slurp(dest / "mine.mp4"), "the user's own file");
  EXPECT_EQ(slurp(root_ / "target.txt"), "pointed at");
  EXPECT_FALSE(fs::exists(root_ / "nowhere.mp4"));

  // A failed run into a fresh output removes only the temporary file it made.
  auto failed = preview::mux_preview_audio_into_video(video.string(), audio.string(), 0, (dest / "new.mp4").string(),
                                                      {.ffmpeg = fails});
  ASSERT_FALSE(failed.has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dest)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dangling.mp4", "link.mp4", "mine.mp4", "pipe.mp4"}));
}

// Names that ffmpeg would read as an option or a protocol are files: a real ffmpeg writes them, for
// the remux and the mux, inputs and outputs.
TEST_F(Mux, NamesLikeOptionsOrProtocolsAreFiles) {
  const std::vector<std::string> names = {"-y.mp4", "x:y.mp4", "pipe:1.mp4", "-i.mov"};
  const fs::path track = root_ / "t";
  make_track(track, 1.0);
  const fs::path audio = root_ / "a.m4a";
  make_preview(audio, 1.0, false);
  const fs::path cwd = fs::current_path();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = root_ / ("run-" + std::to_string(&name - names.data()));
    fs::create_directories(folder);
    // The remux to the bare name, relative to the working folder.
    fs::current_path(folder);
    auto remuxed = preview::remux_segments_to_mp4(track.string(), name);
    ASSERT_TRUE(remuxed.has_value()) << remuxed.error();
    EXPECT_EQ(stream_types(folder / name), std::vector<std::string>{"video"});
    // The mux reads that file and writes beside it under another odd name.
    const fs::path muxed = folder / ("muxed" + name);
    auto out = preview::mux_preview_audio_into_video((folder / name).string(), audio.string(), 0, muxed.string());
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(stream_types(muxed), (std::vector<std::string>{"video", "audio"}));
  }
  fs::current_path(cwd);
}

}  // namespace
