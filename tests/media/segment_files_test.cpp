// The track directory's files: names, timing from reports, atomic writes, the playlist text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/media.hpp"
#include "platform/media/segment_files.hpp"

namespace media = quorvan::platform::media;
using media::MediaTime;
using quorvan::testing::TempDir;

// ---- track directory files ----

TEST(SegmentFiles, NamesCountFromZeroAndSkipTheInitSegment) {
  std::int32_t counter = 0;
  EXPECT_EQ(media::next_segment_name(media::SegmentType::Initialization, counter), "init.mp4");
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(media::next_segment_name(media::SegmentType::Separable, counter), "seg_0.m4s");
  EXPECT_EQ(media::next_segment_name(media::SegmentType::Separable, counter), "seg_1.m4s");
  EXPECT_EQ(media::next_segment_name(media::SegmentType::Initialization, counter), "init.mp4");
  counter = 10;
  EXPECT_EQ(media::next_segment_name(media::SegmentType::Separable, counter), "seg_10.m4s");
  EXPECT_EQ(counter, 11);
}

TEST(SegmentFiles, TimingComesFromTheFirstTrackReport) {
  EXPECT_DOUBLE_EQ(media::segment_timing(nullptr).duration, 1.0);
  media::SegmentReport empty;
  EXPECT_DOUBLE_EQ(media::segment_timing(&empty).start, 0.0);
  EXPECT_DOUBLE_EQ(media::segment_timing(&empty).duration, 1.0);
  media::SegmentReport two;
  two.track_reports.push_back({MediaTime::make(3, 2), MediaTime::make(1024, 44100)});
  two.track_reports.push_back({MediaTime::make(9, 1), MediaTime::make(9, 1)});
  EXPECT_DOUBLE_EQ(media::segment_timing(&two).start, 1.5);
  EXPECT_DOUBLE_EQ(media::segment_timing(&two).duration, 1024.0 / 44100.0);
}

TEST(Playlist, ListsEverySegmentWithThreeDecimals) {
  std::vector<media::SegmentEntry> segs{{"seg_0.m4s", 1.0}, {"seg_1.m4s", 1.0}, {"seg_2.m4s", 0.5333}};
  EXPECT_EQ(media::playlist_text(segs),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:1.000,\nseg_0.m4s\n"
            "#EXTINF:1.000,\nseg_1.m4s\n"
            "#EXTINF:0.533,\nseg_2.m4s\n"
            "#EXT-X-ENDLIST\n");
  auto totals = media::playlist_totals(segs);
  EXPECT_NEAR(totals.total, 2.5333, 1e-9);
  EXPECT_DOUBLE_EQ(totals.longest, 1.0);
}

TEST(Playlist, TargetDurationIsTheLongestRaisedToAWholeNumber) {
  struct Case {
    std::vector<double> durations;
    std::string target_line;
  };
  const Case cases[] = {
      {{1.0, 1.0, 0.5333}, "#EXT-X-TARGETDURATION:1\n"},
      {{1.0, 1.02, 0.4}, "#EXT-X-TARGETDURATION:2\n"},
      {{0.2}, "#EXT-X-TARGETDURATION:1\n"},
      {{2.0000001}, "#EXT-X-TARGETDURATION:3\n"},
      {{1.6, 0.9}, "#EXT-X-TARGETDURATION:2\n"},
  };
  for (const auto& c : cases) {
    std::vector<media::SegmentEntry> segs;
    for (std::size_t i = 0; i < c.durations.size(); ++i) segs.push_back({"seg_" + std::to_string(i) + ".m4s", c.durations[i]});
    auto text = media::playlist_text(segs);
    EXPECT_NE(text.find(c.target_line), std::string::npos) << text;
  }
  // Entries keep the writer's numbering, gaps included.
  auto text = media::playlist_text({{"seg_0.m4s", 1.0}, {"seg_1.m4s", 0.9995}, {"seg_3.m4s", 0.0004}});
  EXPECT_NE(text.find("#EXTINF:1.000,\nseg_0.m4s\n#EXTINF:1.000,\nseg_1.m4s\n#EXTINF:0.000,\nseg_3.m4s\n"),
            std::string::npos)
      << text;
}

TEST(SegmentFiles, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::vector<std::uint8_t> first(100000, 7), second{1, 2, 3};
  ASSERT_TRUE(media::write_file_atomically(dir.path(), "init.mp4", first).has_value());
  ASSERT_TRUE(media::write_file_atomically(dir.path(), "init.mp4", second).has_value());
  EXPECT_EQ(quorvan::testing::read_text(dir.path() / "init.mp4"), std::string("\x01\x02\x03", 3));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  auto missing = media::write_file_atomically(dir.path() / "absent", "seg_0.m4s", second);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("absent"), std::string::npos);
}


