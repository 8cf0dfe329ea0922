#include "commands/export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "commands/process_util.hpp"
#include "commands/project.hpp"
#include "commands/settings.hpp"
#include "commands/shared.hpp"
#include "base/json/value.hpp"
#include "native-media/export/exporter.hpp"
#include "native-media/export/finishing.hpp"
#include "platform/system/log.hpp"
#include "platform/system/utf8.hpp"
#include "types/enum_text.hpp"

namespace quorvan::commands::export_ {

namespace fs = std::filesystem;
namespace vex = native_media::export_;

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::commands::export"); }
std::shared_ptr<spdlog::logger> native_log() {
  return platform::system::module_logger("quorvan::native::export");
}

std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", json::quote(*v)) : "None";
}

std::uint32_t round_u32(double v) {
  double r = std::round(v);  // halves away from zero
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

template <class E>
std::string text_of_enum(E e) {
  return std::string(models::enum_text(e));
}

// ---- the progress slot
std::mutex g_slot_mutex;
std::function<void(std::string_view, double)> g_slot;

void install_progress(std::function<void(std::string_view, double)> callback) {
  std::lock_guard lock(g_slot_mutex);
  g_slot = std::move(callback);
}

}  // namespace

void report_export_progress(std::string_view phase, double fraction) {
  std::lock_guard lock(g_slot_mutex);
  if (g_slot) g_slot(phase, fraction);
}

bool export_progress_slot_filled() {
  std::lock_guard lock(g_slot_mutex);
  return static_cast<bool>(g_slot);
}

// ---------------------------------------------------------------- the preflight

Result<void> check_request(std::string_view output_path, const std::optional<ProjectExportOptions>& options) {
  if (output_path.empty()) return fail("No output path given: the export needs a file to write");
  if (!options) return ok();
  if (options->fps && (*options->fps < kLeastFps || *options->fps > kMostFps)) {
    return fail(fmt::format("The frame rate {} is outside what the export can make: {} to {} frames a second",
                            *options->fps, kLeastFps, kMostFps));
  }
  if (options->bitrate && (*options->bitrate < kLeastBitrate || *options->bitrate > kMostBitrate)) {
    return fail(fmt::format("The bit rate {} bit/s is outside what the export can make: {} to {} bit/s",
                            *options->bitrate, kLeastBitrate, kMostBitrate));
  }
  return ok();
}

Result<void> check_render_size(Size size) {
  const auto side_ok = [](std::uint32_t v) { return v >= kLeastSide && v <= kMostSide; };
  if (side_ok(size.width) && side_ok(size.height) &&
      static_cast<std::uint64_t>(size.width) * size.height <= kMostPixels) {
    return ok();
  }
  return fail(
      fmt::format("The output size {} × {} is outside what the export can make: {} to {} pixels a side and "
                  "at most 8192 × 4320 pixels",
                  size.width, size.height, kLeastSide, kMostSide));
}

// ---------------------------------------------------------------- options, size, offsets

EffectiveOptions effective_options(const std::optional<ProjectExportOptions>& options) {
  EffectiveOptions e;
  if (!options) {
    e.resolution = "1080p";
    return e;
  }
  e.resolution = options->resolution;
  if (options->fps) e.fps = std::max<std::int32_t>(1, static_cast<std::int32_t>(*options->fps));
  if (options->bitrate) e.bitrate = static_cast<std::int64_t>(*options->bitrate);
  return e;
}

Size base_size(const std::optional<std::string>& resolution, std::uint32_t original_width,
               std::uint32_t original_height) {
  if (resolution) {
    if (*resolution == "4k") return {3840, 2160};
    if (*resolution == "1080p") return {1920, 1080};
    if (*resolution == "720p") return {1280, 720};
    if (*resolution == "480p") return {854, 480};
  }
  return {original_width, original_height};
}

Size output_size(Size base, std::optional<Size> device_frame, models::AspectRatio aspect) {
  using models::AspectRatio;
  const double m = std::min(base.width, base.height);
  Size out;
  if (device_frame) {
    double fh = device_frame->height == 0 ? 1.0 : device_frame->height;
    double r = device_frame->width / fh;
    if (r >= 1) out = {round_u32(m * r), round_u32(m)};
    else out = {round_u32(m), round_u32(m / r)};
  } else {
    switch (aspect) {
      case AspectRatio::Auto: return base;
      case AspectRatio::R16x9: out = {round_u32(m * 16.0 / 9.0), round_u32(m)}; break;
      case AspectRatio::R1x1: out = {round_u32(m), round_u32(m)}; break;
      case AspectRatio::R4x3: out = {round_u32(m * 4.0 / 3.0), round_u32(m)}; break;
      case AspectRatio::R9x16: out = {round_u32(m), round_u32(m / 0.5625)}; break;
      case AspectRatio::R3x4: out = {round_u32(m), round_u32(m / 0.75)}; break;
      case AspectRatio::R4x5: out = {round_u32(m), round_u32(m / 0.8)}; break;
    }
  }
  out.width = std::max<std::uint32_t>(out.width & ~1u, 2);
  out.height = std::max<std::uint32_t>(out.height & ~1u, 2);
  return out;
}

