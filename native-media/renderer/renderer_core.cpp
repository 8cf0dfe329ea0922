#include "native-media/renderer/renderer_core.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <spdlog/spdlog.h>

#include "platform/system/log.hpp"

namespace quorvan::native_media::renderer {

namespace {

// Looked up on every use, so a test that captures the logger sees every line.
std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("native_media.renderer"); }

void set2(float* dst, float a, float b) {
  dst[0] = a;
  dst[1] = b;
}

// One axis of the origin: centred when the video fits, else the zoom centre kept at the output's
// middle, clamped so the video still covers the padded area.
float place(float out, float avail, float video, float centre) {
  if (video <= avail) return out / 2 - video / 2;
  float x = out / 2 - video * centre;
  x = std::isnan(x) ? out / 2 - avail / 2 : std::min(x, out / 2 - avail / 2);
  return std::max(x, out / 2 - video + avail / 2);
}

// The pixels a float rectangle touches; one that is not finite covers everything.
MrRect bounding_rect(float x, float y, float w, float h) {
  static constexpr float kFar = 1e8f;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
    return {-std::int32_t(kFar), -std::int32_t(kFar), std::int32_t(kFar), std::int32_t(kFar)};
  auto to_int = [](float v) { return std::int32_t(std::clamp(v, -kFar, kFar)); };
  return {to_int(std::floor(x)), to_int(std::floor(y)), to_int(std::ceil(x + w)), to_int(std::ceil(y + h))};
}

MrRect box_around(float cx, float cy, float radius) { return bounding_rect(cx - radius, cy - radius, 2 * radius, 2 * radius); }

}  // namespace

MrVideoLayout mr_compute_video_layout(float W, float H, float padding, float content_width, float content_height,
                                      const VexZoomState* zoom) {
  MrVideoLayout l;
  const float aw = (1 - 2 * padding) * W;
  const float ah = (1 - 2 * padding) * H;
  const float aspect = content_width / content_height;
  if (aw / ah < aspect) {
    l.width = aw;
    l.height = aw / aspect;
  } else {
    l.width = aspect * ah;
    l.height = ah;
  }
  if (zoom != nullptr) {
    l.zoomLevel = zoom->level;
    l.centerX = zoom->centerX;
    l.centerY = zoom->centerY;
    l.width *= zoom->level;
    l.height *= zoom->level;
  }
  l.originX = place(W, aw, l.width, l.centerX);
  l.originY = place(H, ah, l.height, l.centerY);
  return l;
}

void MrRegions::add(MrRect r, std::uint32_t width, std::uint32_t height, std::uint32_t feature_bits) {
  r.x0 = std::max(r.x0, 0);
  r.y0 = std::max(r.y0, 0);
  r.x1 = std::min<std::int32_t>(r.x1, std::int32_t(width));
  r.y1 = std::min<std::int32_t>(r.y1, std::int32_t(height));
  if (r.empty()) return;
  if (count == int(rects.size())) {
    // No room: the whole output gets every feature, which changes the same pixels.
    full = true;
    base |= feature_bits;
    for (int i = 0; i < count; ++i) base |= features[std::size_t(i)];
    count = 0;
    return;
  }
  rects[std::size_t(count)] = r;
  features[std::size_t(count)] = feature_bits;
  ++count;
}

MrPassPlan mr_plan_everywhere(std::uint32_t features, std::uint32_t width, std::uint32_t height) {
  MrPassPlan plan;
  plan.cells[0] = {MrRect{0, 0, std::int32_t(width), std::int32_t(height)}, features};
  plan.count = 1;
  plan.all_features = features;
  return plan;
}

