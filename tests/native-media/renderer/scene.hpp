#pragma once
// A small synthetic scene for the renderer's tests: settings, input frames and per-frame records,
// rendered by whichever backend the test is parameterised with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <png.h>

#include "native-media/renderer/cpu_backend.hpp"
#include "native-media/renderer/gl_backend.hpp"
#include "native-media/renderer/renderer.hpp"
#include "platform/gpu/gpu.hpp"

namespace quorvan::native_media::renderer::testing {

struct Rgba {
  int r, g, b, a;
};

inline MrFrameBuffer solid(std::uint32_t w, std::uint32_t h, Rgba c) {
  MrFrameBuffer f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.pixel(x, y);
      p[0] = std::uint8_t(c.r);
      p[1] = std::uint8_t(c.g);
      p[2] = std::uint8_t(c.b);
      p[3] = std::uint8_t(c.a);
    }
  return f;
}

// A picture whose every pixel tells where it came from: red = x, green = y (both mod 256), blue 255.
inline MrFrameBuffer coded(std::uint32_t w, std::uint32_t h) {
  MrFrameBuffer f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.pixel(x, y);
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = 255;
      p[3] = 255;
    }
  return f;
}

inline MrFrameBuffer checkerboard(std::uint32_t w, std::uint32_t h, std::uint32_t cell) {
  MrFrameBuffer f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = ((x / cell + y / cell) % 2) ? 255 : 0;
      std::uint8_t* p = f.pixel(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  return f;
}

inline bool write_png(const std::filesystem::path& path, const MrFrameBuffer& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width();
  png.height = image.height();
  png.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&png, path.c_str(), 0, image.data(), png_int_32(image.stride()), nullptr) != 0;
}

struct Scene {
  MrRendererSettings settings;
  MrCursorConfigs configs;
  std::optional<std::filesystem::path> cursor_dir;
  MrFrameBuffer screen;
  std::optional<MrFrameBuffer> webcam;
  std::optional<VexCursorState> cursor;
  std::optional<MrWebcamOverlay> webcam_overlay;
  std::optional<VexZoomState> zoom;
  std::vector<MrMaskRegion> masks;
  std::optional<MrShortcutOverlay> shortcut;
  std::optional<MrMotionBlurParams> motion_blur;
  std::filesystem::path dir;  // a private folder for the case's files

  // The renderer's inputs for this scene (views into it: valid while it lives).
  MrFrameInputs inputs() const {
    MrFrameInputs in;
    in.screen = screen.view();
    if (webcam) in.webcam = webcam->view();
    in.cursor = cursor;
    in.webcam_overlay = webcam_overlay;
    in.zoom = zoom;
    in.masks = masks;
    in.shortcut = shortcut;
    in.motion_blur = motion_blur;
    return in;
  }
};

using BackendFactory = std::function<std::unique_ptr<MrRenderer>(const MrRendererSettings&,
                                                                 const std::optional<std::filesystem::path>&,
                                                                 const MrCursorConfigs&)>;

struct Backend {
  std::string name;
  BackendFactory create;
  // Empty when the backend can run here, else why it cannot (the test then skips, saying so).
  std::function<std::string()> unavailable;
};

inline std::vector<Backend> backends() {
  return {Backend{"gl",
                  [](const MrRendererSettings& s, const std::optional<std::filesystem::path>& d,
                     const MrCursorConfigs& c) { return create_gl_renderer(s, d, c); },
                  []() -> std::string {
                    auto ctx = platform::gpu::GpuContext::create();
                    return ctx ? std::string() : ctx.error();
                  }},
          Backend{"cpu",
                  [](const MrRendererSettings& s, const std::optional<std::filesystem::path>& d,
                     const MrCursorConfigs& c) { return create_cpu_renderer(s, d, c); },
                  []() { return std::string(); }}};
}

inline std::optional<MrFrameBuffer> render(const Backend& backend, const Scene& s) {
  std::unique_ptr<MrRenderer> r = backend.create(s.settings, s.cursor_dir, s.configs);
  if (!r) return std::nullopt;
  MrFrameBuffer out(s.settings.outputWidth, s.settings.outputHeight);
  const bool ok = mr_render_frame(r.get(), s.inputs(), out.output());
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quorvan::native_media::renderer::testing
