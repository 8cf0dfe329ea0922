#include "native-media/renderer/renderer.hpp"

#include "native-media/renderer/gl_backend.hpp"

namespace quorvan::native_media::renderer {

std::unique_ptr<MrRenderer> mr_create(const MrRendererSettings& settings,
                                      const std::optional<std::filesystem::path>& cursor_dir,
                                      const MrCursorConfigs& cursor_configs, MrBackend backend) {
  switch (backend) {
    case MrBackend::Gl: return create_gl_renderer(settings, cursor_dir, cursor_configs);
  }
  return nullptr;
}

std::unique_ptr<MrRenderer> mr_create(const MrRendererSettings& settings,
                                      const std::optional<std::filesystem::path>& cursor_dir,
                                      const MrCursorConfigs& cursor_configs) {
  return mr_create(settings, cursor_dir, cursor_configs, MrBackend::Gl);
}

bool mr_render_frame(MrRenderer* renderer, const MrFrame& screen, const MrFrame* webcam, const VexCursorState* cursor,
                     const MrWebcamOverlay* webcam_overlay, const VexZoomState* zoom, const MrMaskRegion* masks,
                     std::size_t mask_count, const MrShortcutOverlay* shortcut, const MrMotionBlurParams* motion_blur,
                     const MrOutputFrame& output) {
  if (renderer == nullptr || screen.empty() || output.empty()) return false;
  const std::span<const MrMaskRegion> mask_list =
      masks != nullptr ? std::span<const MrMaskRegion>(masks, mask_count) : std::span<const MrMaskRegion>();
  return renderer->render_frame(screen, webcam, cursor, webcam_overlay, zoom, mask_list, shortcut, motion_blur, output);
}

}  // namespace quorvan::native_media::renderer
