#pragma once
/* The input recorder: the cursor track of a recording.
 *
 * While a recording runs it samples the pointer position and the shown cursor once per refresh of a
 * display and collects the clicks and key presses that the event tap hands to it. At stop it writes
 * the cursor directory: "mousemoves.json", "mouseclicks.json", "keystrokes.json",
 * "recording_bounds.json" and "cursors.json". The directory holds every key typed during the
 * recording, so it is private to the user (mode 0700, files 0600).
 *
 * Positions of moves and bounds are in points of the bottom-left-origin system (origin at the bottom
 * left corner of the main display, y upward); clicks are stored as the caller passes them. Texts are
 * NUL-terminated UTF-8. While the coordinator's pause flag is set, samples, clicks and keys are dropped. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0; -1 already recording; -2 no directory given; -3 creating the directory failed. */
int ir_start_recording(const char* output_dir);
/* 0; -1 not recording. Writes the five files. */
int ir_stop_recording(void);
bool ir_is_recording(void);

/* Starts the cursor sampling at the refresh rate of the display (0: the main display) for the recorded
 * area (bottom-left-origin points). 0; -1 sampling already runs; -2 not recording; -3 the display or
 * the pointer cannot be followed; -4 no sampling callback; -5 the sampling thread cannot start. */
int ir_start_polling(uint32_t display_id, double x, double y, double width, double height);
void ir_stop_polling(void);
bool ir_is_polling(void);
/* Host-clock nanoseconds taken when the sampling started. */
int64_t ir_get_start_time_ns(void);

/* Null texts give "left" and "mouseDown". */
void ir_record_mouse_click(const char* button, const char* type, double x, double y, double process_time_ms,
                           int64_t unix_time_ms);
/* Null texts give "" and "keyDown". */
void ir_record_keystroke_v2(const char* character, const char* type, bool is_a_repeat, double process_time_ms,
                            int64_t unix_time_ms, bool command, bool control, bool option, bool shift);

/* Writes "cursors.json" (the shipped cursor catalogue) into the directory. */
void ir_save_cursor_metadata(const char* dir);

#ifdef __cplusplus
}
#endif
