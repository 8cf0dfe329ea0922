// The GL backend itself: its uniform blocks lie where the host's records put their fields, a kernel
// that does not compile makes creation fail with its log line, and frames of changing sizes and
// strides come out whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include "native-media/renderer/gl_backend.hpp"
#include "native-media/renderer/kernels.hpp"
#include "native-media/renderer/renderer_core.hpp"
#include "native-media/renderer/scene.hpp"
#include "native-media/renderer/uniforms.hpp"
#include "platform/gpu/gpu.hpp"
#include "support/log_capture.hpp"

namespace quorvan::native_media::renderer::testing {
namespace {

namespace gpu = platform::gpu;

class GlBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = gpu::GpuContext::create();
    if (!ctx) GTEST_SKIP() << "no OpenGL 4.3 context here: " << ctx.error();
    context_ = std::move(*ctx);
  }
  std::unique_ptr<gpu::GpuContext> context_;
};

struct MemberOffset {
  const char* kernel;
  const char* name;
  std::size_t offset;
};

TEST_F(GlBackend, UniformBlocksHaveTheHostRecordsOffsets) {
  const GlKernelSources& k = gl_kernel_sources();
  const std::pair<const char*, const std::string*> kernels[] = {{"composite", &k.composite_frame},
                                                                {"masks", &k.apply_masks},
                                                                {"motion", &k.apply_motion_blur},
                                                                {"gradient", &k.fill_gradient}};
  const MemberOffset table[] = {
      {"composite", "FrameBlock.source_size", offsetof(FrameUniforms, source_size)},
      {"composite", "FrameBlock.border_radius", offsetof(FrameUniforms, border_radius)},
      {"composite", "FrameBlock.zoom_center", offsetof(FrameUniforms, zoom_center)},
      {"composite", "FrameBlock.background_color", offsetof(FrameUniforms, background_color)},
      {"composite", "FrameBlock.shadow_intensity", offsetof(FrameUniforms, shadow_intensity)},
      {"composite", "FrameBlock.shadow_offset", offsetof(FrameUniforms, shadow_offset)},
      {"composite", "FrameBlock.use_gradient", offsetof(FrameUniforms, use_gradient)},
      {"composite", "CursorBlock.hotspot", offsetof(CursorUniforms, hotspot)},
      {"composite", "CursorBlock.rotation", offsetof(CursorUniforms, rotation)},
      {"composite", "CursorBlock.click_effect_type", offsetof(CursorUniforms, click_effect_type)},
      {"composite", "CursorBlock.click_effect_color", offsetof(CursorUniforms, click_effect_color)},
      {"composite", "CursorBlock.click_progress", offsetof(CursorUniforms, click_progress)},
      {"composite", "WebcamBlock.border_width", offsetof(WebcamUniforms, border_width)},
      {"composite", "WebcamBlock.border_color", offsetof(WebcamUniforms, border_color)},
      {"composite", "WebcamBlock.mirror", offsetof(WebcamUniforms, mirror)},
      {"composite", "WebcamBlock.enabled", offsetof(WebcamUniforms, enabled)},
      {"composite", "DeviceFrameBlock.screen_size", offsetof(DeviceFrameUniforms, screen_size)},
      {"composite", "DeviceFrameBlock.enabled", offsetof(DeviceFrameUniforms, enabled)},
      {"masks", "MasksBlock.mask_count", offsetof(MasksBuffer, mask_count)},
      {"masks", "MasksBlock.masks[0].position", offsetof(MasksBuffer, masks)},
      {"masks", "MasksBlock.masks[0].mask_type", offsetof(MasksBuffer, masks) + offsetof(MaskUniforms, mask_type)},
      {"masks", "MasksBlock.masks[0].blur_radius", offsetof(MasksBuffer, masks) + offsetof(MaskUniforms, blur_radius)},
      {"masks", "MasksBlock.masks[7].opacity", offsetof(MasksBuffer, masks) + 7 * sizeof(MaskUniforms) + offsetof(MaskUniforms, opacity)},
      {"masks", "ShortcutBlock.has_shift", offsetof(ShortcutUniforms, has_shift)},
      {"masks", "ShortcutBlock.opacity", offsetof(ShortcutUniforms, opacity)},
      {"masks", "ShortcutBlock.position", offsetof(ShortcutUniforms, position)},
      {"motion", "MotionBlurBlock.cursor_intensity", offsetof(MotionBlurUniforms, cursor_intensity)},
      {"motion", "MotionBlurBlock.cursor_velocity", offsetof(MotionBlurUniforms, cursor_velocity)},
      {"motion", "MotionBlurBlock.cursor_position", offsetof(MotionBlurUniforms, cursor_position)},
      {"motion", "MotionBlurBlock.cursor_radius", offsetof(MotionBlurUniforms, cursor_radius)},
      {"motion", "MotionBlurBlock.screen_move_intensity", offsetof(MotionBlurUniforms, screen_move_intensity)},
      {"motion", "MotionBlurBlock.screen_move_velocity", offsetof(MotionBlurUniforms, screen_move_velocity)},
      {"motion", "MotionBlurBlock.screen_zoom_enabled", offsetof(MotionBlurUniforms, screen_zoom_enabled)},
      {"motion", "MotionBlurBlock.zoom_velocity", offsetof(MotionBlurUniforms, zoom_velocity)},
      {"motion", "MotionBlurBlock.zoom_center", offsetof(MotionBlurUniforms, zoom_center)},
      {"gradient", "GradientBlock.color2", offsetof(GradientUniforms, color2)},
      {"gradient", "GradientBlock.angle", offsetof(GradientUniforms, angle)},
  };
  for (const auto& [name, source] : kernels) {
    Result<gpu::GpuProgram> program = gpu::compile_compute_program(*source);
    ASSERT_TRUE(program.has_value()) << name << ": " << program.error();
    for (const MemberOffset& m : table) {
      if (std::strcmp(m.kernel, name) != 0) continue;
      GLuint index = GL_INVALID_INDEX;
      const char* names[] = {m.name};
      glGetUniformIndices(*program, 1, names, &index);
      ASSERT_NE(index, GL_INVALID_INDEX) << m.name << " is not an active uniform of " << name;
      GLint offset = -1;
      glGetActiveUniformsiv(*program, 1, &index, GL_UNIFORM_OFFSET, &offset);
      EXPECT_EQ(std::size_t(offset), m.offset) << m.name;
    }
    gpu::delete_program(*program);
  }
}

