#include "commands/take.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/library.hpp"
#include "commands/process_util.hpp"
#include "commands/project.hpp"
#include "commands/shared.hpp"
#include "platform/media/segment_files.hpp"

namespace quorvan::commands::take {

namespace {

using shared::path_text;

std::int64_t origin_ns(const TakeTimes& t, std::int64_t screen_first_ns) {
  return screen_first_ns > 0 ? screen_first_ns : t.session_start_ns;
}

}  // namespace

double track_duration_seconds(const TakeTimes& times, std::int64_t screen_first_ns, double duration_seconds) {
  const std::int64_t origin = origin_ns(times, screen_first_ns);
  if (origin > 0 && times.session_end_ns > origin) return static_cast<double>(times.session_end_ns - origin) / 1e9;
  return std::max(0.0, duration_seconds);
}

std::vector<models::Segment> segments_around_pauses(const TakeTimes& times, std::int64_t screen_first_ns,
                                                    double duration_seconds) {
  const std::int64_t origin = origin_ns(times, screen_first_ns);
  const double end = track_duration_seconds(times, screen_first_ns, duration_seconds);
  auto at = [&](std::int64_t ns) {
    return std::clamp(static_cast<double>(ns - origin) / 1e9, 0.0, end);
  };
  // The pauses in track seconds, inside the track, in time order, overlapping ones joined.
  std::vector<std::pair<double, double>> cuts;
  for (const auto& [a, b] : times.pauses) {
    if (b > a && at(b) > at(a)) cuts.emplace_back(at(a), at(b));
  }
  if (times.open_pause_start_ns > 0 && at(times.open_pause_start_ns) < end) {
    cuts.emplace_back(at(times.open_pause_start_ns), end);
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& c : cuts) {
    if (!merged.empty() && c.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, c.second);
    } else {
      merged.push_back(c);
    }
  }
  std::vector<std::pair<double, double>> clips;
  double from = 0;
  for (const auto& [a, b] : merged) {
    clips.emplace_back(from, a);
    from = b;
  }
  clips.emplace_back(from, end);
  std::erase_if(clips, [](const auto& c) { return c.second - c.first < MIN_SEGMENT_SECONDS; });
  // A take paused from start to end still gets one clip: the editor needs something to show.
  if (clips.empty()) clips.emplace_back(0.0, end);
  std::vector<models::Segment> out;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    models::Segment s;
    s.id = fmt::format("segment-{}", i + 1);
    s.start = clips[i].first;
    s.end = clips[i].second;
    out.push_back(std::move(s));
  }
  return out;
}

double mic_offset_seconds(const models::TrackTimestamps& firsts) {
  if (firsts.mic <= 0 || firsts.screen <= 0) return 0;
  return static_cast<double>(firsts.mic - firsts.screen) / 1e9;
}

