#pragma once
// The backend-independent half of the renderer: the resources fixed at creation (background, cursor
// pictures, device frame) and, per frame, the layout, the kernels' records and the regions each pass
// can change. A backend turns these into pixels.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "native-media/renderer/renderer.hpp"
#include "native-media/renderer/resources.hpp"
#include "native-media/renderer/uniforms.hpp"

namespace quorvan::native_media::renderer {

// A pixel rectangle [x0, x1) × [y0, y1) on the output.
struct MrRect {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const MrRect&) const = default;
};

// Up to one rectangle per mask plus the pill; `full` means the whole output.
struct MrRegions {
  bool full = false;
  std::array<MrRect, kMaxMasks + 1> rects{};
  int count = 0;
  bool any() const { return full || count > 0; }
  void add(MrRect r, std::uint32_t width, std::uint32_t height);
};

struct MrFrameRecords {
  MrVideoLayout layout;      // the video rectangle (device frame or recording)
  MrVideoLayout recording;   // where the recording's own pixels land (inside the device screen when one is shown)
  FrameUniforms frame{};
  CursorUniforms cursor{};
  WebcamUniforms webcam{};
  DeviceFrameUniforms device{};
  MasksBuffer masks{};
  ShortcutUniforms shortcut{};
  MotionBlurUniforms motion{};
  const MrFrameBuffer* cursor_image = nullptr;  // the picture the cursor pass samples
  std::string_view cursor_image_id;             // its key among the cursor pictures; empty for the default
  bool webcam_enabled = false;
  bool run_masks = false;
  bool run_motion_blur = false;
  MrRegions mask_regions;    // where apply_masks can change a pixel
  MrRegions motion_regions;  // where apply_motion_blur can change a pixel
};

class MrRendererCore {
 public:
  MrRendererCore(const MrRendererSettings& settings, const std::optional<std::filesystem::path>& cursor_dir,
                 const MrCursorConfigs& configs);

  const MrRendererSettings& settings() const { return settings_; }
  const MrColor& background_color() const { return background_color_; }
  const std::optional<MrGradient>& gradient() const { return gradient_; }
  const std::optional<MrFrameBuffer>& background_image() const { return background_image_; }
  const std::optional<MrFrameBuffer>& device_frame() const { return device_frame_; }
  const std::optional<MrFrameBuffer>& device_mask() const { return device_mask_; }
  const std::map<std::string, MrFrameBuffer, std::less<>>& cursor_images() const { return cursor_images_; }
  const MrFrameBuffer& default_cursor() const;
  bool uses_painted_background() const { return gradient_.has_value() || background_image_.has_value(); }

  std::pair<float, float> content_size(std::uint32_t screen_width, std::uint32_t screen_height) const;

  MrFrameRecords fill_records(std::uint32_t screen_width, std::uint32_t screen_height, const VexCursorState* cursor,
                              const MrWebcamOverlay* webcam_overlay, const VexZoomState* zoom,
                              std::span<const MrMaskRegion> masks, const MrShortcutOverlay* shortcut,
                              const MrMotionBlurParams* motion_blur) const;

 private:
  MrRendererSettings settings_;
  MrCursorConfigs configs_;
  MrColor background_color_ = kMrDefaultColor;
  std::optional<MrGradient> gradient_;
  std::optional<MrFrameBuffer> background_image_;
  std::optional<MrFrameBuffer> device_frame_;
  std::optional<MrFrameBuffer> device_mask_;
  std::map<std::string, MrFrameBuffer, std::less<>> cursor_images_;
  std::optional<MrFrameBuffer> fallback_cursor_;
};

// The keystroke pill's rectangle on an output of the given size (n modifiers set).
MrRect mr_shortcut_pill_rect(int modifiers, std::int32_t position, float width, float height);

}  // namespace quorvan::native_media::renderer