// A segment that cannot be finished (a full disk) keeps the fragments it has on disk: the partial
// file becomes the segment's file; with no fragment nothing is left.
TEST(PartialSegment, KeepTurnsTheCompleteFragmentsIntoTheSegment) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> fragments;
  };
  const Case cases[] = {
      {"two fragments", {{1, 2, 3}, {4, 5}}},
      {"one fragment", {{9}}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    media::PartialSegment partial(dir.path());
    std::string bytes;
    for (const auto& f : c.fragments) {
      ASSERT_TRUE(partial.append("seg_3.m4s", f).has_value());
      bytes.append(f.begin(), f.end());
    }
    EXPECT_EQ(partial.keep(), bytes.size());
    EXPECT_EQ(std::filesystem::exists(dir.path() / "seg_3.m4s"), !bytes.empty());
    if (!bytes.empty()) {
      EXPECT_EQ(quorvan::testing::read_text(dir.path() / "seg_3.m4s"), bytes);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / media::partial_segment_name("seg_3.m4s")));
    EXPECT_TRUE(partial.name().empty());
  }
}

// A segment written whole because its partial file does not hold it keeps the partial file until it
// is stored, so that a failed write still finds the fragments.
TEST(PartialSegment, AFailedWholeWriteLeavesTheFragmentsToKeep) {
  TempDir dir;
  media::PartialSegment partial(dir.path() / "gone");
  std::filesystem::create_directories(dir.path() / "gone");
  const std::vector<std::uint8_t> fragment{1, 2, 3}, whole{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(partial.append("seg_0.m4s", fragment).has_value());
  // The folder is away while the segment is written whole, so the write fails as on a full disk.
  std::filesystem::rename(dir.path() / "gone", dir.path() / "moved");
  auto written = partial.finish("seg_0.m4s", whole);
  ASSERT_FALSE(written.has_value());
  std::filesystem::rename(dir.path() / "moved", dir.path() / "gone");
  EXPECT_EQ(partial.keep(), fragment.size());
  EXPECT_EQ(quorvan::testing::read_text(dir.path() / "gone/seg_0.m4s"), std::string("\x01\x02\x03", 3));
}

// ---- the walk over the boxes of a piece ----

namespace {
// A box: 32-bit size (or 1 and a 64-bit size), type, payload; `claimed` overrides the size written.
std::string box(std::string_view type, std::size_t payload, std::optional<std::uint64_t> claimed = {},
                bool large = false) {
  auto be = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  const std::size_t header = large ? 16 : 8;
  const std::uint64_t size = claimed ? *claimed : header + payload;
  std::string out = large ? be(1, 4) + std::string(type) + be(size, 8) : be(size, 4) + std::string(type);
  return out + std::string(payload, '\0');
}
}  // namespace

TEST(FragmentScan, EveryBoxWalkStaysInsideTheBytes) {
  const std::string frag = box("moof", 24) + box("mdat", 100);
  const struct {
    const char* what;
    std::string bytes;
    std::size_t complete_end;
    std::size_t fragments;
    bool whole;
  } cases[] = {
      {"two whole fragments", frag + frag, 2 * frag.size(), 2, true},
      {"a styp before the fragment", box("styp", 12) + frag, 20 + frag.size(), 1, true},
      {"the second fragment cut in its mdat", frag + frag.substr(0, frag.size() - 40), frag.size(), 1, false},
      {"an mdat without its moof", box("mdat", 10), 0, 0, true},
      {"a size below the header", frag + box("moof", 0, 4), frag.size(), 1, false},
      {"a 32-bit size past the end", frag + box("mdat", 8, 1000), frag.size(), 1, false},
      // A 16-byte box, then one whose 64-bit size is 2^64-16: added to the position it would wrap to 0.
      {"a 64-bit size that wraps the position", box("free", 8) + box("moof", 16, ~std::uint64_t{0} - 15, true),
       0, 0, false},
      {"a 64-bit size cut short", frag + std::string("\0\0\0\1moof\0\0", 10), frag.size(), 1, false},
      {"size 0 runs to the end", box("moof", 8) + box("mdat", 20, 0), 44, 1, true},
      {"nothing", "", 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto scan = media::scan_fragments(c.bytes);
    EXPECT_EQ(scan.complete_end, c.complete_end) << c.what;
    EXPECT_EQ(scan.fragments, c.fragments) << c.what;
    EXPECT_EQ(scan.whole, c.whole) << c.what;
  }
}
