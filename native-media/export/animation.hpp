#pragma once
// The export's animation springs: where the cursor is at a frame (Catmull-Rom through the recorded
// samples), its kind, click and press state and opacity, the zoom level and centre from the keyframe
// in force, and four damped springs that smooth cursor position, press scale, zoom level and zoom
// centre from frame to frame. One VexAnimation belongs to one export and is used from one thread.
//
// Per frame the pipeline calls, in this order: vex_update_frame_timing, vex_set_force_no_cursor_spring,
// vex_get_cursor_at_time, vex_apply_cursor_spring, vex_apply_click_spring, vex_get_cursor_opacity,
// vex_get_zoom_at_time, vex_apply_zoom_level_spring, vex_apply_zoom_center_spring (last: it clears the
// snap of a segment's first frame), then the velocity getters for the motion blur.
#include <optional>
#include <span>
#include <string_view>

#include "native-media/export/inputs.hpp"

namespace quorvan::native_media::export_ {

struct VexSpringParams {
  float stiffness = 0;
  float damping = 0;
  float mass = 1;
};

struct VexSpring2D {
  float x = 0, y = 0;
  float vx = 0, vy = 0;
  float stiffness = 0, damping = 0, mass = 1;
};

struct VexSpring1D {
  float value = 0;
  float velocity = 0;
  float stiffness = 0, damping = 0, mass = 1;
};

// One semi-implicit Euler step toward the target: a step not greater than 0 changes nothing, a gap
// longer than 0.1 s is animated as 0.1 s, in sub-steps of at most 1/60 s.
void vex_spring_step(VexSpring1D& spring, float target, float dt);
void vex_spring_step(VexSpring2D& spring, float target_x, float target_y, float dt);

// The cursor of one frame, handed to the renderer.
struct VexCursorState {
  float x = 0.5f, y = 0.5f;   // fractions of the recorded area, smoothed by the cursor spring
  float size = 1;             // multiple of 80 source pixels
  float clickScale = 1;       // press scale
  bool clicking = false;      // a click effect is running
  float clickProgress = 0;    // 0..1 through the click effect
  std::string_view cursorType = "arrow";  // points into the parsed samples (or a literal); valid while they live
  float opacity = 1;
  float motion = 0;           // tilt in degrees for the motion blur, -20..20
};

struct VexZoomState {
  float level = 1;
  float centerX = 0.5f;
  float centerY = 0.5f;
};

inline constexpr double kVexDefaultClickDurationMs = 300;

class VexAnimation {
 public:
  // The lists are borrowed: they must outlive this object and stay unchanged while it is used.
  VexAnimation(std::span<const VexCursorData> cursor_data, std::span<const VexZoomKeyframe> zoom_keyframes,
               std::span<const VexInputEvent> input_events);
  explicit VexAnimation(const VexParsedInputs& inputs)
      : VexAnimation(inputs.cursor_data, inputs.zoom_keyframes, inputs.input_events) {}

  // The click effect's length; a value not greater than 0 means 300 ms. Kept across vex_anim_init.
  void set_click_effect_duration_ms(double ms);
  double click_effect_duration_ms() const { return click_duration_ms_; }

  // Creates the four springs with their default constants and resets the animation state.
  void vex_anim_init();
  void vex_anim_set_spring_config(bool cursor_enabled, bool zoom_enabled, VexSpringParams cursor,
                                  VexSpringParams zoom);
  // Frees the springs: afterwards the cursor and zoom calls pass their targets through.
  void vex_anim_cleanup();
  void vex_anim_begin_segment();
  float vex_update_frame_timing(double frame_time_s, double default_step_s);
  void vex_set_force_no_cursor_spring(bool force);

  VexCursorState& vex_get_cursor_at_time(VexCursorState& out, bool with_clicks, double time_ms, float size);
  void vex_apply_cursor_spring(VexCursorState* state, float dt);
  float vex_apply_click_spring(float dt);
  float vex_get_cursor_opacity(double time_ms, float x, float y);
  VexZoomState vex_get_zoom_at_time(double time_s, double time_ms);
  float vex_apply_zoom_level_spring(float target_level, float dt);
  void vex_apply_zoom_center_spring(VexZoomState* zoom, float cursor_x, float cursor_y, float dt);

  void vex_get_cursor_velocity(float* vx, float* vy) const;
  void vex_get_zoom_velocity(float* center_vx, float* center_vy, float* level_velocity) const;

  // Read-only views for diagnostics and tests.
  const std::optional<VexSpring2D>& cursor_spring() const { return cursor_spring_; }
  const std::optional<VexSpring2D>& zoom_center_spring() const { return zoom_center_spring_; }
  const std::optional<VexSpring1D>& press_spring() const { return press_spring_; }
  const std::optional<VexSpring1D>& zoom_level_spring() const { return zoom_level_spring_; }
  bool pressed() const { return pressed_; }
  bool snap() const { return snap_; }

 private:
  // Position and kind at a time without the click state; false when there are no samples.
  bool cursor_position_at(double time_ms, float& x, float& y, std::string_view& kind) const;

  std::span<const VexCursorData> cursor_data_;
  std::span<const VexZoomKeyframe> zoom_keyframes_;
  std::span<const VexInputEvent> input_events_;

  std::optional<VexSpring2D> cursor_spring_;
  std::optional<VexSpring2D> zoom_center_spring_;
  std::optional<VexSpring1D> press_spring_;
  std::optional<VexSpring1D> zoom_level_spring_;

  bool cursor_smoothing_ = true;
  bool zoom_smoothing_ = true;
  bool force_raw_cursor_ = false;
  bool snap_ = false;
  double previous_frame_time_ = 0;
  float target_x_ = 0.5f, target_y_ = 0.5f;
  bool pressed_ = false;
  bool fixed_center_ = false;
  float opacity_ = 1;
  double last_movement_time_ = 0;
  float last_moved_x_ = 0.5f, last_moved_y_ = 0.5f;
  double click_duration_ms_ = kVexDefaultClickDurationMs;
  bool click_log_shown_ = false;
};

}  // namespace quorvan::native_media::export_
