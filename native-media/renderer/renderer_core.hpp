#pragma once
// The backend-independent half of the renderer: the resources fixed at creation (background, cursor
// pictures, device frame) and, per frame, the layout, the kernels' records and the regions each pass
// can change. A backend turns these into pixels.
#include <array>
#include <chrono>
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

// Where a pass can change pixels: the whole output (`full`, with the features in `base`) and up to
// one rectangle per mask plus the pill, each with the features it needs.
struct MrRegions {
  bool full = false;
  std::uint32_t base = 0;
  std::array<MrRect, kMaxMasks + 1> rects{};
  std::array<std::uint32_t, kMaxMasks + 1> features{};
  int count = 0;
  bool any() const { return full || count > 0; }
  void add(MrRect r, std::uint32_t width, std::uint32_t height, std::uint32_t feature_bits = 0);
};

// Kernel features a dispatch may leave out where they cannot change a pixel. A GPU that runs both
// sides of every branch (llvmpipe) then does not pay for them there.
enum MrCompositeFeature : std::uint32_t { kCompShadow = 1, kCompDevice = 2, kCompWebcam = 4, kCompCursor = 8 };
enum MrMaskFeature : std::uint32_t { kMaskHighlight = 1, kMaskBlur = 2, kMaskPill = 4 };
enum MrMotionFeature : std::uint32_t { kMotionScreen = 1, kMotionCursor = 2 };

// A pass split into disjoint rectangles, each run with the features its pixels need.
struct MrCell {
  MrRect rect;
  std::uint32_t features = 0;
};
struct MrPassPlan {
  static constexpr int kCapacity = 96;
  std::array<MrCell, kCapacity> cells{};
  int count = 0;
  std::uint32_t all_features = 0;  // the union over the cells
};

// Cuts the output along the rectangles' edges: every pixel lies in exactly one cell, whose features
// are the base ones (where `full`) plus those of every rectangle holding it. Pixels in no rectangle
// are left out unless `full`. Adjacent cells with the same features are merged; a plan that would
// not fit becomes one cell over the whole output with every feature (the same pixels, slower).
MrPassPlan mr_plan_pass(const MrRegions& regions, std::uint32_t width, std::uint32_t height);
// One cell over the whole output with the given features.
MrPassPlan mr_plan_everywhere(std::uint32_t features, std::uint32_t width, std::uint32_t height);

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
  MrRegions composite_regions;  // composite_frame: the whole output, the webcam square, the cursor's box
  MrRegions mask_regions;       // where apply_masks can change a pixel
  MrRegions motion_regions;     // where apply_motion_blur can change a pixel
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
  bool uses_painted_background() const { return gradient_.has_value() || image_background_; }
  // Lets go of the decoded background picture once the backend has painted or uploaded it (a
  // wallpaper is tens of MiB); the background stays a painted one.
  void release_background_image() { background_image_.reset(); }

  std::pair<float, float> content_size(std::uint32_t screen_width, std::uint32_t screen_height) const;
  // The recording's rectangle for a video rectangle (see MrRenderer::recording_layout).
  MrVideoLayout recording_layout(const MrVideoLayout& video, std::uint32_t screen_width,
                                 std::uint32_t screen_height) const;

  MrFrameRecords fill_records(std::uint32_t screen_width, std::uint32_t screen_height, const MrFrameInputs& in) const;

 private:
  void fill_frame(MrFrameRecords& r, std::uint32_t sw, std::uint32_t sh, const VexZoomState* zoom) const;
  void fill_cursor(MrFrameRecords& r, std::uint32_t sh, const VexCursorState* cursor) const;
  void fill_webcam(MrFrameRecords& r, const MrWebcamOverlay& overlay) const;
  void fill_masks(MrFrameRecords& r, std::span<const MrMaskRegion> masks, const MrShortcutOverlay* shortcut,
                  float zoom_level) const;
  void fill_motion(MrFrameRecords& r, const MrMotionBlurParams& p) const;

  MrRendererSettings settings_;
  MrCursorConfigs configs_;
  MrColor background_color_ = kMrDefaultColor;
  std::optional<MrGradient> gradient_;
  std::optional<MrFrameBuffer> background_image_;
  bool image_background_ = false;  // the background is a picture (kept until released)
  std::optional<MrFrameBuffer> device_frame_;
  std::optional<MrFrameBuffer> device_mask_;
  std::map<std::string, MrFrameBuffer, std::less<>> cursor_images_;
  std::optional<MrFrameBuffer> fallback_cursor_;
};

// The keystroke pill's rectangle on an output of the given size (n modifiers set).
MrRect mr_shortcut_pill_rect(int modifiers, std::int32_t position, float width, float height);

// What every backend shares: the core, the layout answers that come from it, and the check that a
// frame's pictures fit the renderer.
class MrCoreRenderer : public MrRenderer {
 public:
  std::pair<float, float> content_size(std::uint32_t sw, std::uint32_t sh) const override {
    return core_.content_size(sw, sh);
  }
  MrVideoLayout recording_layout(std::uint32_t sw, std::uint32_t sh, const VexZoomState* zoom) const override {
    return core_.recording_layout(video_layout(sw, sh, zoom), sw, sh);
  }

 protected:
  MrCoreRenderer(const MrRendererSettings& settings, const std::optional<std::filesystem::path>& cursor_dir,
                 const MrCursorConfigs& configs)
      : MrRenderer(settings), core_(settings, cursor_dir, configs) {}

  // False (logged, unless a picture is empty) when the output is not this renderer's size or a
  // stride is short; `max_screen_side` (0: none) bounds the screen picture's sides.
  bool frames_fit(const MrFrame& screen, const MrOutputFrame& output, std::uint32_t max_screen_side = 0) const;

  MrRendererCore core_;
};

// Times a frame's passes when profiling is on: each lap adds the milliseconds since the previous one.
// `settle` (if given) runs before a lap is read, so a GPU backend counts its queued work in that pass.
class Stopwatch {
 public:
  explicit Stopwatch(bool on, void (*settle)() = nullptr) : on_(on), settle_(settle) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  void lap(double& into) {
    if (!on_) return;
    if (settle_) settle_();
    const auto now = std::chrono::steady_clock::now();
    into += std::chrono::duration<double, std::milli>(now - start_).count();
    start_ = now;
  }

 private:
  bool on_;
  void (*settle_)();
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvan::native_media::renderer
