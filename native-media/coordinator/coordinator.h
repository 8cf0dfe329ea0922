#pragma once
/* The recording coordinator: starts and stops every track of one recording on the host clock, keeps
 * the pause state and measures the recorded time.
 *
 * One recording at a time. A start holds a "starting" state from its check to its end, so two starts
 * that overlap never both record; pause, resume, the elapsed time and the stop share one lock for the
 * pause bookkeeping. Times are host-clock nanoseconds (platform/system/clock.hpp).
 *
 * Text fields are NUL-terminated UTF-8; error texts hold at most 511 bytes. Every result record is
 * zeroed by the call that fills it. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RcStartConfig {
  const char* source_type;         /* "screen", "window", "area" or "iphone" */
  uint32_t source_id;              /* display number (screen, area) or window number; 0 for a phone */
  const char* screen_segments_dir; /* required: the main track's directory (also for a phone) */
  bool webcam_enabled;
  const char* webcam_device_id;    /* NULL: the default camera */
  const char* webcam_segments_dir;
  bool mic_enabled;
  const char* mic_device_id;       /* NULL: the default microphone */
  const char* mic_segments_dir;
  bool cursor_enabled;
  const char* cursor_dir;          /* the input recorder's directory */
  const char* ios_device_id;
  double crop_x, crop_y, crop_width, crop_height; /* an area of the display, points from its top-left corner */
} RcStartConfig;

typedef struct RcStartResult {
  bool success;
  bool main_track_started;
  bool webcam_started;
  bool mic_started;
  bool cursor_started;
  int64_t session_start_ns;
  double recording_scale;
  double original_width, original_height; /* points for screen capture, pixels for a phone */
  char error[512];
} RcStartResult;

typedef struct RcStopResult {
  bool success;
  int64_t session_start_ns, session_end_ns;
  double duration_seconds;   /* from the earliest first timestamp to the stop, pauses included */
  int64_t main_frame_count;
  int64_t webcam_frame_count; /* always 0 */
  int64_t main_first_ns, webcam_first_ns, mic_first_ns, cursor_first_ns;
  char error[512]; /* also on success: the tracks that ended at a failed write ("; " between them) */
} RcStopResult;

/* 0; -1 a recording runs or starts ("Recording already in progress"); -2 no configuration or no
 * screen_segments_dir ("Invalid configuration"); -3 the main track failed. */
int rc_start_all(const RcStartConfig* config, RcStartResult* result);
/* 0; -1 no recording runs ("No recording in progress"). */
int rc_stop_all(RcStopResult* result);
bool rc_is_recording(void);
/* Recorded seconds without the pauses; stands still during a pause. */
double rc_get_elapsed_time(void);
/* 0; -1 no recording runs; -2 already paused. */
int rc_pause(void);
/* 0; -1 no recording runs; -2 not paused. */
int rc_resume(void);
/* rc_is_paused() lives with the pause flag: native-media/pause/pause_flag.h. */
int rc_get_paused_interval_count(void);
/* Start and end (host-clock ns) of the pause at `index`; 0 and 0 outside 0..count-1. Either may be NULL. */
void rc_get_paused_interval(int index, int64_t* start, int64_t* end);

#ifdef __cplusplus
}
#endif
