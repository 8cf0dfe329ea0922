#pragma once
// Camera, microphone and phone capture: the device lists, the segmented track writer's store, the
// camera, microphone and phone tracks (with the microphone's gap filler), the webcam preview and the
// microphone level monitor.
//
// Device ids handed in may be empty ("no choice"). Device names and ids are UTF-8 as the platform
// gives them, cut to at most 255 bytes (the cut may split a character; readers that show them replace
// what is not valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/samples.hpp"

namespace quorvan::native_media::av_capture {

// The component's failures. Each start has its own table of numbers; they show in the coordinator's
// error text ("Failed to start iPhone capture (error: -7)"), its log lines and the level monitor's
// command error ("Failed to start mic level monitor (code -3)").
//
// Camera and microphone tracks.
enum class Error : std::int32_t {
  AlreadyRunning = -1,      // the track already runs
  NoSegmentsDir = -2,       // no segments directory given
  NoDevice = -3,            // no device to record from
  OpenFailed = -4,          // the device could not be opened
  InputRefused = -5,        // the session cannot take its input
  OutputRefused = -6,       // the session cannot take its output
  NoWriter = -7,            // the writer could not be made
  WriterInputRefused = -8,  // the writer cannot take its input
  Unexpected = -99,         // an unexpected failure during the start
};
using Status = std::expected<void, Error>;

// The phone track: as the camera's up to -6, then its first frame before its writer.
enum class PhoneError : std::int32_t {
  AlreadyRunning = -1,
  NoSegmentsDir = -2,
  NoDevice = -3,
  OpenFailed = -4,
  InputRefused = -5,
  OutputRefused = -6,
  NoFirstFrame = -7,        // no first frame within 5 s, or an empty one
  NoWriter = -8,            // the writer could not be made
  WriterInputRefused = -9,  // the writer cannot take its input
  Unexpected = -99,
};
using PhoneStatus = std::expected<void, PhoneError>;

// The webcam preview.
enum class PreviewError : std::int32_t {
  AlreadyRunning = -1,  // the preview already runs
  NoDevice = -2,        // no camera
  OpenFailed = -3,      // the camera could not be opened
  InputRefused = -4,    // the session cannot take its input
  OutputRefused = -5,   // the session cannot take its output
  Unexpected = -99,     // an unexpected failure during the start
};
using PreviewStatus = std::expected<void, PreviewError>;

// The microphone level monitor (a start while it runs succeeds).
enum class LevelError : std::int32_t {
  Unexpected = -1,  // an unexpected failure during the start
  NoDevice = -3,    // no microphone
  OpenFailed = -4,
  InputRefused = -5,
  OutputRefused = -6,
};
using LevelStatus = std::expected<void, LevelError>;

// Longest device name or id kept, in bytes.
inline constexpr std::size_t kMaxTextBytes = 255;

// ---- devices ----

struct DeviceInfo {
  std::string unique_id;
  std::string name;
  bool is_default = false;  // the first entry of its list, not the system's default device
};

void avc_refresh_camera_devices();
void avc_refresh_microphone_devices();
void avc_enable_ios_devices();
void avc_refresh_ios_devices();

// Rebuild the list, then answer its number of devices.
std::int32_t avc_get_camera_count();
std::int32_t avc_get_microphone_count();
std::int32_t avc_get_ios_device_count();

// Build the list only if it was never built; none for a bad index. The indexes refer to the list the
// last count call built.
std::optional<DeviceInfo> avc_get_camera_at_index(std::int32_t index);
std::optional<DeviceInfo> avc_get_microphone_at_index(std::int32_t index);
std::optional<DeviceInfo> avc_get_ios_device_at_index(std::int32_t index);

// Resolve an id to a device: the listed device with that id, else the first listed one; with no id
// and an empty list, the system's default camera or microphone (phones: none).
std::optional<DeviceInfo> avc_find_camera_device(std::string_view device_id);
std::optional<DeviceInfo> avc_find_microphone_device(std::string_view device_id);
std::optional<DeviceInfo> avc_find_ios_device(std::string_view device_id);

// True when a microphone named `a` is listed before one named `b`: built-in microphones first,
// each group in plain byte order of the names.
bool avc_microphone_precedes(std::string_view a, std::string_view b);

// ---- camera, microphone and phone tracks ----

Status avc_start_webcam_immediate(std::string_view device_id, const std::filesystem::path& segments_dir);
Status avc_start_mic_immediate(std::string_view device_id, const std::filesystem::path& segments_dir);
PhoneStatus avc_start_ios_immediate(std::string_view device_id, const std::filesystem::path& segments_dir);

// False when the track was neither started nor recording.
bool avc_stop_webcam();
bool avc_stop_microphone();
bool avc_stop_ios();

// Set when the camera / microphone track met a failed write (a full disk), its writer failed or its
// device was lost (unplugged, the sound server gone):
// "The camera recording stopped: ...". While the track records, as soon as that happened (the
// recording commands then stop the take); after the stop, until the track's next start.
std::optional<std::string> avc_get_webcam_write_error();
std::optional<std::string> avc_get_microphone_write_error();
bool avc_is_webcam_recording();
bool avc_is_microphone_recording();
// Frames the camera track's last recording stored (what its preview holds); readable after its
// stop until its next start.
std::int64_t avc_get_webcam_frame_count();
bool avc_is_ios_recording();

// Host-clock nanoseconds at the first recorded sample; 0 before it.
std::int64_t avc_get_webcam_start_time_ns();
std::int64_t avc_get_microphone_start_time_ns();
std::int64_t avc_get_ios_start_time_ns();

std::int64_t avc_get_ios_frame_count();
std::int32_t avc_get_ios_width();
std::int32_t avc_get_ios_height();

// ---- webcam preview and microphone level ----

PreviewStatus avc_start_webcam_preview(std::string_view device_id);
void avc_stop_webcam_preview();
bool avc_is_webcam_preview_active();
// The latest preview JPEG; none when there is no frame or it is longer than `capacity` bytes.
std::optional<std::vector<std::uint8_t>> avc_get_preview_frame_jpeg(std::size_t capacity);

// Also succeeds when the monitor is already active.
LevelStatus avc_start_mic_level_monitor(std::string_view device_id);
void avc_stop_mic_level_monitor();
bool avc_is_mic_level_monitor_active();
// The smoothed level, 0..1; 0 when the monitor is not active.
float avc_get_mic_level();


// ---- the tracks' media blocks ----
// Media times, the segment store of a track and the audio blocks with the microphone's gap filler.

// ---- media times ----

struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool valid = false;
};

