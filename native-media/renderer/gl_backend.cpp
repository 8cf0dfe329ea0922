#include "native-media/renderer/gl_backend.hpp"

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <spdlog/spdlog.h>

#include "native-media/renderer/renderer_core.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::renderer {

namespace gpu = platform::gpu;

namespace {

// Looked up on every use, so a test that captures the logger sees every line.
std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("native_media.renderer"); }

struct SizedTexture {
  gpu::GpuTexture texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Recreated when the size changes (textures are immutable in size).
  void ensure(std::uint32_t w, std::uint32_t h) {
    if (texture != 0 && width == w && height == h) return;
    release();
    texture = gpu::create_texture_rgba8(w, h);
    width = w;
    height = h;
  }
  void release() {
    if (texture != 0) gpu::delete_texture(texture);
    texture = 0;
    width = height = 0;
  }
};

// The context is current only during a call, so the renderer may be created, used and destroyed on
// different threads, and several renderers may share one.
class CurrentContext {
 public:
  explicit CurrentContext(gpu::GpuContext& context) : context_(context), ok_(context.make_current()) {}
  ~CurrentContext() {
    if (ok_) context_.release_current();
  }
  bool ok() const { return ok_; }

 private:
  gpu::GpuContext& context_;
  bool ok_;
};

class GlRenderer final : public MrCoreRenderer {
 public:
  GlRenderer(const MrRendererSettings& settings, const std::optional<std::filesystem::path>& cursor_dir,
             const MrCursorConfigs& configs, std::unique_ptr<gpu::GpuContext> context)
      : MrCoreRenderer(settings, cursor_dir, configs), ctx_(std::move(context)) {}

  ~GlRenderer() override {
    CurrentContext current(*ctx_);
    if (!current.ok()) return;
    for (auto& [key, p] : programs_)
      if (p != 0) gpu::delete_program(p);
    for (gpu::GpuBuffer b : buffers_) gpu::delete_buffer(b);
    for (gpu::GpuTexture t : {dummy_, fallback_cursor_, background_image_, device_frame_, device_mask_})
      if (t != 0) gpu::delete_texture(t);
    for (auto& [id, t] : cursors_) gpu::delete_texture(t);
    for (SizedTexture* t : {&background_, &source_, &webcam_, &output_, &scratch_masks_, &scratch_blur_}) t->release();
  }

  bool init(const GlKernelSources& sources) {
    CurrentContext current(*ctx_);
    if (!current.ok()) return false;
    sources_ = sources;
    // Every kernel with all its features now, so a fault in a kernel fails creation; the builds
    // with fewer features are made on first use.
    for (Kernel k : {kComposite, kGradient, kImage, kMasks, kMotion})
      if (program(k, kAllFeatures) == 0) return false;

    const std::pair<std::size_t, unsigned> blocks[] = {
        {sizeof(FrameUniforms), kBindFrame},       {sizeof(CursorUniforms), kBindCursor},
        {sizeof(WebcamUniforms), kBindWebcam},     {sizeof(DeviceFrameUniforms), kBindDevice},
        {sizeof(MasksBuffer), kBindMasks},         {sizeof(ShortcutUniforms), kBindShortcut},
        {2 * sizeof(float), kBindOutputSize},      {sizeof(MotionBlurUniforms), kBindMotionBlur},
        {sizeof(GradientUniforms), kBindGradient}};
    for (const auto& [size, binding] : blocks) buffers_[binding] = gpu::create_uniform_buffer(size, binding);

    const std::uint8_t clear[4] = {0, 0, 0, 0};
    dummy_ = upload_image(1, 1, 4, clear);
    for (const auto& [id, image] : core_.cursor_images()) cursors_.emplace(id, upload_image(image));
    if (!core_.cursor_images().contains("arrow")) fallback_cursor_ = upload_image(core_.default_cursor());
    if (core_.background_image()) background_image_ = upload_image(*core_.background_image());
    core_.release_background_image();  // the texture holds it now
    if (core_.device_frame()) device_frame_ = upload_image(*core_.device_frame());
    if (core_.device_mask()) device_mask_ = upload_image(*core_.device_mask());
    output_.ensure(W(), H());

    // A painted background is the same for every frame: paint it once and copy it in per frame.
    if (core_.uses_painted_background()) {
      background_.ensure(W(), H());
      if (core_.gradient()) {
        const MrGradient& g = *core_.gradient();
        GradientUniforms u{{g.color1.r, g.color1.g, g.color1.b, g.color1.a},
                           {g.color2.r, g.color2.g, g.color2.b, g.color2.a},
                           g.angle,
                           {}};
        gpu::update_uniform_buffer(buffers_[kBindGradient], &u, sizeof u);
        gpu::bind_image(0, background_.texture, false, true);
        gpu::dispatch_region(program(kGradient, kAllFeatures), 0, 0, W(), H());
      } else {
        gpu::bind_sampler_texture(0, background_image_);
        gpu::bind_image(0, background_.texture, false, true);
        gpu::dispatch_region(program(kImage, kAllFeatures), 0, 0, W(), H());
      }
      gpu::barrier();
    }
    if (std::string error = gpu::take_error(); !error.empty()) {
      log()->error("[MetalRenderer] Failed to set up the renderer: {}", error);
      return false;
    }
    log()->info("[MetalRenderer] Created successfully for {}x{} output ({}, {})", W(), H(), ctx_->renderer_name(),
               ctx_->version());
    return true;
  }

