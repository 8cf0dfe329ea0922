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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::native_media::av_capture {

// The component's failures, one table for the tracks, the preview and the level monitor. The numbers
// show in the coordinator's error text ("Failed to start iPhone capture (error: -7)"), its log lines
// and the level monitor's command error ("Failed to start mic level monitor (code -3)").
enum class Error : std::int32_t {
  AlreadyRunning = -1,      // the track or the preview already runs
  NoSegmentsDir = -2,       // no segments directory given
  NoDevice = -3,            // no device to record from
  OpenFailed = -4,          // the device could not be opened
  InputRefused = -5,        // the session cannot take its input
  OutputRefused = -6,       // the session cannot take its output
  NoFirstFrame = -7,        // phone: no first frame within 5 s, or an empty one
  NoWriter = -8,            // the writer could not be made
  WriterInputRefused = -9,  // the writer cannot take its input
  Unexpected = -99,         // an unexpected failure during the start
};
using Status = std::expected<void, Error>;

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
Status avc_start_ios_immediate(std::string_view device_id, const std::filesystem::path& segments_dir);

// False when the track was neither started nor recording.
bool avc_stop_webcam();
bool avc_stop_microphone();
bool avc_stop_ios();

// Set when the camera / microphone track's last recording ended at a failed write (a full disk):
// "The camera recording stopped: ...". Readable after the stop until the track's next start.
std::optional<std::string> avc_get_webcam_write_error();
std::optional<std::string> avc_get_microphone_write_error();
bool avc_is_webcam_recording();
bool avc_is_microphone_recording();
bool avc_is_ios_recording();

// Host-clock nanoseconds at the first recorded sample; 0 before it.
std::int64_t avc_get_webcam_start_time_ns();
std::int64_t avc_get_microphone_start_time_ns();
std::int64_t avc_get_ios_start_time_ns();

std::int64_t avc_get_ios_frame_count();
std::int32_t avc_get_ios_width();
std::int32_t avc_get_ios_height();

// ---- webcam preview and microphone level ----

Status avc_start_webcam_preview(std::string_view device_id);
void avc_stop_webcam_preview();
bool avc_is_webcam_preview_active();
// The latest preview JPEG; none when there is no frame or it is longer than `capacity` bytes.
std::optional<std::vector<std::uint8_t>> avc_get_preview_frame_jpeg(std::size_t capacity);

// Also succeeds when the monitor is already active.
Status avc_start_mic_level_monitor(std::string_view device_id);
void avc_stop_mic_level_monitor();
bool avc_is_mic_level_monitor_active();
// The smoothed level, 0..1; 0 when the monitor is not active.
float avc_get_mic_level();

}  // namespace quorvan::native_media::av_capture

// ---- the tracks' media blocks ----
// Media times, the segment store of a track and the audio blocks with the microphone's gap filler.

/* ---- media times ---- */

enum { AVC_TIME_VALID = 1 };

typedef struct AvcTime {
  int64_t value;
  int32_t timescale;
  uint32_t flags; /* AVC_TIME_VALID */
} AvcTime;

/* ---- segment store ---- */

typedef enum AvcSegmentType { AVC_SEGMENT_INITIALIZATION = 1, AVC_SEGMENT_SEPARABLE = 2 } AvcSegmentType;

typedef struct AvcTrackReport {
  AvcTime earliest_presentation_time;
  AvcTime duration;
} AvcTrackReport;

typedef struct AvcSegmentReport {
  const AvcTrackReport* track_reports;
  int32_t track_report_count;
} AvcSegmentReport;

struct AvcSegmentList;
struct AvcSegmentLock;

/* The store of one camera, microphone or phone track. Writes and the cleanup must not overlap; the
 * tracks keep them apart. */
typedef struct AvcSegmentContext {
  char* directory;                /* the track directory; NULL when not initialised */
  struct AvcSegmentList* segments; /* the listed media segments */
  struct AvcSegmentLock* lock;     /* guards the list */
  int32_t next_index;              /* number of the next media segment */
} AvcSegmentContext;

void avc_segment_context_init(AvcSegmentContext* context, const char* directory);
void avc_segment_context_cleanup(AvcSegmentContext* context);
/* Stores one segment: "init.mp4", or "seg_<n>.m4s" with the counter, written atomically; a media
 * segment is listed with its duration. `report` may be NULL. */
