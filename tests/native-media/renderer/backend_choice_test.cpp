// Which backend an export gets: QUORVAN_RENDERER forces one; otherwise a software GL rasteriser or a
// machine without EGL gets the CPU backend. The log says which and why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "native-media/renderer/renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace quorvan::native_media::renderer {
namespace {

MrRendererSettings small() {
  MrRendererSettings s;
  s.outputWidth = 64;
  s.outputHeight = 36;
  return s;
}

struct NameCase {
  const char* gl_renderer;
  bool software;
};

TEST(RendererBackendChoice, SoftwareRasterisersAreRecognisedByName) {
  const NameCase cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"zink (llvmpipe)", true},
      {"Google SwiftShader", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) Xe Graphics)", false},
      {"", false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(mr_is_software_gl_renderer(c.gl_renderer), c.software) << c.gl_renderer;
}

TEST(RendererBackendChoice, ForcedByTheEnvironment) {
  struct Case {
    const char* value;
    MrBackend backend;
    bool forced;
  };
  const Case cases[] = {{"cpu", MrBackend::Cpu, true}, {"gl", MrBackend::Gl, true}};
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.set("QUORVAN_RENDERER", c.value);
    const MrBackendChoice choice = mr_choose_backend();
    EXPECT_EQ(choice.backend, c.backend) << c.value;
    EXPECT_EQ(choice.forced, c.forced) << c.value;
    EXPECT_EQ(choice.reason, std::string("QUORVAN_RENDERER=") + c.value);
  }
}

// On this machine the only GL is Mesa's software rasteriser (or none at all): the CPU backend is
// chosen, and the log line names the reason.
TEST(RendererBackendChoice, UnsetOnASoftwareRasteriserChoosesTheCpu) {
  testing::ScopedEnv env;
  env.unset("QUORVAN_RENDERER");
  const platform::gpu::GpuDevices devices = platform::gpu::list_devices();
  auto context = platform::gpu::GpuContext::create();
  if (context && !mr_is_software_gl_renderer((*context)->renderer_name()))
    GTEST_SKIP() << "this machine has a hardware GL renderer: " << (*context)->renderer_name();
  // With only Mesa's software device listed the choice is made without a context; otherwise a
  // context tells.
  const bool listed_software = devices.listed && devices.hardware == 0 && devices.software > 0;
  const std::string expected = listed_software ? "EGL offers only a software device"
                               : context ? "GL_RENDERER is " + (*context)->renderer_name() + ", a software rasteriser"
                                         : "no GPU context (" + context.error() + ")";
  context = platform::gpu::GpuContext::create();  // the probe's context is its own
  quorvan::testing::LogCapture log("native_media.renderer");
  std::unique_ptr<MrRenderer> r = mr_create(small(), std::nullopt, MrCursorConfigs{});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->backend(), MrBackend::Cpu);
  EXPECT_TRUE(log.has("info [MetalRenderer] Using the CPU backend: " + expected)) << log.all();
}

// The choice on a machine whose EGL lists only Mesa's software device loads no rasteriser into the
// process (a context would map the GL driver and LLVM, tens of MiB): checked in a fresh process.
void choose_and_look_at_the_mappings() {
  testing::ScopedEnv env;
  env.unset("QUORVAN_RENDERER");
  const MrBackendChoice choice = mr_choose_backend();
  std::ifstream maps("/proc/self/maps");
  std::string line, loaded;
  while (std::getline(maps, line)) {
    for (const char* lib : {"_dri.so", "libgallium", "libLLVM"})
      if (line.find(lib) != std::string::npos && loaded.find(lib) == std::string::npos)
        loaded += std::string(" ") + lib;
  }
  std::fprintf(stderr, "backend %s, loaded:%s\n", choice.backend == MrBackend::Cpu ? "cpu" : "gl",
               loaded.empty() ? " nothing" : loaded.c_str());
  std::exit(choice.backend == MrBackend::Cpu && loaded.empty() ? 0 : 1);
}

TEST(RendererBackendChoiceDeathTest, OnlyASoftwareDeviceChoosesTheCpuWithoutLoadingARasteriser) {
  const platform::gpu::GpuDevices devices = platform::gpu::list_devices();
  if (!(devices.listed && devices.hardware == 0 && devices.software > 0))
    GTEST_SKIP() << "EGL here lists " << devices.hardware << " hardware and " << devices.software
                 << " software devices";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(choose_and_look_at_the_mappings(), ::testing::ExitedWithCode(0), "backend cpu, loaded: nothing");
}

TEST(RendererBackendChoice, UnknownValueIsSaidAndChoosesAutomatically) {
  testing::ScopedEnv env;
  env.set("QUORVAN_RENDERER", "vulkan");
  const MrBackendChoice choice = mr_choose_backend();
  EXPECT_FALSE(choice.forced);
  EXPECT_TRUE(choice.reason.starts_with("QUORVAN_RENDERER=vulkan is neither gl nor cpu; ")) << choice.reason;
}

// A machine without EGL: the vendor library list points nowhere, in a fresh process (EGL reads it once).
void without_egl(const char* renderer_env, bool expect_renderer, const char* expect_line) {
  testing::ScopedEnv env;
  env.set("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json");
  env.set("__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent");
  if (renderer_env != nullptr) env.set("QUORVAN_RENDERER", renderer_env);
  else env.unset("QUORVAN_RENDERER");
  quorvan::testing::LogCapture log("native_media.renderer");
  std::unique_ptr<MrRenderer> r = mr_create(small(), std::nullopt, MrCursorConfigs{});
  std::fputs(log.all().c_str(), stderr);
  const bool as_expected = (r != nullptr) == expect_renderer && (!r || r->backend() == MrBackend::Cpu);
  std::fprintf(stderr, "%s\n", log.all().find(expect_line) != std::string::npos ? "LINE FOUND" : "LINE MISSING");
  std::exit(as_expected ? 0 : 1);
}

TEST(RendererBackendChoiceDeathTest, ForcedGlWithoutEglFailsWithTheRendererError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(without_egl("gl", false, "error [MetalRenderer] Failed to create Metal device: EGL"),
              ::testing::ExitedWithCode(0), "LINE FOUND");
}

TEST(RendererBackendChoiceDeathTest, UnsetWithoutEglChoosesTheCpu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(without_egl(nullptr, true, "info [MetalRenderer] Using the CPU backend: no GPU context (EGL"),
              ::testing::ExitedWithCode(0), "LINE FOUND");
}

}  // namespace
}  // namespace quorvan::native_media::renderer
