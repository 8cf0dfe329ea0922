#pragma once
// The steps after the video is written, both through the ffmpeg program: the microphone audio cut,
// retimed, faded, optionally cleaned up and merged into an MP4 output, and the conversion of the
// rendered video into an animated GIF (one palette from the frame differences, Bayer dithering, at
// most 1024 pixels wide, looping; a palette pass, then a pass that uses it).
//
// Intermediate files ("hidden pieces") get unique names in the output's folder, made by exclusive
// creation, so that no file of the user's is overwritten or removed; they are removed on every way
// out. Each piece stays locked by the process that made it until its export ends, so that a piece
// nobody holds is known to be left by an export that died (killed, or the machine went down): the
// next export into that folder removes it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "native-media/export/config.hpp"
#include "native-media/export/inputs.hpp"

namespace quorvan::native_media::export_ {

// Every ffmpeg run of the finishing steps ends when it has taken this long: a minute, and ten seconds
// for each second of video it works on. ffmpeg takes a fraction of that; one that hangs (or ignores
// SIGTERM) is killed there, and the export fails instead of waiting for ever.
inline constexpr double kFinishingBaseSecs = 60;
inline constexpr double kFinishingSecsPerSecond = 10;
std::uint64_t finishing_limit_secs(double duration);

// A clip's volume as the merge applies it: the editor's range, 0 (silent) to 1 (as recorded), which
// the editor's preview plays. A louder factor would take the samples far past full scale (at 1e9
// ffmpeg's merge never finishes); one that is not a number is 1.
inline constexpr double kLoudestClip = 1;
double clip_volume(double volume);

// The smallest factor one atempo filter takes.
inline constexpr double kLeastTempo = 0.5;

// The tempo filter chain for a speed factor: "atempo=2.0" steps above 2, "atempo=0.5" steps below
// 0.499, then the rest (at least 0.5) with six decimals unless it is within 0.001 of 1; "" for none
// or x <= 0.
std::string vex_atempo_chain(double x);

// A path as the value of a filter option inside a filter graph: quoted for the option parser and
// escaped again for the graph parser, so that ', :, \, ",", ";", "[" and "]" in it stay part of it.
std::string escape_filter_graph_path(std::string_view path);

// The merge's filter graph; the mixed audio comes out as [aout].
std::string build_audio_filter_graph(double audio_offset, bool enhance,
                                     const std::optional<std::string>& noise_model_path,
                                     std::span<const VexSegment> segments);

// The endings of the hidden pieces this program makes.
inline constexpr std::string_view kHiddenPieceSuffixes[] = {".video.mp4", ".render.mp4", ".audio.mp4", ".gif",
                                                          ".palette.png"};

// Makes an empty file ".<output name>.<8 random letters and digits><suffix>" beside `output_path`
// that did not exist before, and holds it locked until release_hidden_pieces. Errors: "Failed to create a
// temporary file beside {}: {}".
Result<std::string> create_unique_sibling(const std::string& output_path, std::string_view suffix);

// Lets go of the pieces made so far (they are removed or renamed by then).
void release_hidden_pieces();

// Removes from the folder of `output_path` every hidden piece (named as create_unique_sibling names
// them, with one of kHiddenPieceSuffixes, for an output name with an extension) that no running
// export holds. Answers how many.
int remove_stale_pieces(const std::string& output_path);

struct AudioMergeInputs {
  std::string video_path;  // the written video, without audio
  std::string audio_path;
  double audio_offset = 0;  // audio offset − screen offset, seconds
  bool enhance = false;
  std::optional<std::string> noise_model_path;
  std::span<const VexSegment> segments;
  double duration = 0;  // seconds of video written
};

// Merges the audio into a new file beside `output_path` and moves it there. When the merge cannot be
// made (no ffmpeg, an audio file it cannot read, a full disk) nothing is moved to `output_path` and
// the error says why: "Failed to merge audio: {}".
Result<void> merge_audio(const ChildRunner& run_ffmpeg, const AudioMergeInputs& in, const std::string& output_path);

// The GIF's frame rate: the export's when it lies in 1..23, else 24.
int gif_frame_rate(int fps);

// The GIF's picture size for a video of width x height: at most 1024 wide (never enlarged), the
// height keeping the shape, even. The export renders a GIF's video at this size and the GIF's rate.
struct GifSize {
  int width = 0, height = 0;
  bool operator==(const GifSize&) const = default;
};
GifSize gif_frame_size(int width, int height);

// Converts the rendered video (`width` x `height`) to a GIF at `output_path` (through files beside it,
// the GIF moved over it at the end) in two ffmpeg runs: a palette from the frame differences, then the
// frames mapped onto it with Bayer dithering, looping; the frames at the GIF's rate and at
// gif_frame_size(width, height). Neither run holds the whole video. False when ffmpeg is missing or
// fails; the output path is then untouched.
bool convert_to_gif(const ChildRunner& run_ffmpeg, const std::string& render_path, const std::string& output_path,
                    int fps, double duration, int width, int height);

}  // namespace quorvan::native_media::export_
