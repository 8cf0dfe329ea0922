#include "native-media/renderer/renderer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "native-media/renderer/cpu_backend.hpp"
#include "native-media/renderer/gl_backend.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::renderer {

namespace {
std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("native_media.renderer"); }
}  // namespace

bool mr_is_software_gl_renderer(std::string_view gl_renderer) {
  std::string lower(gl_renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software", "swiftshader", "lavapipe"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

MrBackendChoice mr_choose_backend() {
  const char* forced = std::getenv("QUORVAN_RENDERER");
  const std::string_view value = forced != nullptr ? forced : "";
  if (value == "gl") return {MrBackend::Gl, true, "QUORVAN_RENDERER=gl"};
  if (value == "cpu") return {MrBackend::Cpu, true, "QUORVAN_RENDERER=cpu"};
  std::string prefix;
  if (!value.empty()) prefix = "QUORVAN_RENDERER=" + std::string(value) + " is neither gl nor cpu; ";
  // Only Mesa's software device: no context is made (it would load the rasteriser) to learn what its
  // name would say.
  const platform::gpu::GpuDevices devices = platform::gpu::list_devices();
  if (devices.listed && devices.hardware == 0 && devices.software > 0)
    return {MrBackend::Cpu, false, prefix + "EGL offers only a software device"};
  Result<std::unique_ptr<platform::gpu::GpuContext>> context = platform::gpu::GpuContext::create();
  if (!context) return {MrBackend::Cpu, false, prefix + "no GPU context (" + context.error() + ")"};
  const std::string& name = (*context)->renderer_name();
  if (mr_is_software_gl_renderer(name))
    return {MrBackend::Cpu, false, prefix + "GL_RENDERER is " + name + ", a software rasteriser"};
  return {MrBackend::Gl, false, prefix + "GL_RENDERER is " + name};
}

std::unique_ptr<MrRenderer> mr_create(const MrRendererSettings& settings,
                                      const std::optional<std::filesystem::path>& cursor_dir,
                                      const MrCursorConfigs& cursor_configs, MrBackend backend) {
  switch (backend) {
    case MrBackend::Gl: return create_gl_renderer(settings, cursor_dir, cursor_configs);
    case MrBackend::Cpu: return create_cpu_renderer(settings, cursor_dir, cursor_configs);
  }
  return nullptr;
}

std::unique_ptr<MrRenderer> mr_create(const MrRendererSettings& settings,
                                      const std::optional<std::filesystem::path>& cursor_dir,
                                      const MrCursorConfigs& cursor_configs) {
  const MrBackendChoice choice = mr_choose_backend();
  const char* name = choice.backend == MrBackend::Gl ? "GL" : "CPU";
  log()->info("[MetalRenderer] Using the {} backend: {}", name, choice.reason);
  std::unique_ptr<MrRenderer> renderer = mr_create(settings, cursor_dir, cursor_configs, choice.backend);
  // A hardware context whose kernels fail to build still exports, on the CPU, unless GL was asked for.
  if (!renderer && choice.backend == MrBackend::Gl && !choice.forced) {
    log()->warn("[MetalRenderer] The GL backend could not be created; using the CPU backend");
    renderer = mr_create(settings, cursor_dir, cursor_configs, MrBackend::Cpu);
  }
  return renderer;
}

bool mr_render_frame(MrRenderer* renderer, const MrFrameInputs& in, const MrOutputFrame& output) {
  if (renderer == nullptr || in.screen.empty() || output.empty()) return false;
  return renderer->render_frame(in, output);
}

}  // namespace quorvan::native_media::renderer
