#pragma once
// The export's compositing renderer. One object per export, called from one thread: it lays the
// screen frame out on the output with padding, corner radius, shadow and zoom, paints the background,
// an optional device frame, the webcam overlay, the cursor and its click effect, the masks, the
// keystroke overlay and the motion blur, and writes the finished RGBA8 frame into the caller's buffer.
//
// One interface, backends in their own files (OpenGL compute, and the CPU). Any output size is accepted,
// odd ones included: rounding for the encoder is the caller's business.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "native-media/export/animation.hpp"
#include "native-media/renderer/frame.hpp"
#include "native-media/renderer/resources.hpp"

namespace quorvan::native_media::renderer {

using export_::VexCursorState;
using export_::VexZoomState;

struct MrRendererSettings {
  std::uint32_t outputWidth = 0;
  std::uint32_t outputHeight = 0;
  std::string backgroundType;   // "color", "gradient", "image", "wallpaper"; empty: default colour
  std::string backgroundValue;  // a colour, a gradient text or an image path
  float backgroundBlur = 0;     // carried, not used
  float padding = 0;            // fraction of the output's width and height free on each side
  float cornerRadius = 0;       // pixels
  float shadowIntensity = 0;
  float shadowAngle = 0;        // degrees
  float shadowDistance = 0;     // pixels
  float shadowBlur = 0;         // pixels
  bool directionalShadow = false;
  std::int32_t clickEffectType = 0;  // 0 ring, 1 ripple, 2 dot, 3 spotlight
  float clickColorR = 1, clickColorG = 1, clickColorB = 1;
  float clickSize = 1;
  std::string deviceFrameImagePath;   // empty: none
  std::string deviceScreenMaskPath;   // empty: none
  float deviceScreenX = 0, deviceScreenY = 0, deviceScreenWidth = 1, deviceScreenHeight = 1;  // fractions of the frame image
  float deviceScreenCorner = 0;  // fraction of the displayed video width
};

struct MrBorderColor {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct MrWebcamOverlay {
  bool enabled = false;
  float x = 0, y = 0;  // top-left, output pixels
  float size = 0;      // output pixels; the overlay is square
  std::string_view shape;
  float cornerRadius = 0;
  float borderWidth = 0;
  MrBorderColor borderColor;
  bool mirror = false;
};

struct MrMaskRegion {
  std::string_view type;  // "blur" or "highlight"
  float x = 0, y = 0, width = 0, height = 0;  // fractions of the recorded frame
  float blur = 0;
  float opacity = 0;
};

// A mask's opacity at a point `fade` (0 at its ends, 1 in full force) of its fade: a highlight keeps
// `opacity` of the brightness outside its rectangle, so its fade runs from undimmed (1) to that, never
// through black. A blur mask ignores the value.
constexpr double mr_faded_mask_opacity(double opacity, double fade) { return 1.0 - (1.0 - opacity) * fade; }

struct MrShortcutOverlay {
  bool hasCommand = false, hasControl = false, hasOption = false, hasShift = false;
  std::string_view key;  // carried, not drawn
  float opacity = 0;
  std::int32_t position = 0;  // 0 bottom-center, 1 bottom-left, 2 bottom-right, 3 top-center
};

struct MrMotionBlurParams {
  bool enabled = false;
  bool cursorEnabled = false;
  float cursorIntensity = 0;
  float cursorVelocityX = 0, cursorVelocityY = 0;
  float cursorPositionX = 0, cursorPositionY = 0;  // output pixels
  float cursorRadius = 0;                          // output pixels
  bool screenMoveEnabled = false;
  float screenMoveIntensity = 0;
  float screenMoveVelocityX = 0, screenMoveVelocityY = 0;
  bool screenZoomEnabled = false;
  float screenZoomIntensity = 0;
  float zoomVelocity = 0;
  float zoomCenterX = 0, zoomCenterY = 0;  // output pixels
};

// Everything one frame is drawn from besides the renderer's settings. An absent part is not drawn (no
// webcam picture or overlay, no cursor, no keystroke overlay, no motion blur); an absent zoom is none.
struct MrFrameInputs {
  MrFrame screen;
  std::optional<MrFrame> webcam;
  std::optional<VexCursorState> cursor;
  std::optional<MrWebcamOverlay> webcam_overlay;
  std::optional<VexZoomState> zoom;
  std::span<const MrMaskRegion> masks;
  std::optional<MrShortcutOverlay> shortcut;
  std::optional<MrMotionBlurParams> motion_blur;
};

// Where the screen frame (or the device frame around it) sits on the output.
struct MrVideoLayout {
  float originX = 0, originY = 0;
  float width = 0, height = 0;
  float zoomLevel = 1;
  float centerX = 0.5f, centerY = 0.5f;
};

// The layout of the video rectangle: the padded area, fitted to the content's aspect (content_width /
// content_height: the device frame image when one is shown, else the screen frame), scaled by the zoom
// and placed so the zoom centre stays at the output's middle while the video still covers the padded area.
MrVideoLayout mr_compute_video_layout(float output_width, float output_height, float padding, float content_width,
                                      float content_height, const VexZoomState* zoom);

enum class MrBackend { Gl, Cpu };

// Which backend an export gets, and why (for the log). QUORVAN_RENDERER=gl or cpu forces one;
// otherwise GL when EGL gives a hardware GL 4.3 context, the CPU backend when there is none or the
// GL renderer is a software rasteriser (llvmpipe, softpipe, ...), which would be far slower.
struct MrBackendChoice {
  MrBackend backend = MrBackend::Cpu;
  bool forced = false;
  std::string reason;
};
MrBackendChoice mr_choose_backend();
// True for a GL_RENDERER text naming a software rasteriser.
bool mr_is_software_gl_renderer(std::string_view gl_renderer);

// Milliseconds spent per pass, summed over the frames rendered while profiling was on. Profiling
// waits for the GPU after every pass, so it slows rendering down: benchmarks only.
struct MrPassTimings {
  double upload_ms = 0;
  double background_ms = 0;
  double composite_ms = 0;
  double masks_ms = 0;
  double motion_blur_ms = 0;
  double readback_ms = 0;
  long frames = 0;
};

class MrRenderer {
 public:
  virtual ~MrRenderer() = default;