RenderTarget render_target(std::string_view output_path, Size out, std::int32_t fps) {
  if (!vex::vex_is_gif_path(output_path)) return {out, fps};
  const vex::GifSize gif = vex::gif_frame_size(static_cast<int>(out.width), static_cast<int>(out.height));
  return {{static_cast<std::uint32_t>(gif.width), static_cast<std::uint32_t>(gif.height)}, vex::gif_frame_rate(fps)};
}

TrackOffsets track_offsets(const models::TrackTimestamps& first) {
  std::int64_t earliest = 0;
  for (std::int64_t t : {first.screen, first.webcam, first.mic, first.cursor}) {
    if (t > 0 && (earliest == 0 || t < earliest)) earliest = t;
  }
  auto sec = [&](std::int64_t t) { return t > 0 ? static_cast<double>(t - earliest) / 1e9 : 0.0; };
  TrackOffsets o;
  o.screen = sec(first.screen);
  o.webcam = sec(first.webcam);
  o.audio = sec(first.mic);
  o.cursor_ms = first.cursor > 0 ? static_cast<double>(first.cursor - earliest) / 1e6 : 0.0;
  o.cursor_relative_ms = o.cursor_ms - o.screen * 1000.0;
  return o;
}

// ---------------------------------------------------------------- zoom keyframes

std::vector<models::ZoomKeyframe> resolve_zoom_keyframes(bool zoom_enabled, std::vector<models::ZoomKeyframe> keyframes,
                                                         std::span<const models::InputEvent> events, std::uint32_t fps,
                                                         double duration, double width, double height,
                                                         std::string_view context) {
  using models::InputEventType;
  if (!zoom_enabled) return {};
  if (!keyframes.empty()) return keyframes;
  if (events.empty() || !(duration > 0)) return {};
  const double d_ms = std::floor(duration * 1000.0);
  if (!(d_ms >= 801)) return {};
  const auto D = static_cast<std::int64_t>(std::min(d_ms, 9.0e18));
  const std::int64_t limit = D - 800;

  std::vector<const models::InputEvent*> candidates;
  for (const auto& e : events) {
    if ((e.type == InputEventType::MouseDown || e.type == InputEventType::MouseUp) &&
        e.timestamp < static_cast<std::uint64_t>(limit)) {
      candidates.push_back(&e);
    }
  }
  if (candidates.empty()) return {};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const models::InputEvent* a, const models::InputEvent* b) { return a->timestamp < b->timestamp; });

  const double W = width > 0 && std::isfinite(width) ? width : 1920.0;
  const double H = height > 0 && std::isfinite(height) ? height : 1080.0;
  double largest = 0;
  for (const auto* e : candidates) largest = std::max({largest, std::fabs(e->x), std::fabs(e->y)});
  const bool fractions = largest <= 1.5;
  auto px = [&](const models::InputEvent* e) { return fractions ? e->x * W : e->x; };
  auto py = [&](const models::InputEvent* e) { return fractions ? e->y * H : e->y; };

  std::vector<const models::InputEvent*> kept;
  if (candidates.size() > 2) {
    bool skip_up = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto* c = candidates[i];
      if (skip_up && c->type == InputEventType::MouseUp) {
        skip_up = false;
        continue;
      }
      if (i == 0 || i + 1 == candidates.size()) {
        kept.push_back(c);
        continue;
      }
      const auto* prev = candidates[i - 1];
      const auto* next = candidates[i + 1];
      double d_prev = std::fabs(px(c) - px(prev)) + std::fabs(py(c) - py(prev));
      double d_next = std::fabs(px(c) - px(next)) + std::fabs(py(c) - py(next));
      // A distance that is not a number counts as near.
      bool near = !(d_prev > 500) || !(d_next > 500);
      if (near || c->type == InputEventType::MouseUp) {
        kept.push_back(c);
      } else {
        skip_up = true;
      }
    }
  } else {
    kept = candidates;
  }

  struct Window {
    std::int64_t start, end;
  };
  std::vector<Window> windows;
  windows.reserve(kept.size());
  for (const auto* e : kept) {
    auto t = static_cast<std::int64_t>(e->timestamp);
    windows.push_back({t < 300 ? 0 : t - 300, std::min(t + 2500, limit)});
  }
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  const double rate = fps == 0 ? 60.0 : static_cast<double>(fps);
  const auto gap = static_cast<std::int64_t>(std::round(1000.0 / rate * 2.5));

  std::vector<Window> groups;
  for (const Window& w : windows) {
    if (!groups.empty() && w.start <= groups.back().end + gap) {
      groups.back().end = std::max(groups.back().end, w.end);
    } else {
      groups.push_back(w);
    }
  }
  std::vector<models::ZoomKeyframe> out;
  out.reserve(groups.size());
  for (const Window& g : groups) {
    models::ZoomKeyframe k;
    k.id = shared::random_uuid_v4();
    k.timestamp = static_cast<double>(g.start) / 1000.0;
    k.duration = std::max(static_cast<double>(g.end - g.start) / 1000.0, 0.1);
    k.zoom_level = 2;
    out.push_back(std::move(k));
  }
  if (!out.empty()) log()->info("[Export] Auto-generated {} click-group zoom keyframes for {}", out.size(), context);
  return out;
}

