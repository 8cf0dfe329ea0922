#pragma once
// The recording commands: start, stop, pause and resume a recording, and ask for its state and its
// recorded time. The start turns the page's choices into a project folder (through the project
// library) and a coordinator start, and writes the project's first project.json; the stop stops the
// coordinator, reads its results and leaves project.json as the start wrote it.
//
// Where the take is, is the coordinator's phase alone (native-media/pause/take_phase.hpp): a start
// holds Starting from its check until its folder, tracks, manifest and journal are in place, and only
// then does the take record. A start that overlaps another start, a take or a stop is answered
// "Already recording" and makes no folder; a stop or a pause that comes while a start is under way
// finds no recording ("No recording in progress", "rc_pause failed: code -1"), as does a pause that
// comes during a stop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/state.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "base/json/value.hpp"
#include "types/input.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_recording_commands(core::CommandTable& table);
}

namespace quorvan::commands::recording {

namespace fs = std::filesystem;

// The recorded area of a display in points from its top-left corner. Read from an object with the
// four keys or from an array of four numbers in this order.
struct CropRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CropRect&) const = default;
};

struct MultiTrackStartResult {
  bool success = true;
  bool screen_started = false;
  bool webcam_started = false;
  bool mic_started = false;
  bool cursor_started = false;
  std::string project_path;
  std::int64_t session_start_time_ns = 0;
  double recording_scale = 1.0;
  std::uint32_t original_width = 0;
  std::uint32_t original_height = 0;
  std::optional<std::string> error;
};

struct MultiTrackStopResult {
  bool success = true;
  std::int64_t session_start_time_ns = 0;
  std::int64_t session_end_time_ns = 0;
  double duration_seconds = 0;
  std::int64_t screen_frame_count = 0;
  std::int64_t webcam_frame_count = 0;
  std::int64_t screen_first_timestamp_ns = 0;
  std::int64_t webcam_first_timestamp_ns = 0;
  std::int64_t mic_first_timestamp_ns = 0;
  std::int64_t cursor_first_timestamp_ns = 0;
  json::Value paused_intervals_ns = json::Array{};  // [[start, end], ...]
  std::optional<std::string> error;
};

// A parsed capture source identifier.
struct SourceId {
  std::string source_type;
  std::uint32_t source_number = 0;
  std::optional<std::string> iphone_device_id;
  bool operator==(const SourceId&) const = default;
};
// "screen:1:0", "window:42:0", "area:1:0", "iphone:<device id>". Errors: "Invalid source ID format: {}",
// "Invalid source ID number: {}" with "cannot parse integer from empty string", "invalid digit found
// in string" or "number too large to fit in target type".
Result<SourceId> parse_source_id(std::string_view source_id);

// A float size as an unsigned 32-bit integer: below 0 or NaN gives 0, above the range its maximum,
// otherwise the integer part.
std::uint32_t saturating_u32(double v);

// The decoded arguments of a start.
struct StartRequest {
  std::string source_id;
  std::optional<std::string> source_name;
  bool webcam_enabled = false;
  std::optional<std::string> webcam_device_id;
  bool mic_enabled = false;
  std::optional<std::string> mic_device_id;
  std::optional<bool> cursor_enabled;
  std::optional<CropRect> crop_rect;
};

// The project folder, the coordinator start and the first project.json. The projects directory is
// the library's (the settings' recordings folder). Errors: the coordinator's "Recording already in
// progress" when a take is under way, and the start's own.
Result<MultiTrackStartResult> start_all(const StartRequest& request);
Result<MultiTrackStopResult> stop_all();

// ---- commands ----
Result<MultiTrackStartResult> start_multi_track_recording(std::string source_id, std::optional<std::string> source_name,
                                                          bool webcam_enabled, std::optional<std::string> webcam_device_id,
                                                          bool mic_enabled, std::optional<std::string> mic_device_id,
                                                          std::optional<bool> cursor_enabled,
                                                          std::optional<CropRect> crop_rect, core::RecorderState& state,
                                                          std::function<void(const std::string&)> on_main_track_failure = {});
Result<MultiTrackStopResult> stop_multi_track_recording(core::RecorderState& state);