MrPassPlan mr_plan_pass(const MrRegions& regions, std::uint32_t width, std::uint32_t height) {
  std::uint32_t all = regions.full ? regions.base : 0;
  for (int i = 0; i < regions.count; ++i) all |= regions.features[std::size_t(i)];
  if (!regions.any()) return MrPassPlan{};
  if (regions.count == 0) return mr_plan_everywhere(regions.base, width, height);

  std::array<std::int32_t, 2 * (kMaxMasks + 1) + 2> xs{}, ys{};
  std::size_t nx = 0, ny = 0;
  xs[nx++] = 0;
  xs[nx++] = std::int32_t(width);
  ys[ny++] = 0;
  ys[ny++] = std::int32_t(height);
  for (int i = 0; i < regions.count; ++i) {
    const MrRect& r = regions.rects[std::size_t(i)];
    xs[nx++] = r.x0;
    xs[nx++] = r.x1;
    ys[ny++] = r.y0;
    ys[ny++] = r.y1;
  }
  std::sort(xs.begin(), xs.begin() + std::ptrdiff_t(nx));
  std::sort(ys.begin(), ys.begin() + std::ptrdiff_t(ny));
  nx = std::size_t(std::unique(xs.begin(), xs.begin() + std::ptrdiff_t(nx)) - xs.begin());
  ny = std::size_t(std::unique(ys.begin(), ys.begin() + std::ptrdiff_t(ny)) - ys.begin());

  MrPassPlan plan;
  plan.all_features = all;
  auto covering = [&](std::int32_t x, std::int32_t y, bool& inside) {
    std::uint32_t bits = regions.full ? regions.base : 0;
    inside = regions.full;
    for (int i = 0; i < regions.count; ++i) {
      const MrRect& r = regions.rects[std::size_t(i)];
      if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) {
        bits |= regions.features[std::size_t(i)];
        inside = true;
      }
    }
    return bits;
  };
  int band_start = 0;  // cells of the previous band begin here
  for (std::size_t j = 0; j + 1 < ny; ++j) {
    const int this_band = plan.count;
    for (std::size_t i = 0; i + 1 < nx; ++i) {
      bool inside = false;
      const std::uint32_t bits = covering(xs[i], ys[j], inside);
      if (!inside) continue;
      const MrRect rect{xs[i], ys[j], xs[i + 1], ys[j + 1]};
      // Merge with the cell to the left in this band.
      if (plan.count > this_band) {
        MrCell& left = plan.cells[std::size_t(plan.count - 1)];
        if (left.features == bits && left.rect.x1 == rect.x0) {
          left.rect.x1 = rect.x1;
          continue;
        }
      }
      if (plan.count == MrPassPlan::kCapacity) return mr_plan_everywhere(all, width, height);
      plan.cells[std::size_t(plan.count++)] = {rect, bits};
    }
    // Merge each finished cell with the one just above it when they line up.
    int kept = this_band;
    for (int c = this_band; c < plan.count; ++c) {
      MrCell cell = plan.cells[std::size_t(c)];
      bool merged = false;
      for (int a = band_start; a < this_band; ++a) {
        MrCell& above = plan.cells[std::size_t(a)];
        if (above.features == cell.features && above.rect.x0 == cell.rect.x0 && above.rect.x1 == cell.rect.x1 &&
            above.rect.y1 == cell.rect.y0) {
          above.rect.y1 = cell.rect.y1;
          merged = true;
          break;
        }
      }
      if (!merged) plan.cells[std::size_t(kept++)] = cell;
    }
    // Cells merged upwards stay in the earlier band; the band just made starts after them.
    plan.count = kept;
    band_start = 0;
  }
  return plan;
}

MrRect mr_shortcut_pill_rect(int n, std::int32_t position, float W, float H) {
  const float width = 12.0f + 26.0f * float(n) + 12.0f;
  float x, y;
  switch (position) {
    case 1: x = 40; y = H - 76; break;
    case 2: x = W - width - 40; y = H - 76; break;
    case 3: x = (W - width) / 2; y = 40; break;
    default: x = (W - width) / 2; y = H - 76; break;
  }
  return bounding_rect(x, y, width, 36);
}

