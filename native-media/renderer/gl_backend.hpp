#pragma once
// The OpenGL compute backend of the renderer.
#include <memory>
#include <optional>

#include "native-media/renderer/kernels.hpp"
#include "native-media/renderer/renderer.hpp"

namespace quorvan::native_media::renderer {

// Null after its log line when there is no GL 4.3 context or a kernel does not compile or link.
std::unique_ptr<MrRenderer> create_gl_renderer(const MrRendererSettings& settings,
                                               const std::optional<std::filesystem::path>& cursor_dir,
                                               const MrCursorConfigs& cursor_configs,
                                               const GlKernelSources& sources = gl_kernel_sources());

}  // namespace quorvan::native_media::renderer