// ---------------------------------------------------------------- the exporter's inputs

// The cursor samples as their field table writes them.
std::string cursor_samples_to_json(std::span<const models::CursorSample> samples) {
  json::Array a;
  a.reserve(samples.size());
  for (const auto& s : samples) a.push_back(json::to_value(s));
  return json::write_compact(json::Value(std::move(a)));
}

std::string zoom_keyframes_to_json(std::span<const models::ZoomKeyframe> keyframes) {
  json::Array a;
  for (const auto& k : keyframes) {
    json::Object o;
    o["timestamp"] = k.timestamp;
    o["duration"] = k.duration;
    o["zoomLevel"] = k.zoom_level;
    bool centred = k.center_x && k.center_y;
    o["centerX"] = centred ? *k.center_x : -1.0;
    o["centerY"] = centred ? *k.center_y : -1.0;
    a.emplace_back(std::move(o));
  }
  return json::write_compact(json::Value(std::move(a)));
}

std::string segments_to_json(std::span<const models::Segment> segments) {
  json::Array a;
  for (const auto& s : segments) {
    json::Object o;
    o["start"] = s.start;
    o["end"] = s.end;
    o["timeScale"] = s.time_scale;
    o["hideCursor"] = s.hide_cursor;
    o["disableSmoothMouseMovement"] = s.disable_smooth_mouse_movement;
    o["volume"] = s.volume;
    o["fadeInSec"] = s.fade_in_sec;
    o["fadeOutSec"] = s.fade_out_sec;
    a.emplace_back(std::move(o));
  }
  return json::write_compact(json::Value(std::move(a)));
}

// The events as their field table writes them, but for the character: the exporter reads it as `key`,
// an empty text when the event has none.
std::string input_events_to_json(std::span<const models::InputEvent> events) {
  json::Array a;
  a.reserve(events.size());
  for (const auto& e : events) {
    json::Value v = json::to_value(e);
    json::Object& o = v.as_object();
    o.erase("character");
    o["key"] = e.character.value_or("");
    a.push_back(std::move(v));
  }
  return json::write_compact(json::Value(std::move(a)));
}

std::string masks_to_json(std::span<const models::Mask> masks) {
  json::Array a;
  for (const auto& m : masks) {
    if (m.is_disabled) continue;
    json::Object o;
    o["type"] = text_of_enum(m.type);
    o["x"] = m.bounds.x;
    o["y"] = m.bounds.y;
    o["width"] = m.bounds.width;
    o["height"] = m.bounds.height;
    o["blur"] = m.blur;
    o["opacity"] = m.opacity;
    o["startTime"] = m.start_time;
    o["endTime"] = m.end_time;
    a.emplace_back(std::move(o));
  }
  return json::write_compact(json::Value(std::move(a)));
}

Rgb parse_hex_color(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '#') ++i;
  std::string_view rest = text.substr(i);
  if (rest.size() < 6) return {1, 1, 1};
  auto pair = [&](std::size_t at) -> float {
    std::string_view p = rest.substr(at, 2);
    std::string digits(p);
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    if (digits.empty()) return 1.0f;
    char* end = nullptr;
    long v = std::strtol(digits.c_str(), &end, 16);
    if (end != digits.c_str() + digits.size() || v < 0 || v > 255) return 1.0f;
    return static_cast<float>(v) / 255.0f;
  };
  return {pair(0), pair(2), pair(4)};
}

