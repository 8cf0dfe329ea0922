/* Screen capture of the native layer: what can be recorded (displays and windows), where the windows
 * are, and the screen track of a display, window or area recording at a constant 60 frames a second.
 *
 * Conventions: start functions answer 0 or a negative code per failing step; text fields are UTF-8,
 * cut to fit (at most 255 bytes in the 256-byte fields) and always NUL-terminated; the caller
 * zero-fills a record before handing it in. Sizes and positions are in points; positions of the
 * window layout are global with the origin at the main display's top-left corner (y downwards), the
 * source origin of a recording has its origin at the main display's bottom-left corner (y upwards). */
#ifndef QUORVAN_NATIVE_SCREEN_CAPTURE_H
#define QUORVAN_NATIVE_SCREEN_CAPTURE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sources ---- */

typedef struct ScSourceInfo {
  uint32_t id;        /* display id or window id */
  char name[256];     /* display name, or window title */
  char app_name[256]; /* owning application's name; empty for a display */
  uint32_t width;     /* points */
  uint32_t height;    /* points */
  bool is_display;
} ScSourceInfo;

typedef struct ScWindowInfo {
  uint32_t window_number; /* 0 when the entry has none */
  char title[256];        /* empty when the window has none */
  char owner_name[256];   /* empty when unknown */
  double x, y, width, height;
} ScWindowInfo;

/* Refreshes the shareable content (waiting at most 10 s) and answers its number of displays plus
 * its number of windows (all of them, listed or not); 0 when no content came within the wait. */
int32_t sc_get_sources_count(void);
/* Displays first, then the windows that have a title and are at least 100 x 100 points; false for an
 * index that names no listed entry, without content or for a NULL record. */
bool sc_get_source_at_index(int32_t index, ScSourceInfo* out);

/* Rebuilds the window layout: on-screen normal windows (layer 0) of other processes, at least
 * 100 x 100 points, front-most first. -1 when the window server gives no list. */
int32_t sc_get_window_layout_count(void);
bool sc_get_window_at_index(int32_t index, ScWindowInfo* out);

/* ---- the screen track ---- */

/* source_type: "screen", "window" or "area"; source_id: the display id (screen, area) or the window id.
 * The crop is the area of the display in points from its top-left corner (area only); it is clamped
 * to the display, and an odd size is made even.
 * 0 started; -1 already recording; -2 no shareable content; -3 source not found; -4 the stream could
 * not be made; -5 no writer; -6 the writer refused the input; -7 the capture failed to start;
 * -8 an unexpected failure during the start. */
int sc_start_recording_immediate(const char* source_type, uint32_t source_id, const char* segments_dir,
                                 double crop_x, double crop_y, double crop_width, double crop_height);
/* 0; -1 not recording. Finishes the writer and writes the playlist of the segments written so far,
 * also after the stream ended by itself. */
int sc_stop_recording(void);
bool sc_is_recording(void);

/* Of the last start, readable after the stop until the next start. */
double sc_get_recording_scale(void); /* pixels per point */
double sc_get_original_width(void);  /* points */
double sc_get_original_height(void);
int64_t sc_get_frame_count(void);    /* frames appended, real and repeated */
int64_t sc_get_start_time_ns(void);  /* host clock at the first frame; 0 before it */
/* True when a segment could not be stored (a full disk): the track ended there and holds the
 * segments stored before it. The text ("The screen recording stopped: ...") is copied into `out`
 * (cut to fit, NUL-terminated) when it is not NULL. Readable after the stop until the next start. */
bool sc_get_write_error(char* out, size_t size);
double sc_get_source_origin_x(void); /* bottom-left-origin screen coordinates, points */
double sc_get_source_origin_y(void);

#ifdef __cplusplus
}
#endif

#endif