  MrBackend backend() const override { return MrBackend::Gl; }

  bool render_frame(const MrFrameInputs& in, const MrOutputFrame& output) override {
    const MrFrame& screen = in.screen;
    const MrFrame* webcam = in.webcam ? &*in.webcam : nullptr;
    if (!frames_fit(screen, output)) return false;
    CurrentContext current(*ctx_);
    if (!current.ok()) {
      log()->error("[MetalRenderer] Command buffer failed: the GL context cannot be made current");
      return false;
    }
    Stopwatch watch(profiling_, gpu::finish);
    const MrFrameRecords r =
        core_.fill_records(screen.width, screen.height, in);

    // Upload.
    source_.ensure(screen.width, screen.height);
    upload(source_.texture, screen);
    gpu::GpuTexture webcam_texture = dummy_;
    if (r.webcam_enabled && webcam != nullptr && !webcam->empty() && webcam->stride >= std::size_t(webcam->width) * 4) {
      webcam_.ensure(webcam->width, webcam->height);
      upload(webcam_.texture, *webcam);
      webcam_texture = webcam_.texture;
    }
    watch.lap(timings_.upload_ms);

    // Background.
    if (core_.uses_painted_background()) gpu::copy_texture(background_.texture, output_.texture, 0, 0, W(), H());
    gpu::barrier();
    watch.lap(timings_.background_ms);

    // Composite.
    gpu::update_uniform_buffer(buffers_[kBindFrame], &r.frame, sizeof r.frame);
    gpu::update_uniform_buffer(buffers_[kBindCursor], &r.cursor, sizeof r.cursor);
    gpu::update_uniform_buffer(buffers_[kBindWebcam], &r.webcam, sizeof r.webcam);
    gpu::update_uniform_buffer(buffers_[kBindDevice], &r.device, sizeof r.device);
    gpu::GpuTexture cursor_texture = fallback_cursor_;
    if (!r.cursor_image_id.empty()) cursor_texture = cursors_.find(r.cursor_image_id)->second;
    else if (auto arrow = cursors_.find("arrow"); arrow != cursors_.end()) cursor_texture = arrow->second;
    gpu::bind_sampler_texture(0, source_.texture);
    gpu::bind_sampler_texture(1, webcam_texture);
    gpu::bind_sampler_texture(2, cursor_texture);
    gpu::bind_sampler_texture(4, device_frame_ != 0 ? device_frame_ : dummy_);
    gpu::bind_sampler_texture(5, device_mask_ != 0 ? device_mask_ : dummy_);
    gpu::bind_image(0, output_.texture, true, true);
    if (!run_plan(kComposite, dispatch_everywhere_ ? mr_plan_everywhere(kAllFeatures, W(), H())
                                                   : mr_plan_pass(r.composite_regions, W(), H())))
      return false;
    gpu::barrier();
    watch.lap(timings_.composite_ms);

    // Masks and the keystroke pill, over the rectangles they can change.
    const MrPassPlan mask_plan = dispatch_everywhere_ ? mr_plan_everywhere(kAllFeatures, W(), H())
                                                      : mr_plan_pass(r.mask_regions, W(), H());
    if (r.run_masks && mask_plan.count > 0) {
      scratch_masks_.ensure(W(), H());
      gpu::copy_texture(output_.texture, scratch_masks_.texture, 0, 0, W(), H());
      gpu::barrier();
      const float size[2] = {float(W()), float(H())};
      gpu::update_uniform_buffer(buffers_[kBindMasks], &r.masks, sizeof r.masks);
      gpu::update_uniform_buffer(buffers_[kBindShortcut], &r.shortcut, sizeof r.shortcut);
      gpu::update_uniform_buffer(buffers_[kBindOutputSize], size, sizeof size);
      gpu::bind_sampler_texture(0, scratch_masks_.texture);
      gpu::bind_image(0, output_.texture, false, true);
      if (!run_plan(kMasks, mask_plan)) return false;
      gpu::barrier();
    }
    watch.lap(timings_.masks_ms);

    // Motion blur: from the output into the second scratch texture and back, where a channel is active.
    const MrPassPlan motion_plan = dispatch_everywhere_ ? mr_plan_everywhere(kAllFeatures, W(), H())
                                                        : mr_plan_pass(r.motion_regions, W(), H());
    if (r.run_motion_blur && motion_plan.count > 0) {
      scratch_blur_.ensure(W(), H());
      gpu::update_uniform_buffer(buffers_[kBindMotionBlur], &r.motion, sizeof r.motion);
      gpu::bind_sampler_texture(0, output_.texture);
      gpu::bind_image(0, scratch_blur_.texture, false, true);
      if (!run_plan(kMotion, motion_plan)) return false;
      gpu::barrier();
      for (int i = 0; i < motion_plan.count; ++i) {
        const MrRect& rect = motion_plan.cells[std::size_t(i)].rect;
        gpu::copy_texture(scratch_blur_.texture, output_.texture, rect.x0, rect.y0, std::uint32_t(rect.x1 - rect.x0),
                          std::uint32_t(rect.y1 - rect.y0));
      }
      gpu::barrier();
    }
    watch.lap(timings_.motion_blur_ms);

    // Read-back into the caller's buffer.
    if (output.stride % 4 == 0) {
      gpu::download_rgba8(output_.texture, W(), H(), output.stride, output.pixels);
    } else {
      staging_.resize(std::size_t(W()) * H() * 4);
      gpu::download_rgba8(output_.texture, W(), H(), std::size_t(W()) * 4, staging_.data());
      for (std::uint32_t y = 0; y < H(); ++y)
        std::memcpy(output.row(y), staging_.data() + std::size_t(y) * W() * 4, std::size_t(W()) * 4);
    }
    watch.lap(timings_.readback_ms);
    if (profiling_) ++timings_.frames;

    if (std::string error = gpu::take_error(); !error.empty()) {
      log()->error("[MetalRenderer] Command buffer failed: {}", error);
      return false;
    }
    return true;
  }