Result<Finalised> finalise(const fs::path& dir, models::ProjectManifest m, const TakeTimes& times,
                           const LogTo& log, const preview::MediaTools& tools) {
  Finalised out;
  const std::string_view tag = log.tag;
  auto& media = m.media;
  // 1. The segment each track was making when the take ended keeps its complete fragments.
  for (const std::optional<std::string>& track :
       {std::optional<std::string>(media.screen_segments_dir), media.webcam_segments_dir, media.mic_segments_dir}) {
    if (!track) continue;
    if (const int kept = platform::media::keep_complete_fragments(dir / *track); kept > 0) {
      log.logger->info("{} Kept the complete fragments of {} unfinished segment(s) in {}", tag, kept, *track);
    }
  }

  // 2. The previews, every track's at the same time: each is an ffmpeg run of its own, and the take
  // waits for the slowest rather than for all of them in a row (a stop at a logout has seconds). The
  // screen track is the take; camera and microphone are extras.
  // Each track remuxed also gets the playlist of the segments kept, as a stopped track has one; one the
  // track wrote itself is left as it is.
  std::mutex warnings_lock;  // the remuxes run side by side
  auto remux = [&](const std::string& track, std::string_view preview_rel) {
    preview::RemuxReport report;
    auto r = preview::remux_segments_to_mp4(path_text(dir / track), path_text(dir / preview_rel), tools, &report);
    std::vector<std::string> names, notes;
    for (const auto& name : report.left_out) {
      names.push_back(fmt::format("{}/{}", track, shared::lossy_utf8(name)));
      notes.push_back(fmt::format("{} could not be used and was left out", names.back()));
    }
    if (struct stat st{}; r && ::lstat((dir / track / platform::media::kPlaylistName).c_str(), &st) != 0) {
      if (auto p = preview::write_track_playlist(dir / track, report.kept); !p) {
        log.logger->warn("{} The playlist of {} could not be written: {}", tag, track, p.error());
      }
    }
    if (!notes.empty()) {
      std::lock_guard g(warnings_lock);
      for (auto& n : notes) out.warnings.push_back(std::move(n));
      for (auto& n : names) out.left_out.push_back(std::move(n));
    }
    return r;
  };
  using Remux = std::optional<std::future<Result<std::string>>>;
  auto start_extra = [&](const std::optional<std::string>& track, std::string_view preview_rel) -> Remux {
    if (!track || !library::segments_dir_has_recording(dir / *track)) return std::nullopt;
    return std::async(std::launch::async, remux, *track, preview_rel);
  };
  Remux webcam = start_extra(media.webcam_segments_dir, WEBCAM_PREVIEW);
  Remux mic = start_extra(media.mic_segments_dir, MIC_PREVIEW);
  auto screen = remux(media.screen_segments_dir, SCREEN_PREVIEW);
  auto extra = [&](Remux& job, std::string_view preview_rel, std::optional<std::string>& preview,
                   std::string_view log_name, std::string_view user_name) {
    if (!job) return;
    if (auto r = job->get()) {
      preview = std::string(preview_rel);
    } else {
      log.logger->warn("{} {} remux failed: {}", tag, log_name, r.error());
      std::lock_guard g(warnings_lock);  // the other extra track may still be remuxed
      out.warnings.push_back(fmt::format("The {} recording could not be prepared: {}", user_name, r.error()));
    }
  };
  extra(webcam, WEBCAM_PREVIEW, media.webcam_preview, "Webcam", "camera");
  extra(mic, MIC_PREVIEW, media.mic_preview, "Mic", "microphone");
  if (!screen) return fail(std::move(screen.error()));
  media.screen_preview = std::string(SCREEN_PREVIEW);

  // 3. The sound in the screen preview. The mux writes a file no one else can have named, which then
  // replaces the muxed preview: whatever stands at that name (a link included) is replaced, never
  // written through.
  if (media.mic_preview && *media.mic_preview == MIC_PREVIEW) {
    const fs::path muxed = dir / MUXED_PREVIEW;
    const fs::path working = muxed.parent_path() / fmt::format(".preview_muxed.{}.mp4", shared::random_uuid_v4());
    auto r = preview::mux_preview_audio_into_video(path_text(dir / SCREEN_PREVIEW), path_text(dir / MIC_PREVIEW),
                                                   mic_offset_seconds(m.recording.track_first_timestamps),
                                                   path_text(working), tools);
    if (r && std::rename(working.c_str(), muxed.c_str()) != 0) {
      r = fail(fmt::format("Failed to finalize muxed preview {} -> {}: {}", path_text(working), path_text(muxed),
                           shared::os_error(errno)));
      ::unlink(working.c_str());
    }
    if (r) {
      media.screen_preview = std::string(MUXED_PREVIEW);
    } else {
      log.logger->warn("{} Audio mux failed: {}", tag, r.error());
      out.warnings.push_back(fmt::format("Audio post-processing failed: {}", r.error()));
    }
  }

  // 4. The manifest and the first cut.
  if (m.recording.duration_seconds <= 0.0) {
    if (auto d = process_util::probe_duration_sec_with(tools.ffprobe, dir / SCREEN_PREVIEW)) {
      m.recording.duration_seconds = *d;
    }
  }
  m.editing.segments =
      segments_around_pauses(times, m.recording.track_first_timestamps.screen, m.recording.duration_seconds);
  m.modified_at = models::now_rfc3339();
  if (auto saved = project::save_manifest(dir, m, true); !saved) return fail(std::move(saved.error()));
  out.manifest = std::move(m);
  return out;
}

}  // namespace quorvan::commands::take
