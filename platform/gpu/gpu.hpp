#pragma once
// The GPU facility: an OpenGL 4.3 core context through EGL with no window and no display
// (surfaceless Mesa, or the first EGL device), compute programs compiled from GLSL text at run time,
// and RGBA8 textures with uploads, read-backs and copies. One context per user; every call below
// needs the context current on the calling thread (make_current).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform::gpu {

using GpuTexture = unsigned;
using GpuProgram = unsigned;
using GpuBuffer = unsigned;

class GpuContext {
 public:
  // A context, or the reason there is none ("EGL: no display", "GL 4.3 core context not available", ...).
  static Result<std::unique_ptr<GpuContext>> create();
  ~GpuContext();
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  // Makes the context current on this thread (cheap when it already is).
  bool make_current();
  // Leaves no context current on this thread, so another thread may take this one.
  void release_current();
  const std::string& renderer_name() const { return renderer_; }
  const std::string& version() const { return version_; }

 private:
  GpuContext() = default;
  void* display_ = nullptr;
  void* context_ = nullptr;
  std::string renderer_;
  std::string version_;
};

// What EGL's device list holds, learnt without a display or a context (so without loading a
// rasteriser): how many devices are hardware ones (a DRM device or a vendor's) and how many are
// Mesa's software device. `listed` is false when EGL cannot list its devices (no EGL, no device
// enumeration): then only a context tells.
struct GpuDevices {
  bool listed = false;
  int hardware = 0;
  int software = 0;
};
GpuDevices list_devices();

// Compiles and links one compute shader. Errors: "compile: <log>" or "link: <log>".
Result<GpuProgram> compile_compute_program(std::string_view source);
void delete_program(GpuProgram program);

// An immutable RGBA8 texture of the given size, nearest filtering, contents undefined.
GpuTexture create_texture_rgba8(std::uint32_t width, std::uint32_t height);
void delete_texture(GpuTexture texture);
// Rows top first, `stride` bytes apart (a multiple of 4, at least width × 4).
void upload_rgba8(GpuTexture texture, std::uint32_t width, std::uint32_t height, std::size_t stride,
                  const std::uint8_t* pixels);
void download_rgba8(GpuTexture texture, std::uint32_t width, std::uint32_t height, std::size_t stride,
                    std::uint8_t* pixels);
void copy_texture(GpuTexture from, GpuTexture to, std::int32_t x, std::int32_t y, std::uint32_t width,
                  std::uint32_t height);

// A uniform buffer of `size` bytes bound at `binding`, and its update.
GpuBuffer create_uniform_buffer(std::size_t size, unsigned binding);
void update_uniform_buffer(GpuBuffer buffer, const void* data, std::size_t size);
void delete_buffer(GpuBuffer buffer);

// Binds `texture` as the sampled texture of `unit`, or as the RGBA8 image of `image_unit`.
void bind_sampler_texture(unsigned unit, GpuTexture texture);
void bind_image(unsigned image_unit, GpuTexture texture, bool read, bool write);
// Runs `program` over the pixels [x, x + width) × [y, y + height) in groups of 16 × 16; the kernel
// reads the origin from the uniform at location 0 and the end (exclusive) from location 1.
void dispatch_region(GpuProgram program, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
// Makes every earlier write visible to later passes, copies and read-backs.
void barrier();
void finish();
// The first pending GL error as text, or empty.
std::string take_error();

}  // namespace quorvan::platform::gpu