  virtual MrBackend backend() const = 0;
  const MrRendererSettings& settings() const { return settings_; }

  // The content size the layout fits: the device frame image's when one is loaded, else the screen's.
  virtual std::pair<float, float> content_size(std::uint32_t screen_width, std::uint32_t screen_height) const = 0;
  MrVideoLayout video_layout(std::uint32_t screen_width, std::uint32_t screen_height, const VexZoomState* zoom) const {
    auto [w, h] = content_size(screen_width, screen_height);
    return mr_compute_video_layout(float(settings_.outputWidth), float(settings_.outputHeight), settings_.padding, w, h,
                                   zoom);
  }

  void set_profiling(bool on) {
    profiling_ = on;
    timings_ = {};
  }
  const MrPassTimings& pass_timings() const { return timings_; }
  // Runs every pass over the whole frame instead of only where it can change a pixel (the output is
  // the same either way): for tests and benchmarks that compare the two.
  void set_dispatch_everywhere(bool on) { dispatch_everywhere_ = on; }

  // Where the recording's own pixels land: the video rectangle, or inside a device frame the part of
  // its screen the recording is cover-fitted to. Cursor, masks and motion-blur positions map through it.
  // A backend without device frames answers the video rectangle.
  virtual MrVideoLayout recording_layout(std::uint32_t screen_width, std::uint32_t screen_height,
                                         const VexZoomState* zoom) const {
    return video_layout(screen_width, screen_height, zoom);
  }

  // One frame; false (after a log line) when it could not be rendered. The output must have the
  // settings' size.
  virtual bool render_frame(const MrFrameInputs& in, const MrOutputFrame& output) = 0;

 protected:
  explicit MrRenderer(MrRendererSettings settings) : settings_(std::move(settings)) {}
  MrRendererSettings settings_;
  bool profiling_ = false;
  bool dispatch_everywhere_ = false;
  MrPassTimings timings_;
};

// Creates the renderer on the backend mr_choose_backend() picks (logged); null after a log line when it
// cannot be made (a forced GL backend without a GPU context, a kernel that does not compile). `cursor_dir` holds one "<id>.png" per cursor kind named in `cursor_configs`.
std::unique_ptr<MrRenderer> mr_create(const MrRendererSettings& settings,
                                      const std::optional<std::filesystem::path>& cursor_dir,
                                      const MrCursorConfigs& cursor_configs);
std::unique_ptr<MrRenderer> mr_create(const MrRendererSettings& settings,
                                      const std::optional<std::filesystem::path>& cursor_dir,
                                      const MrCursorConfigs& cursor_configs, MrBackend backend);

// False without work when the renderer or a frame is missing.
bool mr_render_frame(MrRenderer* renderer, const MrFrameInputs& in, const MrOutputFrame& output);

inline void mr_destroy(std::unique_ptr<MrRenderer>& renderer) { renderer.reset(); }

}  // namespace quorvan::native_media::renderer