// When the screen track ends early (a segment that could not be stored, as on a full disk, or a lost
// stream), the take stops by itself at once on a thread of its own, as a stop would; then the start's
// `on_main_track_failure` runs once with the cause (the command table's start tells the page with
// "menu-stop-recording"), and the next stop_multi_track_recording answers that stop, its `error`
// naming the cause. The same thread notes every track's first timestamp in the take journal as soon
// as it is known.
// The end of the process (a logout, Ctrl+C): the take that runs, paused or not, stops as the page's
// stop would stop it, its files and previews finished, so that it opens as a stopped take. A start
// under way is waited for first; a stop under way (the page's, or the take's own) is waited for to its
// end and is not repeated. Answers whether a take was stopped here; false at once when none runs.
bool stop_take_at_exit();

Result<void> pause_multi_track_recording();
Result<void> resume_multi_track_recording();
Result<bool> is_multi_track_recording();
Result<double> get_recording_elapsed_time();

}  // namespace quorvan::commands::recording

namespace quorvan::json {

template <>
struct Record<commands::recording::CropRect> {
  using T = commands::recording::CropRect;
  static constexpr std::string_view name = "CropRect";
  static constexpr auto fields = std::tuple{
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
  };
};

// Besides the object form, the page may send the rectangle as [x, y, width, height].
template <>
struct Codec<std::optional<commands::recording::CropRect>> {
  using T = commands::recording::CropRect;
  template <class Src>
  static Result<std::optional<T>> read(Src& src) {
    auto v = src.take_value();
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) return std::optional<T>();
    if (v->is_array()) {
      const auto& a = v->as_array();
      if (a.size() != 4) {
        return src.fail(fmt::format("invalid length {}, expected a CropRect of 4 numbers", a.size()));
      }
      double n[4];
      for (std::size_t i = 0; i < 4; ++i) {
        if (!a[i].is_number()) return src.fail(fmt::format("invalid type: {}, expected f64", describe(a[i])));
        n[i] = a[i].as_number();
      }
      return std::optional<T>(T{n[0], n[1], n[2], n[3]});
    }
    auto r = from_value<T>(*v);
    if (!r) return src.fail(r.error());
    return std::optional<T>(*r);
  }
  template <class W>
  static void write(W& w, const std::optional<T>& x) {
    if (x) Codec<T>::write(w, *x);
    else w.null();
  }
};

template <>
struct Record<commands::recording::MultiTrackStartResult> {
  using T = commands::recording::MultiTrackStartResult;
  static constexpr std::string_view name = "MultiTrackStartResult";
  static constexpr auto fields = std::tuple{
      required("success", &T::success),
      required("screenStarted", &T::screen_started),
      required("webcamStarted", &T::webcam_started),
      required("micStarted", &T::mic_started),
      required("cursorStarted", &T::cursor_started),
      required("projectPath", &T::project_path),
      required("sessionStartTimeNs", &T::session_start_time_ns),
      required("recordingScale", &T::recording_scale),
      required("originalWidth", &T::original_width),
      required("originalHeight", &T::original_height),
      optional("error", &T::error),
  };
};

template <>
struct Record<commands::recording::MultiTrackStopResult> {
  using T = commands::recording::MultiTrackStopResult;
  static constexpr std::string_view name = "MultiTrackStopResult";
  static constexpr auto fields = std::tuple{
      required("success", &T::success),
      required("sessionStartTimeNs", &T::session_start_time_ns),
      required("sessionEndTimeNs", &T::session_end_time_ns),
      required("durationSeconds", &T::duration_seconds),
      required("screenFrameCount", &T::screen_frame_count),
      required("webcamFrameCount", &T::webcam_frame_count),
      required("screenFirstTimestampNs", &T::screen_first_timestamp_ns),
      required("webcamFirstTimestampNs", &T::webcam_first_timestamp_ns),
      required("micFirstTimestampNs", &T::mic_first_timestamp_ns),
      required("cursorFirstTimestampNs", &T::cursor_first_timestamp_ns),
      required("pausedIntervalsNs", &T::paused_intervals_ns),
      optional("error", &T::error),
  };
};

}  // namespace quorvan::json