vex::VexExportConfig export_config(const NativeExportRequest& r) {
  vex::VexExportConfig c;
  c.screen_path = r.screen_path;
  if (r.webcam) c.webcam_path = r.webcam->path;
  c.audio_path = r.mic_path;
  c.cursor_dir = r.cursors_dir;
  c.cursor_metadata_json_path = r.cursors_json_path;
  c.output_path = r.output_path;
  c.output_width = r.output_width;
  c.output_height = r.output_height;
  c.fps = r.fps;
  c.bitrate = r.bitrate;
  c.cursor_json = cursor_samples_to_json(r.cursor_samples);
  c.zoom_json = zoom_keyframes_to_json(r.zoom_keyframes);
  c.segments_json = segments_to_json(r.segments);
  c.input_events_json = input_events_to_json(r.input_events);
  c.masks_json = masks_to_json(r.masks);
  const auto& style = r.video_style;
  c.background_type = text_of_enum(style.background_type);
  c.background_value = style.background_value;
  c.background_blur = static_cast<float>(style.background_blur);
  c.padding = static_cast<float>(style.padding / 100.0);
  c.corner_radius = static_cast<float>(style.border_radius);
  c.shadow_intensity = static_cast<float>(style.shadow_intensity);
  c.shadow_angle = static_cast<float>(style.shadow_angle);
  c.shadow_distance = static_cast<float>(style.shadow_distance);
  c.shadow_blur = static_cast<float>(style.shadow_blur);
  c.shadow_directional = style.shadow_is_directional;
  if (r.device_frame) {
    c.device_frame_image_path = r.device_frame->image;
    c.device_screen_mask_path = r.device_frame->screen_mask;
    c.device_screen_x = static_cast<float>(r.device_frame->x);
    c.device_screen_y = static_cast<float>(r.device_frame->y);
    c.device_screen_width = static_cast<float>(r.device_frame->width);
    c.device_screen_height = static_cast<float>(r.device_frame->height);
    c.device_screen_corner = static_cast<float>(r.device_frame->corner);
  }
  const auto& cs = r.cursor_settings;
  c.cursor_settings.enabled = cs.enabled;
  c.cursor_settings.size = static_cast<float>(cs.size);
  c.cursor_settings.smoothing = static_cast<float>(cs.smoothing);
  c.cursor_settings.show_clicks = cs.show_clicks;
  c.cursor_settings.spring_on = cs.use_spring.value_or(true);
  if (cs.spring) {
    c.cursor_settings.spring_stiffness = static_cast<float>(cs.spring->stiffness);
    c.cursor_settings.spring_damping = static_cast<float>(cs.spring->damping);
    c.cursor_settings.spring_mass = static_cast<float>(cs.spring->mass);
  }
  if (cs.click_effect) {
    c.cursor_settings.click_effect_type = static_cast<std::int32_t>(cs.click_effect->type);
    Rgb rgb = parse_hex_color(cs.click_effect->color);
    c.cursor_settings.click_r = rgb.r;
    c.cursor_settings.click_g = rgb.g;
    c.cursor_settings.click_b = rgb.b;
    c.cursor_settings.click_size = static_cast<float>(cs.click_effect->size);
    c.cursor_settings.click_duration_ms = static_cast<float>(cs.click_effect->duration);
  }
  c.zoom_settings.spring_on = r.zoom_spring.has_value();
  if (r.zoom_spring) {
    c.zoom_settings.spring_stiffness = static_cast<float>(r.zoom_spring->stiffness);
    c.zoom_settings.spring_damping = static_cast<float>(r.zoom_spring->damping);
    c.zoom_settings.spring_mass = static_cast<float>(r.zoom_spring->mass);
  }
  if (r.webcam) {
    const auto& w = r.webcam->settings;
    c.webcam_settings.enabled = w.enabled;
    c.webcam_settings.anchor = w.position.anchor;
    c.webcam_settings.margin_x = static_cast<float>(w.position.margin_x);
    c.webcam_settings.margin_y = static_cast<float>(w.position.margin_y);
    c.webcam_settings.size = static_cast<float>(w.size);
    c.webcam_settings.shape = text_of_enum(w.shape);
    c.webcam_settings.corner_radius = static_cast<float>(w.border_radius);
    c.webcam_settings.border_width = static_cast<float>(w.border.width);
    c.webcam_settings.border_color = w.border.color;
    c.webcam_settings.mirror = w.mirror;
    c.webcam_settings.scale_on_zoom = static_cast<float>(w.scale_on_zoom);
  }
  if (r.shortcut_overlay) {
    const auto& s = *r.shortcut_overlay;
    c.shortcut.enabled = s.enabled;
    c.shortcut.display_duration = static_cast<float>(s.display_duration);
    c.shortcut.position = static_cast<std::int32_t>(s.position);
    c.shortcut.opacity = static_cast<float>(s.opacity);
    c.shortcut.show_key_character = s.show_key_character;
  }
  if (r.motion_blur) {
    const auto& m = *r.motion_blur;
    c.motion_blur.enabled = m.enabled;
    c.motion_blur.cursor_on = m.cursor.enabled;
    c.motion_blur.cursor_intensity = static_cast<float>(m.cursor.intensity);
    c.motion_blur.screen_move_on = m.screen_move.enabled;
    c.motion_blur.screen_move_intensity = static_cast<float>(m.screen_move.intensity);
    c.motion_blur.screen_zoom_on = m.screen_zoom.enabled;
    c.motion_blur.screen_zoom_intensity = static_cast<float>(m.screen_zoom.intensity);
  }
  c.recording_scale = r.recording_scale;
  c.output_width_d = r.output_width;
  c.output_height_d = r.output_height;
  c.screen_offset = r.screen_offset;
  c.webcam_offset = r.webcam_offset;
  c.audio_offset = r.audio_offset;
  c.enhance_audio = r.enhance_audio;
  c.noise_model_path = r.noise_model_path;
  return c;
}

