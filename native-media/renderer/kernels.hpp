#pragma once
// The five compute kernels as GLSL text, compiled at run time by the GL backend. One thread per
// output pixel, groups of 16 × 16; every kernel returns at once for a pixel outside the output, and
// adds `u_origin` (location 0) to its position so a pass can be dispatched over part of the frame.
#include <string>

namespace quorvan::native_media::renderer {

struct GlKernelSources {
  std::string composite_frame;
  std::string fill_gradient;
  std::string fill_image;
  std::string apply_masks;
  std::string apply_motion_blur;
};

const GlKernelSources& gl_kernel_sources();

// Uniform block binding points shared by the host and the kernels.
enum GlBinding : unsigned {
  kBindFrame = 0,
  kBindCursor = 1,
  kBindWebcam = 2,
  kBindDevice = 3,
  kBindMasks = 4,
  kBindShortcut = 5,
  kBindOutputSize = 6,
  kBindMotionBlur = 7,
  kBindGradient = 8,
};

}  // namespace quorvan::native_media::renderer