TEST_F(GlBackend, AKernelThatDoesNotCompileMakesCreationFail) {
  GlKernelSources broken = gl_kernel_sources();
  broken.apply_masks += "\nthis is not GLSL;\n";
  quorvan::testing::LogCapture log("native_media.renderer");
  MrRendererSettings settings;
  settings.outputWidth = 64;
  settings.outputHeight = 64;
  EXPECT_EQ(create_gl_renderer(settings, std::nullopt, MrCursorConfigs{}, broken), nullptr);
  EXPECT_NE(log.all().find("[MetalRenderer] Shader compile error: "), std::string::npos) << log.all();
}

TEST_F(GlBackend, FramesOfChangingSizeAndPaddedStridesComeOutWhole) {
  MrRendererSettings settings;
  settings.outputWidth = 37;
  settings.outputHeight = 21;
  auto r = create_gl_renderer(settings, std::nullopt, MrCursorConfigs{});
  ASSERT_NE(r, nullptr);
  struct Size {
    std::uint32_t w, h;
    std::size_t in_pad, out_pad;
  };
  // The screen's size changes between frames; strides with a partial pixel go through a packed copy.
  for (const Size& size : {Size{37, 21, 0, 0}, Size{74, 42, 8, 3}, Size{37, 21, 5, 12}}) {
    SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h << " pads " << size.in_pad << "/" << size.out_pad);
    const MrFrameBuffer picture = coded(size.w, size.h);
    std::vector<std::uint8_t> in((size.w * 4 + size.in_pad) * size.h);
    for (std::uint32_t y = 0; y < size.h; ++y)
      std::memcpy(in.data() + y * (size.w * 4 + size.in_pad), picture.pixel(0, y), size.w * 4);
    const MrFrame screen{size.w, size.h, size.w * 4 + size.in_pad, in.data()};
    const std::size_t out_stride = 37 * 4 + size.out_pad;
    std::vector<std::uint8_t> out(out_stride * 21, 0xAB);
    const MrOutputFrame output{37, 21, out_stride, out.data()};
    ASSERT_TRUE(mr_render_frame(r.get(), {.screen = screen}, output));
    const std::uint32_t scale = size.w / 37;
    for (std::uint32_t y : {0u, 10u, 20u}) {
      for (std::uint32_t x : {0u, 18u, 36u}) {
        const std::uint8_t* p = out.data() + y * out_stride + x * 4;
        EXPECT_EQ(p[0], x * scale) << x << "," << y;
        EXPECT_EQ(p[1], y * scale) << x << "," << y;
      }
    }
    if (size.out_pad > 0) {
      EXPECT_EQ(out[37 * 4], 0xAB) << "the padding after a row is left alone";
    }
  }
}

