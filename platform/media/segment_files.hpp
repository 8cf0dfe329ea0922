#pragma once
// The files of a segmented track directory, shared by every track (screen, camera, microphone, phone):
//
//   "init.mp4"       the fragmented MPEG-4 initialisation segment
//   "seg_%d.m4s"     media segments numbered 0, 1, 2 … (decimal, no leading zeros)
//   "playlist.m3u8"  the HLS playlist of the listed media segments, written once when the track stops
//
// Each file is written whole and atomically. The tracks keep their own counters and lists and do
// their own logging; this header holds the pieces they share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/asset_writer.hpp"

namespace quorvan::platform::media {

inline constexpr const char* kInitSegmentName = "init.mp4";
inline constexpr const char* kPlaylistName = "playlist.m3u8";

// One listed media segment: its file name and its duration in seconds.
struct SegmentEntry {
  std::string filename;
  double duration = 0;
};

// The media segments of one track in the order the writer handed them over; safe from any thread.
class SegmentList {
 public:
  void append(SegmentEntry e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
  }
  std::vector<SegmentEntry> snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SegmentEntry> entries_;
};

// The file name of the next segment: "init.mp4" for the initialisation segment; otherwise
// "seg_{counter}.m4s", and the counter moves on by one.
std::string next_segment_name(SegmentType type, std::int32_t& counter);

// Start and duration of a segment from its report: the first track report's earliest presentation
// time and duration; 0 and 1.0 s without a track report.
struct SegmentTiming {
  double start = 0;
  double duration = 1.0;
};
SegmentTiming segment_timing(const SegmentReport* report);

// Writes the bytes to dir/name through a temporary file in the same folder: written, synced,
// renamed over the target, the folder synced. The error text names what failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& dir, const std::string& name,
                                   std::span<const std::uint8_t> bytes);

// The playlist text of these segments (empty input gives the header and end lines only; callers
// write no playlist for an empty list).
std::string playlist_text(const std::vector<SegmentEntry>& segments);

// Sum of the durations, and the longest one (from 0).
struct PlaylistTotals {
  double total = 0;
  double longest = 0;
};
PlaylistTotals playlist_totals(const std::vector<SegmentEntry>& segments);

// The media segment being made, kept on disk fragment by fragment so that a crash loses at most the
// fragment that was being written: each fragment is appended to ".seg_<n>.m4s.partial" and synced;
// when the segment is complete the partial file, if it holds exactly the segment's bytes, is renamed
// to its name (else the segment is written whole, and the partial file dropped once it is stored). Recovery keeps the complete fragments of a partial
// file left by a crash (keep_complete_fragments). One per track; not thread-safe.
class PartialSegment {
 public:
  explicit PartialSegment(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~PartialSegment() { abandon(); }
  PartialSegment(const PartialSegment&) = delete;
  PartialSegment& operator=(const PartialSegment&) = delete;

  // Appends a fragment of the segment that will be named `name`.
  std::expected<void, std::string> append(const std::string& name, std::span<const std::uint8_t> fragment);
  // Stores the complete segment `name` (its whole bytes): by renaming the partial file when it holds
  // them, else written whole and atomically.
  std::expected<void, std::string> finish(const std::string& name, std::span<const std::uint8_t> segment);
  // Closes and removes a partial file.
  void abandon();
  // Ends the segment being made with the complete fragments appended so far (a cut fragment after
  // them is dropped): the partial file becomes the segment's file. Answers the bytes kept; 0, with
  // the partial file removed, when there were none or it could not be kept.
  std::uint64_t keep();
  // The segment the open partial file is for; empty when none.
  const std::string& name() const { return name_; }

 private:
  std::filesystem::path dir_;
  std::string name_;  // the segment the open partial file is for
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The partial file name of segment `name`.
std::string partial_segment_name(const std::string& name);

// A walk over the top-level boxes of a fragmented MPEG-4 piece (a 32-bit size, 1: a 64-bit size
// follows, 0: to the end; then the type), never past the end of the bytes whatever a size says.
struct FragmentScan {
  std::size_t complete_end = 0;  // end of the last whole fragment (a "moof" box, then its "mdat")
  std::size_t fragments = 0;     // whole fragments up to there
  bool whole = false;            // every box is complete and the last one ends with the bytes
};
FragmentScan scan_fragments(std::string_view bytes);

// The same walk over the first `size` bytes of an open file, reading only the boxes' headers: a file
// of any size is walked without holding it.
FragmentScan scan_fragments_fd(int fd, std::uint64_t size);

// What an initialisation segment says of its first track's timing: the media timescale (moov/trak/
// mdia/mdhd; 0 when there is none) and the default sample duration of its fragments (moov/mvex/trex).
struct TrackTiming {
  std::uint32_t timescale = 0;
  std::uint32_t default_sample_duration = 0;
};
TrackTiming init_track_timing(std::string_view init);

// Seconds of media in the whole fragments among the first `end` bytes of the open file: the sample
// durations of each fragment's first track (trun entries, else tfhd's default, else the init's),
// over the timescale. 0 without a timescale.
double fragments_seconds(int fd, std::uint64_t end, const TrackTiming& timing);

// Turns a partial segment left by a crash into "seg_<n>.m4s" holding its complete fragments (each a
// whole "moof" box followed by a whole "mdat" box; what follows the last complete one is cut off, and
// the file renamed, never followed through a link nor read whole), and removes partial files with no
// complete fragment and those that are not regular files. Answers the number of segments it made.
int keep_complete_fragments(const std::filesystem::path& dir);

}  // namespace quorvan::platform::media