MrRendererCore::MrRendererCore(const MrRendererSettings& settings, const std::optional<std::filesystem::path>& cursor_dir,
                               const MrCursorConfigs& configs)
    : settings_(settings), configs_(configs) {
  const std::string& type = settings_.backgroundType;
  const std::string& value = settings_.backgroundValue;
  if (type == "gradient") {
    gradient_ = mr_parse_gradient(value);
    if (gradient_) {
      background_color_ = {0, 0, 0, 0};
      log()->info("[MetalRenderer] Using gradient background: angle={:.0f}°", gradient_->angle);
    } else {
      log()->warn("[MetalRenderer] Failed to parse gradient, using default color");
    }
  } else if (type == "image" || type == "wallpaper") {
    if (value.empty()) {
      log()->warn("[MetalRenderer] No image path provided, using default color");
    } else if ((background_image_ = mr_decode_image_file(value))) {
      image_background_ = true;
      background_color_ = {0, 0, 0, 0};
      log()->info("[MetalRenderer] Using {} background: {}", type, value);
    } else {
      log()->warn("[MetalRenderer] Failed to load background: {}, using default color", value);
    }
  } else if (type == "color") {
    background_color_ = mr_parse_hex_color(value);
  }

  if (cursor_dir) {
    int loaded = 0;
    for (const auto& [id, config] : configs_.all()) {
      const std::filesystem::path file = *cursor_dir / (id + ".png");
      std::error_code ec;
      if (!std::filesystem::exists(file, ec)) continue;
      std::optional<MrFrameBuffer> image = mr_decode_image_file(file);
      if (!image) continue;
      if (loaded == 0)
        log()->info("[MetalRenderer] First cursor '{}' texture size: {}x{}", id, image->width(), image->height());
      cursor_images_.emplace(id, std::move(*image));
      ++loaded;
    }
    log()->info("[MetalRenderer] Loaded {} cursor textures from: {}", loaded, cursor_dir->string());
  }
  if (!cursor_images_.contains("arrow")) {
    log()->info("[MetalRenderer] Creating fallback cursor texture");
    fallback_cursor_ = mr_create_default_cursor_image(32);
  }

  if (!settings_.deviceFrameImagePath.empty()) {
    device_frame_ = mr_decode_image_file(settings_.deviceFrameImagePath);
    if (device_frame_) log()->info("[MetalRenderer] Loaded device frame: {}", settings_.deviceFrameImagePath);
    else log()->warn("[MetalRenderer] Failed to load device frame: {}", settings_.deviceFrameImagePath);
  }
  if (!settings_.deviceScreenMaskPath.empty()) {
    device_mask_ = mr_decode_image_file(settings_.deviceScreenMaskPath);
    if (!device_mask_) log()->warn("[MetalRenderer] Failed to load device screen mask: {}", settings_.deviceScreenMaskPath);
  }
}

const MrFrameBuffer& MrRendererCore::default_cursor() const {
  if (auto arrow = cursor_images_.find("arrow"); arrow != cursor_images_.end()) return arrow->second;
  return *fallback_cursor_;
}

std::pair<float, float> MrRendererCore::content_size(std::uint32_t screen_width, std::uint32_t screen_height) const {
  if (device_frame_) return {float(device_frame_->width()), float(device_frame_->height())};
  return {float(screen_width), float(screen_height)};
}

MrVideoLayout MrRendererCore::recording_layout(const MrVideoLayout& v, std::uint32_t sw, std::uint32_t sh) const {
  if (!device_frame_) return v;
  const MrRendererSettings& s = settings_;
  MrVideoLayout rec = v;
  const float screen_x = s.deviceScreenX * v.width + v.originX;
  const float screen_y = s.deviceScreenY * v.height + v.originY;
  const float screen_w = s.deviceScreenWidth * v.width;
  const float screen_h = s.deviceScreenHeight * v.height;
  const float source_aspect = float(sw) / std::max(float(sh), 1.0f);
  const float screen_aspect = screen_w / std::max(screen_h, 1.0f);
  float rw = screen_w, rh = screen_h;
  if (source_aspect > screen_aspect) rw = screen_w * source_aspect / screen_aspect;
  else if (source_aspect > 0) rh = screen_h * screen_aspect / source_aspect;
  rec.width = rw;
  rec.height = rh;
  rec.originX = screen_x + (screen_w - rw) / 2;
  rec.originY = screen_y + (screen_h - rh) / 2;
  return rec;
}