// ---- segment store ----

enum class SegmentType { Initialization = 1, Separable = 2 };

struct TrackReport {
  Time earliest_presentation_time;
  Time duration;
  std::int64_t sample_count = 0;  // samples (video frames, audio packets)
};

// The store of one camera, microphone or phone track. Writes and the close must not overlap; the
// tracks keep them apart.
class SegmentStore {
 public:
  SegmentStore();  // not open: writes are refused
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // Opens the store on a track directory (made when missing; a failure shows at the first write),
  // forgetting what an earlier opening listed.
  void open(const std::filesystem::path& directory);
  void close();
  bool is_open() const;
  // Media segments listed so far (0 when not open).
  std::int64_t count() const;
  // Set when a write failed (a full disk): the store took nothing after it.
  std::optional<std::string> failed() const;
  // Samples in the stored media segments (0 when not open).
  std::int64_t samples() const;

  struct State;  // the listed segments and the partial file (segments.cpp)

 private:
  friend void avc_write_segment(SegmentStore&, std::span<const std::uint8_t>, SegmentType,
                                std::span<const TrackReport>, std::string_view);
  friend void avc_write_fragment(SegmentStore&, std::span<const std::uint8_t>, const TrackReport&, std::string_view);
  friend void avc_generate_playlist(SegmentStore&, std::string_view);