 private:
  std::uint32_t W() const { return settings_.outputWidth; }
  std::uint32_t H() const { return settings_.outputHeight; }

  enum Kernel : std::uint32_t { kComposite, kGradient, kImage, kMasks, kMotion };
  static constexpr std::uint32_t kAllFeatures = 0xFFFF;

  // The build of a kernel with the given features (compiled on first use); 0 after its log line.
  gpu::GpuProgram program(Kernel kernel, std::uint32_t features) {
    const std::uint64_t key = (std::uint64_t(kernel) << 32) | features;
    if (auto found = programs_.find(key); found != programs_.end()) return found->second;
    static constexpr const char* kNames[] = {"composite", "gradient", "image", "masks", "motion blur"};
    const std::string* base[] = {&sources_.composite_frame, &sources_.fill_gradient, &sources_.fill_image,
                                 &sources_.apply_masks, &sources_.apply_motion_blur};
    std::string source = *base[kernel];
    if (features != kAllFeatures) {
      const std::size_t line_end = source.find('\n');
      source.insert(line_end == std::string::npos ? source.size() : line_end + 1,
                    "#define FEATURES " + std::to_string(features) + "\n");
    }
    Result<gpu::GpuProgram> built = gpu::compile_compute_program(source);
    if (!built) {
      if (built.error().starts_with("compile: "))
        log()->error("[MetalRenderer] Shader compile error: {}", built.error().substr(9));
      else
        log()->error("[MetalRenderer] Failed to create {} pipeline: {}", kNames[kernel], built.error());
      programs_.emplace(key, 0);
      return 0;
    }
    programs_.emplace(key, *built);
    return *built;
  }

