#include "native-media/export/animation.hpp"

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "platform/system/log.hpp"

namespace quorvan::native_media::export_ {

namespace {

// Looked up on every use, so a test that captures the logger sees every line.
std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("native_media.animation"); }

constexpr VexSpringParams kCursorDefaults{470, 70, 3};
constexpr VexSpringParams kZoomCenterDefaults{200, 40, 2.25f};
constexpr VexSpringParams kPressDefaults{700, 30, 1};
constexpr VexSpringParams kZoomLevelDefaults{55, 23, 3};
constexpr float kMaxStep = 0.1f;
constexpr float kSubStep = 1.0f / 60.0f;
constexpr float kPressedScale = 0.85f;

VexSpring2D make_spring_2d(float x, float y, VexSpringParams p) {
  return {x, y, 0, 0, p.stiffness, p.damping, p.mass};
}
VexSpring1D make_spring_1d(float value, VexSpringParams p) { return {value, 0, p.stiffness, p.damping, p.mass}; }

void jump(VexSpring2D& s, float x, float y) {
  s.x = x;
  s.y = y;
  s.vx = 0;
  s.vy = 0;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

// A spring without mass would divide by zero and send the picture to NaN: it reaches its target at once.
void vex_spring_step(VexSpring1D& s, float target, float dt) {
  if (!(dt > 0)) return;
  if (!(s.mass > 0)) {
    s.value = target;
    s.velocity = 0;
    return;
  }
  float remaining = std::min(dt, kMaxStep);
  while (remaining > 0) {
    const float h = std::min(kSubStep, remaining);
    const float a = (-s.damping * s.velocity - s.stiffness * (s.value - target)) / s.mass;
    s.velocity += a * h;
    s.value += s.velocity * h;
    remaining -= h;
  }
}

void vex_spring_step(VexSpring2D& s, float tx, float ty, float dt) {
  if (!(dt > 0)) return;
  if (!(s.mass > 0)) {
    jump(s, tx, ty);
    return;
  }
  float remaining = std::min(dt, kMaxStep);
  while (remaining > 0) {
    const float h = std::min(kSubStep, remaining);
    const float ax = (-s.damping * s.vx - s.stiffness * (s.x - tx)) / s.mass;
    const float ay = (-s.damping * s.vy - s.stiffness * (s.y - ty)) / s.mass;
    s.vx += ax * h;
    s.vy += ay * h;
    s.x += s.vx * h;
    s.y += s.vy * h;
    remaining -= h;
  }
}

VexAnimation::VexAnimation(std::span<const VexCursorData> cursor_data, std::span<const VexZoomKeyframe> zoom_keyframes,
                           std::span<const VexInputEvent> input_events)
    : cursor_data_(cursor_data), zoom_keyframes_(zoom_keyframes), input_events_(input_events) {}

void VexAnimation::set_click_effect_duration_ms(double ms) {
  click_duration_ms_ = ms > 0 ? ms : kVexDefaultClickDurationMs;
}

void VexAnimation::vex_anim_init() {
  cursor_spring_ = make_spring_2d(0.5f, 0.5f, kCursorDefaults);
  zoom_center_spring_ = make_spring_2d(0.5f, 0.5f, kZoomCenterDefaults);
  press_spring_ = make_spring_1d(1.0f, kPressDefaults);
  zoom_level_spring_ = make_spring_1d(1.0f, kZoomLevelDefaults);
  cursor_smoothing_ = true;
  zoom_smoothing_ = true;
  snap_ = false;
  previous_frame_time_ = 0;
  target_x_ = target_y_ = 0.5f;
  pressed_ = false;
  fixed_center_ = false;
  opacity_ = 1;
  last_movement_time_ = 0;
  last_moved_x_ = last_moved_y_ = 0.5f;
  log()->info("[VexAnimation] Spring physics initialized (cursor: s={} d={} m={}, zoom_level: s={} d={} m={})",
             kCursorDefaults.stiffness, kCursorDefaults.damping, kCursorDefaults.mass, kZoomLevelDefaults.stiffness,
             kZoomLevelDefaults.damping, kZoomLevelDefaults.mass);
}

void VexAnimation::vex_anim_set_spring_config(bool cursor_enabled, bool zoom_enabled, VexSpringParams cursor,
                                              VexSpringParams zoom) {
  cursor_smoothing_ = cursor_enabled;
  zoom_smoothing_ = zoom_enabled;
  if (cursor_spring_) {
    cursor_spring_->stiffness = cursor.stiffness;
    cursor_spring_->damping = cursor.damping;
    cursor_spring_->mass = cursor.mass;
  }
  if (zoom_center_spring_) {
    zoom_center_spring_->stiffness = zoom.stiffness;
    zoom_center_spring_->damping = zoom.damping;
    zoom_center_spring_->mass = zoom.mass;
  }
  if (zoom_level_spring_) {
    zoom_level_spring_->stiffness = kZoomLevelDefaults.stiffness;
    zoom_level_spring_->damping = kZoomLevelDefaults.damping;
    zoom_level_spring_->mass = kZoomLevelDefaults.mass;
  }
  log()->info("[VexAnimation] Spring config: cursor_enabled={} zoom_enabled={} cursor(s={} d={} m={}) zoom(s={} d={} m={})",
             int(cursor_enabled), int(zoom_enabled), cursor.stiffness, cursor.damping, cursor.mass, zoom.stiffness,
             zoom.damping, zoom.mass);
}

void VexAnimation::vex_anim_cleanup() {
  cursor_spring_.reset();
  zoom_center_spring_.reset();
  press_spring_.reset();
  zoom_level_spring_.reset();
}

void VexAnimation::vex_anim_begin_segment() {
  previous_frame_time_ = 0;
  snap_ = true;
}

float VexAnimation::vex_update_frame_timing(double frame_time_s, double default_step_s) {
  const double step = previous_frame_time_ > 0 ? frame_time_s - previous_frame_time_ : default_step_s;
  previous_frame_time_ = frame_time_s;
  return static_cast<float>(step);
}

void VexAnimation::vex_set_force_no_cursor_spring(bool force) { force_raw_cursor_ = force; }

bool VexAnimation::cursor_position_at(double t, float& x, float& y, std::string_view& kind) const {
  const std::size_t n = cursor_data_.size();
  if (n == 0) return false;
  const std::size_t last = n - 1;
  // The bracketing pair (i, i + 1); one sample is its own pair.
  std::size_t i = n >= 2 ? n - 2 : 0;
  for (std::size_t j = 0; j < last; ++j) {
    if (cursor_data_[j].timestamp <= t && t <= cursor_data_[j + 1].timestamp) {
      i = j;
      break;
    }
    if (cursor_data_[j].timestamp > t) {
      i = j > 0 ? j - 1 : 0;
      break;
    }
  }
  const VexCursorData& p0 = cursor_data_[i > 0 ? i - 1 : 0];
  const VexCursorData& p1 = cursor_data_[i];
  const VexCursorData& p2 = cursor_data_[std::min(i + 1, last)];
  const VexCursorData& p3 = cursor_data_[std::min(i + 2, last)];
  const double t1 = p1.timestamp;
  const double t2 = p2.timestamp;
  if (t1 >= t) {
    x = p1.x;
    y = p1.y;
  } else if (t >= t2) {
    x = p2.x;
    y = p2.y;
  } else {
    const float u = static_cast<float>(t - t1) / static_cast<float>(t2 - t1);
    const float u2 = u * u;
    const float u3 = u2 * u;
    auto curve = [&](float a, float b, float c, float d) {
      return clamp01(0.5f * (2 * b + (c - a) * u + (2 * a - 5 * b + 4 * c - d) * u2 + (-a + 3 * b - 3 * c + d) * u3));
    };
    x = curve(p0.x, p1.x, p2.x, p3.x);
    y = curve(p0.y, p1.y, p2.y, p3.y);
  }
  kind = p1.cursorType.empty() ? std::string_view("arrow") : std::string_view(p1.cursorType);
  return true;
}

VexCursorState& VexAnimation::vex_get_cursor_at_time(VexCursorState& out, bool with_clicks, double t, float size) {
  out = VexCursorState{};
  out.size = size;
  float x = 0.5f, y = 0.5f;
  std::string_view kind = "arrow";
  if (!cursor_position_at(t, x, y, kind)) {
    out.opacity = 0;  // no samples: no cursor
    return out;
  }
  out.x = x;
  out.y = y;
  out.cursorType = kind;

  if (with_clicks) {
    const double duration = click_duration_ms_ > 0 ? click_duration_ms_ : kVexDefaultClickDurationMs;
    for (const VexInputEvent& e : input_events_) {
      if (e.type != "mouseDown") continue;
      const double age = t - e.timestamp;
      if (age >= 0 && age < duration) {
        out.clicking = true;
        out.clickProgress = static_cast<float>(age / duration);
        if (!click_log_shown_) {
          click_log_shown_ = true;
          log()->info("[VexAnimation] Found click at timestamp {:.1f}ms, age={:.1f}ms, progress={:.2f}, duration={:.0f}ms",
                     e.timestamp, age, out.clickProgress, duration);
        }
        break;
      }
    }
  }

  bool pressed = false;
  for (const VexInputEvent& e : input_events_) {
    if (e.timestamp > t) break;
    if (e.type == "mouseDown") pressed = true;
    else if (e.type == "mouseUp") pressed = false;
  }
  pressed_ = pressed;
  return out;
}

void VexAnimation::vex_apply_cursor_spring(VexCursorState* r, float dt) {
  if (r == nullptr) return;
  if (snap_ && cursor_spring_) {
    jump(*cursor_spring_, r->x, r->y);
    target_x_ = r->x;
    target_y_ = r->y;
    r->motion = 0;
    return;
  }
  if (cursor_smoothing_ && cursor_spring_ && !force_raw_cursor_) {
    const float dx = r->x - target_x_;
    const float dy = r->y - target_y_;
    if (dx * dx + dy * dy > 0.000009f) {
      target_x_ = r->x;
      target_y_ = r->y;
    }
    vex_spring_step(*cursor_spring_, target_x_, target_y_, dt);
    r->x = cursor_spring_->x;
    r->y = cursor_spring_->y;
    r->motion = std::clamp(cursor_spring_->vx * 0.5f * 50.0f, -20.0f, 20.0f);
    return;
  }
  if (cursor_spring_) jump(*cursor_spring_, r->x, r->y);
  target_x_ = r->x;
  target_y_ = r->y;
  r->motion = 0;
}

float VexAnimation::vex_apply_click_spring(float dt) {
  if (!press_spring_) return 1.0f;
  const float target = pressed_ ? kPressedScale : 1.0f;
  if (snap_) {
    press_spring_->value = target;
    press_spring_->velocity = 0;
    return target;
  }
  vex_spring_step(*press_spring_, target, dt);
  return press_spring_->value;
}

float VexAnimation::vex_get_cursor_opacity(double t, float x, float y) {
  // A take without cursor samples has no cursor to show (a desktop that did not report it).
  if (cursor_data_.empty()) return 0.0f;
  if (std::fabs(x - last_moved_x_) > 0.005f || std::fabs(y - last_moved_y_) > 0.005f) {
    last_movement_time_ = t;
    last_moved_x_ = x;
    last_moved_y_ = y;
  }
  bool typing = false;
  for (const VexInputEvent& e : input_events_) {
    if (e.timestamp > t) break;
    if (e.timestamp >= t - 100 && (e.type == "keypress" || e.type == "keyDown")) {
      typing = true;
      break;
    }
  }
  const float target = (typing || t - last_movement_time_ > 500) ? 0.0f : 1.0f;
  if (opacity_ < target) opacity_ = std::min(opacity_ + 0.08f, 1.0f);
  else if (opacity_ > target) opacity_ = std::max(opacity_ - 0.08f, 0.3f);
  return opacity_;
}

VexZoomState VexAnimation::vex_get_zoom_at_time(double time_s, double time_ms) {
  fixed_center_ = false;
  for (const VexZoomKeyframe& k : zoom_keyframes_) {
    if (!(k.timestamp <= time_s && time_s <= k.timestamp + k.duration)) continue;
    if (k.centerX >= 0 && k.centerY >= 0) {
      fixed_center_ = true;
      return {k.zoomLevel, k.centerX, k.centerY};
    }
    float x = 0.5f, y = 0.5f;
    std::string_view kind;
    cursor_position_at(time_ms, x, y, kind);
    return {k.zoomLevel, x, y};
  }
  return {1.0f, 0.5f, 0.5f};
}

float VexAnimation::vex_apply_zoom_level_spring(float target, float dt) {
  if (!zoom_level_spring_) return target;
  if (!zoom_smoothing_ || snap_) {
    zoom_level_spring_->value = target;
    zoom_level_spring_->velocity = 0;
    return target;
  }
  vex_spring_step(*zoom_level_spring_, target, dt);
  return zoom_level_spring_->value;
}

void VexAnimation::vex_apply_zoom_center_spring(VexZoomState* z, float cx, float cy, float dt) {
  if (z == nullptr) return;
  const float level = z->level;
  const float half = 0.5f / std::max(level, 1.0f);
  auto clamp_centre = [half](float v) { return std::clamp(v, half, 1.0f - half); };
  float tx, ty;
  if (level <= 1.01f) {
    tx = ty = 0.5f;
  } else if (fixed_center_) {
    tx = clamp_centre(z->centerX);
    ty = clamp_centre(z->centerY);
  } else if (snap_ || !zoom_smoothing_ || !zoom_center_spring_) {
    tx = clamp_centre(cx);
    ty = clamp_centre(cy);
  } else {
    const float m = 0.7f * half;
    auto dead_zone = [m](float c, float s) {
      if (c < s - m) return c + m;
      if (c > s + m) return c - m;
      return s;
    };
    tx = clamp_centre(dead_zone(cx, zoom_center_spring_->x));
    ty = clamp_centre(dead_zone(cy, zoom_center_spring_->y));
  }
  if (snap_) {
    if (zoom_center_spring_) jump(*zoom_center_spring_, tx, ty);
    z->centerX = tx;
    z->centerY = ty;
    snap_ = false;
    return;
  }
  if (!zoom_smoothing_ || !zoom_center_spring_) {
    if (zoom_center_spring_) jump(*zoom_center_spring_, tx, ty);
    z->centerX = tx;
    z->centerY = ty;
    return;
  }
  vex_spring_step(*zoom_center_spring_, tx, ty, dt);
  z->centerX = zoom_center_spring_->x;
  z->centerY = zoom_center_spring_->y;
}

void VexAnimation::vex_get_cursor_velocity(float* vx, float* vy) const {
  if (vx == nullptr || vy == nullptr || !cursor_smoothing_ || !cursor_spring_) {
    if (vx) *vx = 0;
    if (vy) *vy = 0;
    return;
  }
  *vx = cursor_spring_->vx;
  *vy = cursor_spring_->vy;
}

void VexAnimation::vex_get_zoom_velocity(float* center_vx, float* center_vy, float* level_velocity) const {
  const bool centre = zoom_smoothing_ && zoom_center_spring_;
  const bool level = zoom_smoothing_ && zoom_level_spring_;
  if (center_vx) *center_vx = centre ? zoom_center_spring_->vx : 0;
  if (center_vy) *center_vy = centre ? zoom_center_spring_->vy : 0;
  if (level_velocity) *level_velocity = level ? zoom_level_spring_->velocity : 0;
}

}  // namespace quorvan::native_media::export_