TEST_F(GlBackend, MissingOrMismatchedFramesAnswerFalse) {
  MrRendererSettings settings;
  settings.outputWidth = 16;
  settings.outputHeight = 16;
  auto r = create_gl_renderer(settings, std::nullopt, MrCursorConfigs{});
  ASSERT_NE(r, nullptr);
  MrFrameBuffer screen = coded(16, 16);
  MrFrameBuffer right(16, 16), wrong(17, 16);
  EXPECT_FALSE(mr_render_frame(nullptr, {.screen = screen.view()}, right.output()));
  EXPECT_FALSE(mr_render_frame(r.get(), {.screen = MrFrame{}}, right.output()));
  EXPECT_FALSE(mr_render_frame(r.get(), {.screen = screen.view()}, wrong.output()));
  EXPECT_TRUE(mr_render_frame(r.get(), {.screen = screen.view()}, right.output()));
}

TEST_F(GlBackend, ZeroOrHugeOutputSizesAreRefused) {
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{100000u, 10u}}) {
    MrRendererSettings settings;
    settings.outputWidth = w;
    settings.outputHeight = h;
    EXPECT_EQ(create_gl_renderer(settings, std::nullopt, MrCursorConfigs{}), nullptr) << w << "x" << h;
  }
}

TEST_F(GlBackend, RenderersLiveSideBySideAndAcrossThreads) {
  MrRendererSettings settings;
  settings.outputWidth = 32;
  settings.outputHeight = 32;
  settings.backgroundType = "color";
  settings.backgroundValue = "#ff0000";
  settings.padding = 0.25f;
  auto a = create_gl_renderer(settings, std::nullopt, MrCursorConfigs{});
  settings.backgroundValue = "#0000ff";
  auto b = create_gl_renderer(settings, std::nullopt, MrCursorConfigs{});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  MrFrameBuffer screen = coded(32, 32), out_a(32, 32), out_b(32, 32);
  std::thread other([&] {
    EXPECT_TRUE(mr_render_frame(b.get(), {.screen = screen.view()}, out_b.output()));
  });
  other.join();
  EXPECT_TRUE(mr_render_frame(a.get(), {.screen = screen.view()}, out_a.output()));
  EXPECT_EQ(out_a.pixel(0, 0)[0], 255);
  EXPECT_EQ(out_b.pixel(0, 0)[2], 255);
  EXPECT_EQ(out_b.pixel(0, 0)[0], 0);
}

}  // namespace
}  // namespace quorvan::native_media::renderer::testing