void avc_write_segment(AvcSegmentContext* context, const uint8_t* data, size_t size, AvcSegmentType type,
                       const AvcSegmentReport* report, const char* track_name);
/* Appends one fragment of the media segment being made to its partial file (see segment_files.hpp);
 * the segment's write then renames that file into place. */
void avc_write_fragment(AvcSegmentContext* context, const uint8_t* data, size_t size, const char* track_name);
/* Writes "playlist.m3u8" of the listed segments; nothing when none is listed. */
void avc_generate_playlist(AvcSegmentContext* context, const char* track_name);
/* Media segments listed so far (0 for an uninitialised context). */
int64_t avc_segment_context_count(AvcSegmentContext* context);
/* Set when a write failed (a full disk): the store took nothing after it. */
std::optional<std::string> avc_segment_context_failed(AvcSegmentContext* context);

/* ---- audio blocks and the microphone's gap filler ---- */

enum { AVC_AUDIO_FLOAT = 1, AVC_AUDIO_NON_INTERLEAVED = 2 };

typedef struct AvcAudioFormat {
  double sample_rate;
  uint32_t channels;
  uint32_t bits_per_channel;
  uint32_t bytes_per_frame; /* of one buffer; 0 when not stated */
  uint32_t flags;           /* AVC_AUDIO_FLOAT, AVC_AUDIO_NON_INTERLEAVED */
} AvcAudioFormat;

/* A block of audio samples with its timing; made by the functions below, released by the caller. */
typedef struct AvcSampleBuffer AvcSampleBuffer;

/* A block over a copy of `data` (interleaved, one buffer), `frames` long, starting at `pts`. */
AvcSampleBuffer* avc_sample_buffer_create(const AvcAudioFormat* format, const void* data, size_t size,
                                          int64_t frames, AvcTime pts);
void avc_sample_buffer_release(AvcSampleBuffer* buffer);
AvcTime avc_sample_buffer_presentation_time(const AvcSampleBuffer* buffer);
AvcTime avc_sample_buffer_duration(const AvcSampleBuffer* buffer);
int64_t avc_sample_buffer_frame_count(const AvcSampleBuffer* buffer);
/* The bytes of buffer `index` (NULL past the last); `size` receives their count. */
const uint8_t* avc_sample_buffer_data(const AvcSampleBuffer* buffer, int32_t index, size_t* size);

typedef struct AvcAudioGapFiller {
  AvcTime expected_next_pts; /* track time at which the next sample is expected */
  bool active;
  int64_t gaps_filled;
  double threshold_ms; /* a gap must be longer than this to be filled */
} AvcAudioGapFiller;

void avc_audio_gap_filler_init(AvcAudioGapFiller* filler, double threshold_ms);
void avc_audio_gap_filler_reset(AvcAudioGapFiller* filler);

/* Takes one block of silence; answers false when it could not be appended (the fill stops). The
 * block belongs to the filler, which releases it after the call. */
typedef bool (*AvcSilenceSink)(AvcSampleBuffer* silence, void* user);

/* When the coming sample at `presentation_time` leaves a hole longer than the threshold, makes the
 * silence that bridges it in blocks of at most 1 s, each handed to `sink` before the next is made
 * (so a long pause never holds more than one block). Answers the number of blocks handed over. */
int32_t avc_check_and_fill_audio_gap(AvcAudioGapFiller* filler, const AvcAudioFormat* format, AvcTime presentation_time,
                                     AvcSilenceSink sink, void* user);
/* Moves the expected time past a sample that was appended at `presentation_time`. */
void avc_audio_gap_filler_update(AvcAudioGapFiller* filler, const AvcSampleBuffer* sample, AvcTime presentation_time,
                                 AvcTime duration);
/* Zero-filled samples from `start`, `duration` long (at most 1 s); NULL when none can be made. */
AvcSampleBuffer* avc_create_silent_audio_buffer(const AvcAudioFormat* format, AvcTime start, AvcTime duration);

/* One smoothing step of the level with the block's samples; `level` unchanged when the block has no
 * usable samples (several buffers, an unknown sample type, no data). */
float avc_mic_level_next(float level, const AvcSampleBuffer* sample);