MrFrameRecords MrRendererCore::fill_records(std::uint32_t sw, std::uint32_t sh, const MrFrameInputs& in) const {
  MrFrameRecords r;
  const VexZoomState* zoom = in.zoom ? &*in.zoom : nullptr;
  fill_frame(r, sw, sh, zoom);
  fill_cursor(r, sh, in.cursor ? &*in.cursor : nullptr);
  if (in.webcam_overlay && in.webcam_overlay->enabled) fill_webcam(r, *in.webcam_overlay);
  fill_masks(r, in.masks, in.shortcut ? &*in.shortcut : nullptr, zoom != nullptr ? zoom->level : 1.0f);
  if (in.motion_blur && in.motion_blur->enabled) fill_motion(r, *in.motion_blur);
  return r;
}

// The layout, the device frame's screen and the frame's own record.
void MrRendererCore::fill_frame(MrFrameRecords& r, std::uint32_t sw, std::uint32_t sh, const VexZoomState* zoom) const {
  const MrRendererSettings& s = settings_;
  const float W = float(s.outputWidth);
  const float H = float(s.outputHeight);
  const auto [cw, ch] = content_size(sw, sh);
  r.layout = mr_compute_video_layout(W, H, s.padding, cw, ch, zoom);
  const MrVideoLayout& v = r.layout;
  const float zoom_level = zoom != nullptr ? zoom->level : 1.0f;

  // Device frame: the screen rectangle inside it, and the recording's cover-fitted rectangle there.
  r.recording = recording_layout(v, sw, sh);
  if (device_frame_) {
    r.device.screen_origin[0] = s.deviceScreenX * v.width + v.originX;
    r.device.screen_origin[1] = s.deviceScreenY * v.height + v.originY;
    r.device.screen_size[0] = s.deviceScreenWidth * v.width;
    r.device.screen_size[1] = s.deviceScreenHeight * v.height;
    r.device.enabled = 1;
  }

  FrameUniforms& f = r.frame;
  set2(f.output_size, W, H);
  set2(f.video_origin, v.originX, v.originY);
  set2(f.video_size, v.width, v.height);
  set2(f.source_size, float(sw), float(sh));
  f.border_radius = device_frame_ ? v.width * s.deviceScreenCorner : zoom_level * s.cornerRadius;
  f.zoom_level = zoom_level;
  set2(f.zoom_center, v.centerX, v.centerY);
  f.background_color[0] = background_color_.r;
  f.background_color[1] = background_color_.g;
  f.background_color[2] = background_color_.b;
  f.background_color[3] = background_color_.a;
  f.shadow_intensity = s.shadowIntensity;
  f.shadow_blur = s.shadowBlur * zoom_level;
  if (s.directionalShadow) {
    const float theta = s.shadowAngle * std::numbers::pi_v<float> / 180.0f;
    set2(f.shadow_offset, std::cos(theta) * s.shadowDistance * zoom_level, std::sin(theta) * s.shadowDistance * zoom_level);
  }
  f.use_gradient = uses_painted_background() ? 1 : 0;
}

