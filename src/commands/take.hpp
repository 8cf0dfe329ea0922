#pragma once
// The finalisation of a take: what turns the recorded tracks of a project folder into a project the
// editor opens. The stop of a recording and the recovery of an interrupted one both end here, so a
// take comes out the same whichever way it ended:
//   1. the complete fragments of a segment left unfinished are kept (a clean stop leaves none),
//   2. each track's segments into its preview, all tracks at once (the screen's is required),
//   3. the microphone into a copy of the screen preview, shifted by its offset against the picture,
//   4. the manifest: duration (probed from the screen preview when unknown), preview paths and the
//      first edit, the clips cut around the pauses; saved with its backup.
// Until step 4 has saved the screen preview the take stays offered for recovery.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "commands/preview.hpp"
#include "base/result.hpp"
#include "types/models.hpp"

namespace quorvan::commands::take {

namespace fs = std::filesystem;

inline constexpr std::string_view SCREEN_PREVIEW = "media/screen/preview.mp4";
inline constexpr std::string_view MUXED_PREVIEW = "media/screen/preview_muxed.mp4";
inline constexpr std::string_view WEBCAM_PREVIEW = "media/webcam/preview.mp4";
inline constexpr std::string_view MIC_PREVIEW = "media/mic/preview.m4a";

// Clips shorter than this (seconds) are left out of the first edit: a pause right at the start or end.
inline constexpr double MIN_SEGMENT_SECONDS = 1.0 / 60.0;

// When the take ran, on the clock of the tracks' first timestamps.
struct TakeTimes {
  std::int64_t session_start_ns = 0;  // 0: unknown
  std::int64_t session_end_ns = 0;    // 0: unknown (a take that never stopped)
  std::vector<std::pair<std::int64_t, std::int64_t>> pauses;
  std::int64_t open_pause_start_ns = 0;  // a pause that never ended runs to the end of the track
};

// Seconds of the screen track: from its first frame (or the session start) to the session end, else
// `duration_seconds`.
double track_duration_seconds(const TakeTimes& times, std::int64_t screen_first_ns, double duration_seconds);

// The first clips: the screen track's timeline with the pauses cut out, named "segment-1", … .
std::vector<models::Segment> segments_around_pauses(const TakeTimes& times, std::int64_t screen_first_ns,
                                                    double duration_seconds);

// Seconds by which the microphone starts after the picture; 0 when either first timestamp is unknown.
double mic_offset_seconds(const models::TrackTimestamps& firsts);

struct Finalised {
  models::ProjectManifest manifest;  // as saved
  // What failed without failing the take (camera, microphone, the sound in the preview, each segment
  // left out), as the user reads it.
  std::vector<std::string> warnings;
  // The segments the previews left out, each as "{track folder}/{name}" inside the take.
  std::vector<std::string> left_out;
};

// Where the finalisation logs: the caller's logger and the prefix of its lines ("[Recover]", "[Recording]").
struct LogTo {
  std::shared_ptr<spdlog::logger> logger;
  std::string_view tag;
};

// Finalises the take in `dir` whose manifest (with the recording's duration and first timestamps as
// far as they are known) is `manifest`. Fails with the screen remux's text or the save's; nothing is
// saved then.
Result<Finalised> finalise(const fs::path& dir, models::ProjectManifest manifest, const TakeTimes& times,
                           const LogTo& log, const preview::MediaTools& tools = {});

}  // namespace quorvan::commands::take