// ---------------------------------------------------------------- the native call

namespace {

// The text fields reach C libraries and other programs as NUL-terminated strings: one with a NUL
// inside would name another file or setting than the one given.
std::optional<std::string> nul_field(const vex::VexExportConfig& c) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  auto opt_nul = [&](const std::optional<std::string>& s) { return s && has_nul(*s); };
  if (has_nul(c.screen_path)) return "screen video path";
  if (opt_nul(c.webcam_path)) return "webcam video path";
  if (opt_nul(c.audio_path)) return "audio path";
  if (has_nul(c.cursor_dir)) return "cursor image directory";
  if (opt_nul(c.cursor_metadata_json_path)) return "cursor metadata path";
  if (has_nul(c.output_path)) return "output path";
  if (has_nul(c.background_value)) return "background";
  if (has_nul(c.device_frame_image_path) || has_nul(c.device_screen_mask_path)) return "device frame";
  if (has_nul(c.webcam_settings.anchor) || has_nul(c.webcam_settings.border_color)) return "webcam settings";
  if (opt_nul(c.noise_model_path)) return "noise model path";
  return std::nullopt;
}

vex::ChildRunner ffmpeg_runner() {
  return [](const std::vector<std::string>& args, std::uint64_t limit_secs) {
    vex::ChildRun out;
    auto run = process_util::run_first_candidate(process_util::FFMPEG_CANDIDATES, args, limit_secs);
    if (!run) {
      out.diagnostics = fmt::format("failed to execute {}: {}", run.error().program, run.error().error);
      return out;
    }
    out.started = true;
    out.success = run->output.success;
    const std::string& err = run->output.err;
    out.diagnostics = err.size() > 2000 ? err.substr(err.size() - 2000) : err;
    if (run->output.timed_out) out.diagnostics += " (timed out)";
    return out;
  };
}

// Empties the slot when the export ends, whatever the way out.
struct SlotClear {
  ~SlotClear() { install_progress({}); }
};

}  // namespace

Result<NativeExportSuccess> run_native_export(const NativeExportRequest& request, const core::AppHandle& app,
                                              const ExportHooks& hooks) {
  // A second export is refused before it touches the slot: the running export keeps its progress.
  auto permit = vex::ExportBusy::try_take(request.output_path);
  if (!permit) return fail("Export already in progress");

  std::shared_ptr<core::EventSink> events = app.events;
  install_progress([events](std::string_view phase, double fraction) {
    if (!events) return;
    core::emit(*events, kExportProgressEvent, ExportProgressPayload{fraction, std::string(phase)});
  });
  SlotClear clear_slot;
  report_export_progress("Initializing", 0.0);

  vex::VexExportConfig config = export_config(request);
  config.run_ffmpeg = ffmpeg_runner();
  config.create_renderer = hooks.create_renderer;
  if (!hooks.preset.empty()) config.preset = hooks.preset;
  if (auto field = nul_field(config)) return fail(fmt::format("Export failed: the {} contains a NUL character", *field));

  native_log()->info("[Export] Starting export: {} -> {}", config.screen_path, config.output_path);
  native_log()->info("[Export] === FFI CONFIG DEBUG ===");
  native_log()->info("[Export] webcam_path_c: {}", debug_text(config.webcam_path));
  native_log()->info("[Export] webcam_settings.enabled: {}, size: {}", config.webcam_settings.enabled,
                     config.webcam_settings.size);
  native_log()->info("[Export] {} cursor samples, {} zoom keyframes, {} segments, {} masks",
                     request.cursor_samples.size(), request.zoom_keyframes.size(), request.segments.size(),
                     request.masks.size());
  native_log()->info("[Export] Track sync offsets: screen={:.3f}s webcam={:.3f}s audio={:.3f}s", request.screen_offset,
                     request.webcam_offset, request.audio_offset);

  vex::VexExportResult result;
  auto progress = [](std::string_view message, float fraction) {
    std::string text = platform::system::lossy_utf8(message);
    native_log()->info("[Export] {:.1f}% - {}", static_cast<double>(fraction) * 100.0, text);
    report_export_progress(text, fraction);
  };
  const std::int32_t code = vex::vex_export(config, progress, result, std::move(*permit));
  if (code != 0 || !result.success) {
    if (!result.error.empty()) return fail(platform::system::lossy_utf8(result.error));
    return fail(fmt::format("Export failed with code {}", code));
  }
  report_export_progress("Complete", 1.0);
  native_log()->info("[Export] Complete: {} frames, {:.2f}s, {:.2f}ms/frame", result.total_frames,
                     result.duration_seconds, result.avg_frame_time_ms);
  return NativeExportSuccess{request.output_path, result.total_frames, result.avg_frame_time_ms,
                             result.duration_seconds};
}