// The cursor's picture and record, and the box the composite's cursor code runs in.
void MrRendererCore::fill_cursor(MrFrameRecords& r, std::uint32_t sh, const VexCursorState* cursor) const {
  const MrRendererSettings& s = settings_;
  const MrVideoLayout& rec = r.recording;
  std::string_view kind = "arrow";
  r.cursor_image = &default_cursor();
  if (cursor != nullptr && !cursor->cursorType.empty()) {
    kind = cursor->cursorType;
    if (auto found = cursor_images_.find(cursor->cursorType); found != cursor_images_.end()) {
      r.cursor_image = &found->second;
      r.cursor_image_id = found->first;
    }
  }
  if (cursor != nullptr) {
    CursorUniforms& c = r.cursor;
    const MrCursorConfig config = mr_get_cursor_config(configs_, kind);
    const float scale = sh > 0 ? rec.height / float(sh) : 1.0f;
    set2(c.position, cursor->x * rec.width + rec.originX, cursor->y * rec.height + rec.originY);
    const float height = cursor->size * 80.0f * cursor->clickScale * scale;
    float aspect;
    if (r.cursor_image->height() > 0) aspect = float(r.cursor_image->width()) / float(r.cursor_image->height());
    else aspect = config.height < 1 ? 1.0f : float(config.width) / float(config.height);
    set2(c.size, height * aspect, height);
    set2(c.hotspot, config.hotSpotX * c.size[0], config.hotSpotY * c.size[1]);
    c.opacity = cursor->opacity;
    if (cursor->clicking) {
      c.click_radius = scale * s.clickSize * 30.0f * cursor->clickProgress;
      c.click_opacity = 0.5f * (1.0f - cursor->clickProgress);
    }
    c.rotation = cursor->motion * std::numbers::pi_v<float> / 180.0f;
    c.click_effect_type = s.clickEffectType;
    c.click_effect_color[0] = s.clickColorR;
    c.click_effect_color[1] = s.clickColorG;
    c.click_effect_color[2] = s.clickColorB;
    c.click_progress = cursor->clickProgress;
  }

  // The composite runs everywhere; the cursor's and the webcam's code only where they can draw.
  r.composite_regions.full = true;
  r.composite_regions.base = (r.frame.shadow_intensity > 0 ? kCompShadow : 0u) | (device_frame_ ? kCompDevice : 0u);
  if (r.cursor.opacity > 0 && r.cursor.size[0] > 0) {
    const CursorUniforms& c = r.cursor;
    float radius = 0;
    for (float cx : {0.0f, c.size[0]})
      for (float cy : {0.0f, c.size[1]}) radius = std::max(radius, std::hypot(cx - c.hotspot[0], cy - c.hotspot[1]));
    if (c.click_radius > 0 && c.click_opacity > 0)
      radius = std::max(radius, c.click_effect_type == 3 ? 4.5f * c.click_radius : c.click_radius);
    r.composite_regions.add(box_around(c.position[0], c.position[1], radius + 2), s.outputWidth, s.outputHeight,
                            kCompCursor);
  }
}

void MrRendererCore::fill_webcam(MrFrameRecords& r, const MrWebcamOverlay& overlay) const {
  const MrRendererSettings& s = settings_;
  WebcamUniforms& w = r.webcam;
  set2(w.position, overlay.x, overlay.y);
  set2(w.size, overlay.size, overlay.size);
  w.border_radius = overlay.cornerRadius;
  w.border_width = overlay.borderWidth;
  w.border_color[0] = float(overlay.borderColor.r) / 255.0f;
  w.border_color[1] = float(overlay.borderColor.g) / 255.0f;
  w.border_color[2] = float(overlay.borderColor.b) / 255.0f;
  w.border_color[3] = float(overlay.borderColor.a) / 255.0f;
  w.mirror = overlay.mirror ? 1 : 0;
  w.enabled = 1;
  r.webcam_enabled = true;
  r.composite_regions.add(bounding_rect(w.position[0] - 1, w.position[1] - 1, w.size[0] + 2, w.size[1] + 2),
                          s.outputWidth, s.outputHeight, kCompWebcam);
}

// Masks and the keystroke pill, with the rectangles they can change.
void MrRendererCore::fill_masks(MrFrameRecords& r, std::span<const MrMaskRegion> masks, const MrShortcutOverlay* shortcut,
                                float zoom_level) const {
  const MrRendererSettings& s = settings_;
  const MrVideoLayout& rec = r.recording;
  const float W = float(s.outputWidth);
  const float H = float(s.outputHeight);
  const int mask_count = int(std::min<std::size_t>(masks.size(), kMaxMasks));
  r.masks.mask_count = mask_count;
  for (int i = 0; i < mask_count; ++i) {
    const MrMaskRegion& m = masks[std::size_t(i)];
    MaskUniforms& u = r.masks.masks[i];
    set2(u.position, m.x * rec.width + rec.originX, m.y * rec.height + rec.originY);
    set2(u.size, m.width * rec.width, m.height * rec.height);
    u.mask_type = m.type == "highlight" ? 1 : m.type == "blur" ? 2 : 0;
    u.opacity = m.opacity;
    u.blur_radius = m.blur * zoom_level;
    if (u.mask_type == 1 && u.opacity < 1) {
      r.mask_regions.full = true;
      r.mask_regions.base |= kMaskHighlight;
    }
    if (u.mask_type == 2 && u.blur_radius > 0.5f)
      r.mask_regions.add(bounding_rect(u.position[0], u.position[1], u.size[0], u.size[1]), s.outputWidth,
                         s.outputHeight, kMaskBlur);
  }
  if (shortcut != nullptr) {
    ShortcutUniforms& k = r.shortcut;
    k.has_command = shortcut->hasCommand ? 1 : 0;
    k.has_control = shortcut->hasControl ? 1 : 0;
    k.has_option = shortcut->hasOption ? 1 : 0;
    k.has_shift = shortcut->hasShift ? 1 : 0;
    k.opacity = shortcut->opacity;
    k.position = shortcut->position;
    const int n = k.has_command + k.has_control + k.has_option + k.has_shift;
    if (k.opacity > 0 && n > 0)
      r.mask_regions.add(mr_shortcut_pill_rect(n, k.position, W, H), s.outputWidth, s.outputHeight, kMaskPill);
  }
  r.run_masks = mask_count > 0 || shortcut != nullptr;
}

