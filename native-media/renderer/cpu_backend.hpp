#pragma once
// The CPU backend of the renderer: the five kernels in C++ over row bands on a pool of threads sized
// to the processors this process may use. It computes every pixel with the same single-precision
// arithmetic, in the same order, as the GL kernels, and touches only the pixels a pass can change.
#include <memory>
#include <optional>

#include "native-media/renderer/renderer.hpp"

namespace quorvan::native_media::renderer {

// Null after its log line when the output size is not usable. `threads` 0: one per usable processor.
std::unique_ptr<MrRenderer> create_cpu_renderer(const MrRendererSettings& settings,
                                                const std::optional<std::filesystem::path>& cursor_dir,
                                                const MrCursorConfigs& cursor_configs, unsigned threads = 0);

}  // namespace quorvan::native_media::renderer