  std::filesystem::path directory_;  // empty when not open
  std::unique_ptr<State> state_;     // the listed media segments and the partial file
  mutable std::mutex mutex_;         // guards the list and the write error
  std::int32_t next_index_ = 0;      // number of the next media segment
};

// Stores one segment: "init.mp4", or "seg_<n>.m4s" with the counter, written atomically; a media
// segment is listed with its duration (from `reports`, which may be empty).
void avc_write_segment(SegmentStore& store, std::span<const std::uint8_t> data, SegmentType type,
                       std::span<const TrackReport> reports, std::string_view track_name);
// Appends one fragment of the media segment being made to its partial file (see segment_files.hpp);
// the segment's write then renames that file into place. When a write fails (a full disk), the
// complete fragments on disk are kept as the store's last segment, listed with their duration.
void avc_write_fragment(SegmentStore& store, std::span<const std::uint8_t> data, const TrackReport& fragment,
                        std::string_view track_name);
// Writes "playlist.m3u8" of the listed segments; nothing when none is listed.
void avc_generate_playlist(SegmentStore& store, std::string_view track_name);

// ---- audio blocks and the microphone's gap filler ----

struct AudioFormat {
  double sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_channel = 0;
  std::uint32_t bytes_per_frame = 0;  // of one buffer; 0 when not stated
  bool is_float = false;              // clear: signed integers
  bool non_interleaved = false;       // set: one buffer per channel
};

// A block of audio samples with its timing.
struct SampleBuffer {
  platform::media::AudioSampleBuffer samples;

  Time presentation_time() const;
  Time duration() const;
  std::int64_t frame_count() const;
  // The bytes of buffer `index` (empty past the last).
  std::span<const std::uint8_t> data(std::size_t index) const;
};

// A block over a copy of `data` (interleaved, one buffer), `frames` long, starting at `pts`; none for
// a format without a rate or no frames.
std::optional<SampleBuffer> avc_sample_buffer_create(const AudioFormat& format, std::span<const std::uint8_t> data,
                                                     std::int64_t frames, Time pts);

struct AudioGapFiller {
  Time expected_next_pts;  // track time at which the next sample is expected
  bool active = false;
  std::int64_t gaps_filled = 0;
  double threshold_ms = 0;  // a gap must be longer than this to be filled
};

void avc_audio_gap_filler_init(AudioGapFiller& filler, double threshold_ms);
void avc_audio_gap_filler_reset(AudioGapFiller& filler);

// Takes one block of silence; answers false when it could not be appended (the fill stops).
using SilenceSink = std::function<bool(const SampleBuffer& silence)>;

// When the coming sample at `presentation_time` leaves a hole longer than the threshold, makes the
// silence that bridges it in blocks of at most 1 s, each handed to `sink` before the next is made
// (so a long pause never holds more than one block). Answers the number of blocks handed over.
int avc_check_and_fill_audio_gap(AudioGapFiller& filler, const AudioFormat& format, Time presentation_time,
                                 const SilenceSink& sink);
// Moves the expected time past a sample that was appended at `presentation_time`; `sample` (may be
// null) gives the length when `duration` is not valid.
void avc_audio_gap_filler_update(AudioGapFiller& filler, const SampleBuffer* sample, Time presentation_time,
                                 Time duration);
// Zero-filled samples from `start`, `duration` long (at most 1 s); none when none can be made.
std::optional<SampleBuffer> avc_create_silent_audio_buffer(const AudioFormat& format, Time start, Time duration);

// One smoothing step of the level with the block's samples; `level` unchanged when there is no block
// or it has no usable samples (several buffers, an unknown sample type, no data).
float avc_mic_level_next(float level, const SampleBuffer* sample);

}  // namespace quorvan::native_media::av_capture