// Motion blur, with the part of the frame each active channel can change.
void MrRendererCore::fill_motion(MrFrameRecords& r, const MrMotionBlurParams& p) const {
  const MrRendererSettings& s = settings_;
  MotionBlurUniforms& m = r.motion;
  set2(m.output_size, float(s.outputWidth), float(s.outputHeight));
  m.cursor_enabled = p.cursorEnabled ? 1 : 0;
  m.cursor_intensity = p.cursorIntensity;
  set2(m.cursor_velocity, p.cursorVelocityX, p.cursorVelocityY);
  set2(m.cursor_position, p.cursorPositionX, p.cursorPositionY);
  m.cursor_radius = p.cursorRadius;
  m.screen_move_enabled = p.screenMoveEnabled ? 1 : 0;
  m.screen_move_intensity = p.screenMoveIntensity;
  set2(m.screen_move_velocity, p.screenMoveVelocityX, p.screenMoveVelocityY);
  m.screen_zoom_enabled = p.screenZoomEnabled ? 1 : 0;
  m.screen_zoom_intensity = p.screenZoomIntensity;
  m.zoom_velocity = p.zoomVelocity;
  set2(m.zoom_center, p.zoomCenterX, p.zoomCenterY);
  r.run_motion_blur = true;
  const bool move = p.screenMoveEnabled && p.screenMoveIntensity > 0 &&
                    std::hypot(p.screenMoveVelocityX, p.screenMoveVelocityY) > 0.01f;
  const bool zooming = p.screenZoomEnabled && p.screenZoomIntensity > 0 && std::fabs(p.zoomVelocity) > 0.05f;
  const bool cursor_blur = p.cursorEnabled && p.cursorIntensity > 0 &&
                           std::hypot(p.cursorVelocityX, p.cursorVelocityY) > 0.01f && p.cursorRadius > 0;
  if (move || zooming) {
    r.motion_regions.full = true;
    r.motion_regions.base = kMotionScreen;
  }
  if (cursor_blur)
    r.motion_regions.add(box_around(p.cursorPositionX, p.cursorPositionY, p.cursorRadius), s.outputWidth,
                         s.outputHeight, kMotionCursor);
}

bool MrCoreRenderer::frames_fit(const MrFrame& screen, const MrOutputFrame& output,
                                std::uint32_t max_screen_side) const {
  if (screen.empty() || output.empty()) return false;
  const std::uint32_t w = settings_.outputWidth, h = settings_.outputHeight;
  const bool too_large = max_screen_side > 0 && (screen.width > max_screen_side || screen.height > max_screen_side);
  if (output.width != w || output.height != h || output.stride < std::size_t(output.width) * 4 ||
      screen.stride < std::size_t(screen.width) * 4 || too_large) {
    log()->error("[MetalRenderer] Failed to create output texture: {}x{} stride {} for a {}x{} renderer", output.width,
                 output.height, output.stride, w, h);
    return false;
  }
  return true;
}

}  // namespace quorvan::native_media::renderer
