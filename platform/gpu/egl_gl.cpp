// The GPU facility over EGL and desktop OpenGL (GLVND's libEGL and libOpenGL).
#include <cstring>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <fmt/format.h>

#include "platform/gpu/gpu.hpp"

namespace quorvan::platform::gpu {

namespace {

bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

EGLDisplay open_display() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display != nullptr) {
    if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
      EGLDisplay d = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
    }
    if (has_extension(client, "EGL_EXT_platform_device")) {
      auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
      EGLDeviceEXT devices[8];
      EGLint count = 0;
      if (query_devices != nullptr && query_devices(8, devices, &count)) {
        for (EGLint i = 0; i < count; ++i) {
          EGLDisplay d = get_platform_display(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
          if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
        }
      }
    }
  }
  EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
  return EGL_NO_DISPLAY;
}

}  // namespace

GpuDevices list_devices() {
  GpuDevices found;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_EXT_device_enumeration") && !has_extension(client, "EGL_EXT_device_base"))
    return found;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || query_string == nullptr) return found;
  EGLDeviceEXT devices[16];
  EGLint count = 0;
  if (!query_devices(16, devices, &count)) return found;
  found.listed = true;
  for (EGLint i = 0; i < count; ++i) {
    if (has_extension(query_string(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software")) ++found.software;
    else ++found.hardware;
  }
  return found;
}

Result<std::unique_ptr<GpuContext>> GpuContext::create() {
  EGLDisplay display = open_display();
  if (display == EGL_NO_DISPLAY) return fail("EGL: no display (neither surfaceless nor a device)");
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!has_extension(extensions, "EGL_KHR_surfaceless_context"))
    return fail("EGL: the display cannot make a context current without a surface");
  if (!eglBindAPI(EGL_OPENGL_API)) return fail("EGL: desktop OpenGL is not available");

  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!has_extension(extensions, "EGL_KHR_no_config_context")) {
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
    EGLint found = 0;
    if (!eglChooseConfig(display, wanted, &config, 1, &found) || found < 1) return fail("EGL: no usable configuration");
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 3,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return fail(fmt::format("EGL: no OpenGL 4.3 core context (error 0x{:x})", eglGetError()));
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    eglDestroyContext(display, context);
    return fail(fmt::format("EGL: the context cannot be made current (error 0x{:x})", eglGetError()));
  }
  std::unique_ptr<GpuContext> ctx(new GpuContext());  // stays current: the caller sets up its objects
  ctx->display_ = display;
  ctx->context_ = context;
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  ctx->renderer_ = renderer ? renderer : "";
  ctx->version_ = version ? version : "";
  return ctx;
}

GpuContext::~GpuContext() {
  // The display stays initialised: EGL displays are shared by every context of the process.
  if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
}

bool GpuContext::make_current() {
  if (eglGetCurrentContext() == context_) return true;
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

void GpuContext::release_current() {
  if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

Result<GpuProgram> compile_compute_program(std::string_view source) {
  GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  const GLchar* text = source.data();
  const GLint length = GLint(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint status = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  auto info_log = [](GLuint object, bool is_program) {
    GLint size = 0;
    if (is_program) glGetProgramiv(object, GL_INFO_LOG_LENGTH, &size);
    else glGetShaderiv(object, GL_INFO_LOG_LENGTH, &size);
    std::string log(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0) {
      if (is_program) glGetProgramInfoLog(object, size, nullptr, log.data());
      else glGetShaderInfoLog(object, size, nullptr, log.data());
    }
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
  };
  if (status != GL_TRUE) {
    std::string log = info_log(shader, false);
    glDeleteShader(shader);
    return fail("compile: " + log);
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  glDeleteShader(shader);
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  if (status != GL_TRUE) {
    std::string log = info_log(program, true);
    glDeleteProgram(program);
    return fail("link: " + log);
  }
  return program;
}

void delete_program(GpuProgram program) { glDeleteProgram(program); }

GpuTexture create_texture_rgba8(std::uint32_t width, std::uint32_t height) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, GLsizei(width), GLsizei(height));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

void delete_texture(GpuTexture texture) { glDeleteTextures(1, &texture); }

void upload_rgba8(GpuTexture texture, std::uint32_t width, std::uint32_t height, std::size_t stride,
                  const std::uint8_t* pixels) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(stride / 4));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void download_rgba8(GpuTexture texture, std::uint32_t width, std::uint32_t height, std::size_t stride,
                    std::uint8_t* pixels) {
  (void)height;
  (void)width;
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, GLint(stride / 4));
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

void copy_texture(GpuTexture from, GpuTexture to, std::int32_t x, std::int32_t y, std::uint32_t width,
                  std::uint32_t height) {
  glCopyImageSubData(from, GL_TEXTURE_2D, 0, x, y, 0, to, GL_TEXTURE_2D, 0, x, y, 0, GLsizei(width), GLsizei(height), 1);
}

GpuBuffer create_uniform_buffer(std::size_t size, unsigned binding) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_UNIFORM_BUFFER, buffer);
  glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(size), nullptr, GL_DYNAMIC_DRAW);
  glBindBufferBase(GL_UNIFORM_BUFFER, binding, buffer);
  return buffer;
}

void update_uniform_buffer(GpuBuffer buffer, const void* data, std::size_t size) {
  glBindBuffer(GL_UNIFORM_BUFFER, buffer);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, GLsizeiptr(size), data);
}

void delete_buffer(GpuBuffer buffer) { glDeleteBuffers(1, &buffer); }

void bind_sampler_texture(unsigned unit, GpuTexture texture) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

void bind_image(unsigned image_unit, GpuTexture texture, bool read, bool write) {
  const GLenum access = read && write ? GL_READ_WRITE : write ? GL_WRITE_ONLY : GL_READ_ONLY;
  glBindImageTexture(image_unit, texture, 0, GL_FALSE, 0, access, GL_RGBA8);
}

void dispatch_region(GpuProgram program, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  glUseProgram(program);
  glUniform2i(0, x, y);
  glUniform2i(1, x + std::int32_t(width), y + std::int32_t(height));
  glDispatchCompute((width + 15) / 16, (height + 15) / 16, 1);
}

void barrier() { glMemoryBarrier(GL_ALL_BARRIER_BITS); }
void finish() { glFinish(); }

std::string take_error() {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return {};
  while (glGetError() != GL_NO_ERROR) {
  }
  return fmt::format("GL error 0x{:x}", error);
}

}  // namespace quorvan::platform::gpu