// ---------------------------------------------------------------- the project's parts

namespace {

std::optional<std::string> path_text_of(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return platform::system::lossy_utf8(p->string());
}

void log_manifest(const models::ProjectManifest& manifest) {
  const auto& media = manifest.media;
  log()->info("[Export] === MANIFEST DEBUG ===");
  log()->info("[Export] screen_preview: {}", debug_text(media.screen_preview));
  log()->info("[Export] webcam_preview: {}", debug_text(media.webcam_preview));
  log()->info("[Export] mic_preview: {}", debug_text(media.mic_preview));
  log()->info("[Export] webcam_settings in manifest: {}",
              models::describe_webcam_settings(manifest.editing.webcam_settings));
}

// The device frame the style names, from the bundled frames; none (with a warning) when they cannot
// be read or hold no frame of that id.
std::optional<files::DeviceFrame> find_device_frame(const core::AppHandle& app, const std::string& wanted) {
  auto frames = files::load_device_frames(app);
  if (!frames) {
    log()->warn("[Export] Failed to load device frames: {}", frames.error());
    return std::nullopt;
  }
  auto it = std::find_if(frames->begin(), frames->end(), [&](const auto& f) { return f.id == wanted; });
  if (it == frames->end()) {
    log()->warn("[Export] Device frame '{}' not found", wanted);
    return std::nullopt;
  }
  return *it;
}

// The take's previews as files: the screen's is required, a missing webcam or microphone preview is
// left out with a warning.
struct PreviewFiles {
  fs::path screen;
  std::optional<fs::path> webcam;
  std::optional<fs::path> mic;
};

std::optional<fs::path> optional_preview(const fs::path& project, const std::optional<std::string>& relative,
                                         std::string_view what) {
  if (!relative) return std::nullopt;
  fs::path p = project / *relative;
  if (shared::stat_ok(p)) return p;
  log()->warn("[Export] {} preview not found at {}, skipping", what, p.string());
  return std::nullopt;
}

Result<PreviewFiles> find_previews(const fs::path& project, const models::MediaPaths& media) {
  if (!media.screen_preview) return fail("No screen preview path in manifest. Run remux first.");
  PreviewFiles files;
  files.screen = project / *media.screen_preview;
  if (!shared::stat_ok(files.screen)) {
    return fail(fmt::format(
        "Screen preview file not found at: {}. The file may have been deleted or the project was not properly saved.",
        files.screen.string()));
  }
  files.webcam = optional_preview(project, media.webcam_preview, "Webcam");
  files.mic = optional_preview(project, media.mic_preview, "Mic");
  log()->info("[Export] === RESOLVED PATHS ===");
  log()->info("[Export] screen_preview_path: {}", files.screen.string());
  log()->info("[Export] webcam_preview_path: {}", debug_text(path_text_of(files.webcam)));
  log()->info("[Export] mic_preview_path: {}", debug_text(path_text_of(files.mic)));
  return files;
}

// An image or wallpaper background as a full path, every link resolved; one whose file is gone, or
// that names a picture outside the program's places (background_picture), becomes the default colour.
models::VideoStyle resolve_background(const fs::path& project, models::VideoStyle style) {
  if (style.background_type != models::BackgroundType::Image &&
      style.background_type != models::BackgroundType::Wallpaper) {
    return style;
  }
  auto picture = project::background_picture(project, style);
  if (!picture) log()->warn("[Export] {}", picture.error());
  if (picture && *picture && shared::is_regular(**picture)) {
    style.background_value = platform::system::lossy_utf8((*picture)->string());
    log()->info("[Export] Resolved background path: {}", style.background_value);
  } else {
    log()->warn("[Export] Background file not found: {}, using default color",
                (project / style.background_value).string());
    style.background_type = models::BackgroundType::Color;
    style.background_value = "#1a1a2e";
  }
  return style;
}

// The zoom's spring: the default one when the take has no zoom settings, none when they turn it off.
std::optional<models::SpringConfig> zoom_spring(const std::optional<models::ZoomSettings>& settings) {
  const models::SpringConfig default_zoom_spring{200, 40, 2.25};
  if (!settings) return default_zoom_spring;
  if (settings->use_spring == false) return std::nullopt;
  return settings->spring.value_or(default_zoom_spring);
}

// The webcam overlay of a take whose webcam preview is there; a take without webcam settings gets the
// default overlay.
ExportWebcam export_webcam(const fs::path& preview, const std::optional<models::WebcamSettings>& settings) {
  ExportWebcam cam;
  cam.path = platform::system::lossy_utf8(preview.string());
  if (settings) {
    cam.settings = *settings;
  } else {
    cam.settings.enabled = true;
    cam.settings.position = {"bottom-right", 20, 20};
    cam.settings.size = 0.2;
    cam.settings.shape = models::WebcamShape::Circle;
    cam.settings.border_radius = 16;
    cam.settings.border = {0, "#ffffff"};
    cam.settings.scale_on_zoom = 0.7;
    cam.settings.mirror = true;
  }
  return cam;
}

void log_export_config(std::string_view project_path, const NativeExportRequest& req, Size out,
                       const TrackOffsets& offsets) {
  log()->info("[Export] === EXPORT CONFIG ===");
  log()->info("[Export] output: {} -> {}, {}x{}", project_path, req.output_path, out.width, out.height);
  log()->info("[Export] webcam config: {}",
              req.webcam
                  ? fmt::format("path={} {}", req.webcam->path, models::describe_webcam_settings(req.webcam->settings))
                  : std::string("None"));
  log()->info("[Export] sync offsets: screen={:.3f}s webcam={:.3f}s audio={:.3f}s", offsets.screen, offsets.webcam,
              offsets.audio);
}

// How long the written file plays, as ffprobe reads it (a GIF's frames last whole hundredths of a
// second); the exporter's own count when it cannot say.
double written_length(const NativeExportSuccess& done) {
  std::error_code ec;
  const fs::path file = fs::absolute(done.output_path, ec);  // never read as an option of ffprobe's
  if (ec) return done.duration_seconds;
  return process_util::probe_duration_sec(file).value_or(done.duration_seconds);
}

ExportResult export_result(Result<NativeExportSuccess> ran) {
  ExportResult result;
  if (ran) {
    result.success = true;
    result.output_path = ran->output_path;
    result.total_frames = ran->total_frames;
    result.duration_seconds = written_length(*ran);
    result.avg_frame_time_ms = ran->avg_frame_time_ms;
  } else {
    result.error = ran.error();
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------- the command

Result<ExportResult> export_project(const core::AppHandle& app, std::string project_path, std::string output_path,
                                    std::optional<ProjectExportOptions> options, const ExportHooks& hooks) {
  if (auto checked = check_request(output_path, options); !checked) return fail(std::move(checked.error()));
  const EffectiveOptions eff = effective_options(options);
  const fs::path project(project_path);
  auto loaded = project::load_manifest(project);
  if (!loaded) return fail(std::move(loaded.error()));
  const models::ProjectManifest& manifest = *loaded;
  const auto& rec = manifest.recording;
  const auto& media = manifest.media;
  const auto& edit = manifest.editing;
  log_manifest(manifest);

  const Size base = base_size(eff.resolution, rec.original_width, rec.original_height);
  std::optional<files::DeviceFrame> frame;
  if (edit.video_style.device_frame) frame = find_device_frame(app, *edit.video_style.device_frame);
  std::optional<Size> frame_size;
  if (frame) frame_size = Size{frame->frame_width, frame->frame_height};
  const Size out = output_size(base, frame_size, edit.video_style.aspect_ratio);
  const RenderTarget target = render_target(output_path, out, eff.fps);
  if (auto fits = check_render_size(target.size); !fits) return fail(std::move(fits.error()));

  auto previews = find_previews(project, media);
  if (!previews) return fail(std::move(previews.error()));

  const TrackOffsets offsets = track_offsets(rec.track_first_timestamps);
  log()->info("[Export] Sync offsets raw(screen={:.3f}s webcam={:.3f}s audio={:.3f}s cursor={:.2f}ms) "
              "cursor_rel_screen={:.2f}ms",
              offsets.screen, offsets.webcam, offsets.audio, offsets.cursor_ms, offsets.cursor_relative_ms);

  const files::RecordingBounds bounds{0, 0, static_cast<double>(rec.original_width),
                                      static_cast<double>(rec.original_height)};
  const fs::path cursor_dir = project / media.cursor_dir;
  std::vector<models::CursorSample> samples;
  if (auto s = files::load_cursor_data(cursor_dir, bounds, offsets.cursor_relative_ms)) samples = std::move(*s);
  std::vector<models::InputEvent> events;
  if (media.input_dir) {
    if (auto e = files::load_input_events(project / *media.input_dir, bounds, offsets.cursor_relative_ms)) {
      events = std::move(*e);
    }
  }
  const auto downs = std::count_if(events.begin(), events.end(),
                                   [](const auto& e) { return e.type == models::InputEventType::MouseDown; });
  log()->info("[Export] Loaded {} input events ({} mouseDown) from {}", events.size(), downs, debug_text(media.input_dir));

  auto cursors = files::get_cursors_dir(app);
  if (!cursors) {
    return fail(fmt::format(
        "Failed to find high-resolution cursor assets: {}. Export requires bundled cursor assets.", cursors.error()));
  }
  log()->info("[Export] Using HIGH-RES cursors from: {}", *cursors);

  models::VideoStyle style = resolve_background(project, edit.video_style);

  NativeExportRequest req;
  req.zoom_keyframes = resolve_zoom_keyframes(edit.zoom_enabled, edit.zoom_keyframes, events,
                                              rec.fps == 0 ? 1 : rec.fps, rec.duration_seconds,
                                              rec.original_width, rec.original_height, "project manifest");
  req.zoom_spring = zoom_spring(edit.zoom_settings);

  const fs::path cursors_json = cursor_dir / "cursors.json";
  if (shared::stat_ok(cursors_json)) {
    req.cursors_json_path = platform::system::lossy_utf8(cursors_json.string());
  } else {
    log()->warn("[Export] cursors.json not found at {}, cursor sizing may be inaccurate", cursors_json.string());
  }

  if (previews->webcam) req.webcam = export_webcam(*previews->webcam, edit.webcam_settings);
  if (frame) {
    req.device_frame = ExportDeviceFrame{frame->image, frame->screen_mask, frame->screen.x, frame->screen.y,
                                         frame->screen.width, frame->screen.height,
                                         frame->screen_radius + frame->screen.x};
  }
  if (auto model = files::rnnoise_model_path(app)) req.noise_model_path = platform::system::lossy_utf8(model->string());

  req.cursor_settings = edit.cursor_settings;
  req.screen_path = platform::system::lossy_utf8(previews->screen.string());
  req.output_path = output_path;
  req.segments = edit.segments;
  req.cursor_samples = std::move(samples);
  req.input_events = std::move(events);
  req.video_style = std::move(style);
  req.masks = edit.masks;
  req.shortcut_overlay = edit.shortcut_overlay;
  req.motion_blur = edit.motion_blur;
  req.cursors_dir = *cursors;
  req.mic_path = path_text_of(previews->mic);
  req.output_width = target.size.width;
  req.output_height = target.size.height;
  req.fps = target.fps;
  req.bitrate = eff.bitrate;
  req.recording_scale = rec.recording_scale;
  req.screen_offset = offsets.screen;
  req.webcam_offset = offsets.webcam;
  req.audio_offset = offsets.audio;
  req.enhance_audio = edit.audio_settings.enhance_audio;

  if (auto refused = check_export_output(project, media, req); !refused) return fail(std::move(refused.error()));
  log_export_config(project_path, req, out, offsets);
  return export_result(run_native_export(req, app, hooks));
}

}  // namespace quorvan::commands::export_

namespace quorvan::commands {

void register_export_commands(core::CommandTable& table) {
  using core::arg;
  using core::Runs;
  using core::state;
  table.add_event(export_::kExportProgressEvent);
  table.add("export_project", Runs::Task,
            [](std::string project_path, std::string output_path,
               std::optional<export_::ProjectExportOptions> options, core::AppHandle& app) {
              return export_::export_project(app, std::move(project_path), std::move(output_path), std::move(options));
            },
            core::path_arg("projectPath"), core::path_arg("outputPath"),
            arg<std::optional<export_::ProjectExportOptions>>("options"), state<core::AppHandle>());
}

}  // namespace quorvan::commands
