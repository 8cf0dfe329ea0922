#pragma once
// Preview files of a recording: the remux of a segmented track ("init.mp4" + "seg_N.m4s") into one
// MPEG-4 file, and the mux of the microphone preview into a copy of the screen preview.
//
// Both run ffmpeg through the candidates of process_util with a time limit (remux 120 s, mux 300 s).
// The remux opens the track directory once (never through a link, nor inside a project folder reached
// through one) and joins the pieces itself, read in bounded pieces, into "temp_combined.mp4" in it
// (made new, never written through a link; of a damaged segment only its whole fragments; a segment
// that is a link, a FIFO or a device left out like a damaged one) and lets ffmpeg rewrite that
// file as a stream copy with its index at the front, into a file of a fresh name that then replaces
// the output; when no ffmpeg can be started at all, the joined fragmented file itself becomes the
// output (the native join).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/process_util.hpp"
#include "base/result.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_preview_commands(core::CommandTable& table);
}

namespace quorvan::commands::preview {

namespace fs = std::filesystem;

inline constexpr std::uint64_t REMUX_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t MUX_TIMEOUT_SECS = 300;
inline constexpr std::string_view TEMP_COMBINED_FILE = "temp_combined.mp4";

// The external programs an operation runs and its time limit. The defaults are the system's; tests
// hand in fake programs and short limits.
struct MediaTools {
  std::span<const std::string_view> ffmpeg = process_util::FFMPEG_CANDIDATES;
  std::span<const std::string_view> ffprobe = process_util::FFPROBE_CANDIDATES;
  std::uint64_t limit_secs = 0;  // 0: the operation's own limit
};

// ---- segment files ----

// A name that begins with "seg_" and ends with ".m4s".
bool is_segment_name(std::string_view name);
// "seg_12.m4s" -> 12: every leading "seg_" and every trailing ".m4s" removed, the rest read as a
// signed 32-bit decimal number with an optional sign; anything else gives 0.
std::int32_t segment_sequence_number(std::string_view name);
// The segment file names of a directory listing in join order: by sequence number, and by name
// where the numbers tie (so the order never depends on the order the directory lists them in).
std::vector<std::string> sort_segment_names(std::vector<std::string> names);

// ---- the remux operation ----

// Joins dir/init.mp4 and its segments into `output` (ffmpeg stream copy through temp_combined.mp4,
// else the native join). Answers the output text unchanged, or: "init.mp4 not found in {}",
// "Failed to read segments directory: {}", "No segment files found", "Failed to create temp file: {}",
// "Failed to read init.mp4: {}", "Failed to write init data: {}", "Failed to read segment: {}",
// "Failed to write segment data: {}", "Output file not created", "FFmpeg remux failed: {}",
// "FFmpeg remux timed out after 120s", "Invalid segments directory path", "Invalid output path",
// "Native concatenation failed: {}". temp_combined.mp4 never outlives the call.
Result<std::string> remux_segments_to_mp4(std::string_view segments_dir, std::string_view output,
                                          const MediaTools& tools = {});

// What a remux made of a track's segments: those it put into the output (all the bytes of a whole
// one, the whole fragments of a damaged one) and those it left out (damaged beyond use, or not a
// regular file of the folder's own: a symbolic link, a FIFO, a device), each in join order.
struct KeptSegment {
  std::string name;
  std::uint64_t bytes = 0;
};
struct RemuxReport {
  std::vector<KeptSegment> kept;
  std::vector<std::string> left_out;
};
Result<std::string> remux_segments_to_mp4(std::string_view segments_dir, std::string_view output,
                                          const MediaTools& tools, RemuxReport* report);

// Writes the track's "playlist.m3u8" listing the kept segments, each with the duration of its kept
// fragments (from the samples' durations and the init's timescale), as a stopped track has one.
Result<void> write_track_playlist(const fs::path& segments_dir, const std::vector<KeptSegment>& kept);

// The native join: init.mp4 then every readable segment, in order, written to `output` as they are.
// Result codes: 0 written, -1 a path missing, -2 no init.mp4, -3 listing failed, -4 no segment file,
// -5 init.mp4 unreadable, -6 the output cannot be written.
int native_join_segments(const char* segments_dir, const char* output);
// The text of a native join code ("Invalid parameters", "init.mp4 not found", ... "Unknown error").
std::string_view native_join_error_text(int code);

// ---- commands ----

// The output chosen when the page names none: "preview.m4a" beside a ".../mic/segments" directory,
// "preview.mp4" beside any other, and "preview_{uuid}.mp4" in the temporary directory for a
// directory without a parent.
std::string default_remux_output(std::string_view segments_dir);

// Command remux_segments_to_mp4 {segmentsDir, outputPath?}: answers the written file's path.
Result<std::string> remux_segments_command(std::string segments_dir, std::optional<std::string> output_path);
Result<std::string> remux_segments_command(std::string segments_dir, std::optional<std::string> output_path,
                                           const MediaTools& tools);

// The audio filter graph for an offset in seconds: adelay above 1 ms, atrim below -1 ms, else anull.
std::string audio_offset_filter(double audio_offset_sec);

// Command mux_preview_audio_into_video {videoPath, audioPath, audioOffsetSec, outputPath?}: the
// picture copied, the audio shifted, AAC-encoded and cut to the picture's duration (read from its
// movie header, else probed with ffprobe; not cut when neither knows it); answers the output
// path. Errors: "Video preview not found: {}", "Audio preview not found: {}",
// "Cannot determine output directory for {}", "Failed to create muxed preview directory {}: {}",
// "failed to execute {}: {}", "ffmpeg audio mux failed via {}: {}",
// "ffmpeg audio mux timed out after 300s via {}", "Muxed preview {} exists already: it is not replaced",
// "Failed to create muxed preview {}: {}", "Failed to finalize muxed preview {} -> {}: {}". ffmpeg writes
// into a temporary file the command creates beside the output; only that file is removed on failure,
// and an existing output is never replaced (the picture source itself, named as the output, is; so is
// a take's own earlier "media/screen/preview_muxed.mp4" beside its picture source: a plain file of
// this user with one name, in a folder that holds "project.json").
Result<std::string> mux_preview_audio_into_video(std::string video_path, std::string audio_path,
                                                 double audio_offset_sec, std::optional<std::string> output_path);
Result<std::string> mux_preview_audio_into_video(std::string video_path, std::string audio_path,
                                                 double audio_offset_sec, std::optional<std::string> output_path,
                                                 const MediaTools& tools);

}  // namespace quorvan::commands::preview
