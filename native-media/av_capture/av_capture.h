/* Camera, microphone and phone capture of the native layer: the device lists, the segmented track
 * writer's store, the camera, microphone and phone tracks (with the microphone's gap filler), the
 * webcam preview and the microphone level monitor.
 *
 * Conventions: start functions answer 0 or a negative code per failing step; text fields are UTF-8,
 * cut to fit (at most 255 bytes in the 256-byte fields) and always NUL-terminated; the caller
 * zero-fills a record before handing it in. Device ids passed in are NUL-terminated and may be NULL
 * or empty ("no choice"). */
#ifndef QUORVAN_NATIVE_AV_CAPTURE_H
#define QUORVAN_NATIVE_AV_CAPTURE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- devices ---- */

typedef struct AvcDeviceInfo {
  char unique_id[256];
  char name[256];
  bool is_default; /* the first entry of its list, not the system's default device */
} AvcDeviceInfo;

void avc_refresh_camera_devices(void);
void avc_refresh_microphone_devices(void);
void avc_enable_ios_devices(void);
void avc_refresh_ios_devices(void);

/* Rebuild the list, then answer its number of devices. */
int32_t avc_get_camera_count(void);
int32_t avc_get_microphone_count(void);
int32_t avc_get_ios_device_count(void);

/* Build the list only if it was never built; false for a bad index or a NULL record. The indexes
 * refer to the list the last count call built. */
bool avc_get_camera_at_index(int32_t index, AvcDeviceInfo* out);
bool avc_get_microphone_at_index(int32_t index, AvcDeviceInfo* out);
bool avc_get_ios_device_at_index(int32_t index, AvcDeviceInfo* out);

/* Resolve an id to a device: the listed device with that id, else the first listed one; with no id
 * and an empty list, the system's default camera or microphone (phones: none). True and `out`
 * filled when a device was found; `out` may be NULL. */
bool avc_find_camera_device(const char* device_id, AvcDeviceInfo* out);
bool avc_find_microphone_device(const char* device_id, AvcDeviceInfo* out);
bool avc_find_ios_device(const char* device_id, AvcDeviceInfo* out);

/* True when a microphone named `a` is listed before one named `b`: built-in microphones first,
 * each group in plain byte order of the names. */
bool avc_microphone_precedes(const char* a, const char* b);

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
/* True when a write failed (a full disk): the store took nothing after it. The failure's text is
 * copied into `out` (cut to fit, NUL-terminated) when it is not NULL. */
bool avc_segment_context_failed(AvcSegmentContext* context, char* out, size_t size);

/* ---- camera, microphone and phone tracks ---- */

/* 0 started; -1 already started or recording; -2 no segments directory; -3 no device; -4 the
 * device could not be opened; -5 / -6 the session cannot take its input / output; -7 the writer
 * could not be made (phone: no first frame within 5 s, or an empty one); -8 the writer cannot take
 * its input (phone: writer not made); -9 phone only: the writer cannot take its input; -99 an
 * unexpected failure. */
int32_t avc_start_webcam_immediate(const char* device_id, const char* segments_dir);
int32_t avc_start_mic_immediate(const char* device_id, const char* segments_dir);
int32_t avc_start_ios_immediate(const char* device_id, const char* segments_dir);

/* 0, or -1 when the track was neither started nor recording. */
int32_t avc_stop_webcam(void);
int32_t avc_stop_microphone(void);
int32_t avc_stop_ios(void);

/* True when the camera / microphone track's last recording ended at a failed write (a full disk);
 * the text ("The camera recording stopped: ...") goes into `out` as above. Readable after the stop
 * until the track's next start. */
bool avc_get_webcam_write_error(char* out, size_t size);
bool avc_get_microphone_write_error(char* out, size_t size);
bool avc_is_webcam_recording(void);
bool avc_is_microphone_recording(void);
bool avc_is_ios_recording(void);

/* Host-clock nanoseconds at the first recorded sample; 0 before it. */
int64_t avc_get_webcam_start_time_ns(void);
int64_t avc_get_microphone_start_time_ns(void);
int64_t avc_get_ios_start_time_ns(void);

int64_t avc_get_ios_frame_count(void);
int32_t avc_get_ios_width(void);
int32_t avc_get_ios_height(void);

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

/* ---- webcam preview and microphone level ---- */

/* 0 started; -1 already active; -2 no camera; -3 the camera could not be opened; -4 / -5 the session
 * cannot take its input / output; -99 an unexpected failure. */
int32_t avc_start_webcam_preview(const char* device_id);
void avc_stop_webcam_preview(void);
bool avc_is_webcam_preview_active(void);
/* Copies the latest preview JPEG: its length; -1 bad buffer or capacity; -2 no frame; -3 too small. */
int32_t avc_get_preview_frame_jpeg(uint8_t* buffer, int32_t capacity);

/* 0 started (also when already active); -3 no microphone; -4 it could not be opened; -5 / -6 the
 * session cannot take its input / output; -1 an unexpected failure. */
int32_t avc_start_mic_level_monitor(const char* device_id);
void avc_stop_mic_level_monitor(void);
bool avc_is_mic_level_monitor_active(void);
/* The smoothed level, 0..1; 0 when the monitor is not active. */
float avc_get_mic_level(void);
/* One smoothing step of the level with the block's samples; `level` unchanged when the block has no
 * usable samples (several buffers, an unknown sample type, no data). */
float avc_mic_level_next(float level, const AvcSampleBuffer* sample);

#ifdef __cplusplus
}
#endif

#endif