  bool run_plan(Kernel kernel, const MrPassPlan& plan) {
    for (int i = 0; i < plan.count; ++i) {
      const MrCell& cell = plan.cells[std::size_t(i)];
      const gpu::GpuProgram p = program(kernel, cell.features);
      if (p == 0) return false;
      gpu::dispatch_region(p, cell.rect.x0, cell.rect.y0, std::uint32_t(cell.rect.x1 - cell.rect.x0),
                           std::uint32_t(cell.rect.y1 - cell.rect.y0));
    }
    return true;
  }

  gpu::GpuTexture upload_image(std::uint32_t w, std::uint32_t h, std::size_t stride, const std::uint8_t* pixels) {
    gpu::GpuTexture t = gpu::create_texture_rgba8(w, h);
    gpu::upload_rgba8(t, w, h, stride, pixels);
    return t;
  }
  gpu::GpuTexture upload_image(const MrFrameBuffer& image) {
    return upload_image(image.width(), image.height(), image.stride(), image.data());
  }

  // Rows whose stride is not a whole number of pixels go through a tightly packed copy.
  void upload(gpu::GpuTexture texture, const MrFrame& frame) {
    if (frame.stride % 4 == 0) {
      gpu::upload_rgba8(texture, frame.width, frame.height, frame.stride, frame.pixels);
      return;
    }
    const std::size_t row = std::size_t(frame.width) * 4;
    staging_.resize(row * frame.height);
    for (std::uint32_t y = 0; y < frame.height; ++y) std::memcpy(staging_.data() + y * row, frame.row(y), row);
    gpu::upload_rgba8(texture, frame.width, frame.height, row, staging_.data());
  }

  std::unique_ptr<gpu::GpuContext> ctx_;
  GlKernelSources sources_;
  std::map<std::uint64_t, gpu::GpuProgram> programs_;
  gpu::GpuBuffer buffers_[kBindGradient + 1] = {};
  gpu::GpuTexture dummy_ = 0, fallback_cursor_ = 0, background_image_ = 0, device_frame_ = 0, device_mask_ = 0;
  std::map<std::string, gpu::GpuTexture, std::less<>> cursors_;
  SizedTexture background_, source_, webcam_, output_, scratch_masks_, scratch_blur_;
  std::vector<std::uint8_t> staging_;
};

}  // namespace

std::unique_ptr<MrRenderer> create_gl_renderer(const MrRendererSettings& settings,
                                               const std::optional<std::filesystem::path>& cursor_dir,
                                               const MrCursorConfigs& cursor_configs, const GlKernelSources& sources) {
  if (settings.outputWidth == 0 || settings.outputHeight == 0 || settings.outputWidth > 16384 ||
      settings.outputHeight > 16384) {
    log()->error("[MetalRenderer] Failed to create Metal device: output size {}x{} is not usable", settings.outputWidth,
                settings.outputHeight);
    return nullptr;
  }
  Result<std::unique_ptr<gpu::GpuContext>> context = gpu::GpuContext::create();
  if (!context) {
    log()->error("[MetalRenderer] Failed to create Metal device: {}", context.error());
    return nullptr;
  }
  auto renderer = std::make_unique<GlRenderer>(settings, cursor_dir, cursor_configs, std::move(*context));
  if (!renderer->init(sources)) return nullptr;
  return renderer;
}

}  // namespace quorvan::native_media::renderer
