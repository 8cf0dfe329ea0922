#include "native-media/export/exporter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "native-media/export/animation.hpp"
#include "native-media/export/finishing.hpp"
#include "native-media/export/frame_cache.hpp"
#include "native-media/export/parse.hpp"
#include "native-media/export/video_io.hpp"
#include "native-media/renderer/resources.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::export_ {

namespace fs = std::filesystem;
using namespace renderer;

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native_media::export"); }

std::atomic<bool> g_busy{false};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A queue of at most `capacity` items between two threads; push waits while it is full.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  void push(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }
  T pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
};

// What the decode thread hands to the export thread.
struct Decoded {
  enum class Kind { SegmentBegin, Frame, SegmentEnd, Done } kind = Kind::Done;
  std::size_t segment = 0;
  bool started = false;  // SegmentBegin: the reader is positioned
  RgbaImage* picture = nullptr;
  double pts = 0;
};

// What the export thread hands to the encode thread: one rendered picture written as `count`
// output frames from number `first` on, or the end.
struct EncodeJob {
  RgbaImage* picture = nullptr;  // null: no more jobs
  std::int64_t first = 0;
  std::int64_t count = 0;
};

constexpr std::size_t kDecodePool = 3;
constexpr std::size_t kOutputPool = 4;

MrFrame view_of(const RgbaImage& img) {
  return MrFrame{static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                 static_cast<std::size_t>(img.stride), img.pixels.data()};
}

MrOutputFrame output_of(RgbaImage& img) {
  return MrOutputFrame{static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                       static_cast<std::size_t>(img.stride), img.pixels.data()};
}

std::uint8_t channel(float f) { return static_cast<std::uint8_t>(std::clamp(std::lround(f * 255.0f), 0L, 255L)); }

// The webcam overlay of a frame at the smoothed zoom level.
MrWebcamOverlay webcam_overlay(const VexWebcamSettings& s, float level, float W, float H) {
  MrWebcamOverlay o;
  if (!s.enabled) return o;
  float shrink = s.scale_on_zoom > 0 ? std::clamp(s.scale_on_zoom, 0.2f, 1.0f) : 0.7f;
  float factor = level > 1 && shrink < 1 ? 1 - (1 - shrink) * std::min(level - 1, 1.0f) : 1.0f;
  float size = s.size * W * factor;
  o.enabled = true;
  o.size = size;
  if (s.anchor == "top-left") {
    o.x = s.margin_x;
    o.y = s.margin_y;
  } else if (s.anchor == "top-right") {
    o.x = W - size - s.margin_x;
    o.y = s.margin_y;
  } else if (s.anchor == "bottom-left") {
    o.x = s.margin_x;
    o.y = H - size - s.margin_y;
  } else {
    o.x = W - size - s.margin_x;
    o.y = H - size - s.margin_y;
  }
  o.shape = s.shape;
  o.cornerRadius = s.shape == "circle" ? size * 0.5f : s.corner_radius * factor;
  o.borderWidth = s.border_width * factor;
  MrColor c = mr_parse_hex_color(s.border_color);
  o.borderColor = MrBorderColor{channel(c.r), channel(c.g), channel(c.b), 255};
  o.mirror = s.mirror;
  return o;
}

// The masks in force at source time t, faded over 0.2 s at both ends.
void masks_at(std::span<const VexMask> masks, double t, std::vector<MrMaskRegion>& out) {
  out.clear();
  for (const VexMask& m : masks) {
    if (m.isDisabled || t < m.startTime || t > m.endTime) continue;
    double fade = std::max(0.0, std::min({1.0, (m.endTime - t) / 0.2, (t - m.startTime) / 0.2}));
    out.push_back(MrMaskRegion{m.type, m.x, m.y, m.width, m.height, static_cast<float>(m.blur * fade),
                               static_cast<float>(mr_faded_mask_opacity(m.opacity, fade))});
  }
}

// The keystroke overlay at source time t: the newest key press with command, control or option held
// that is younger than the display duration; it fades during its last 0.2 s.
MrShortcutOverlay shortcut_at(const VexShortcutSettings& s, std::span<const VexInputEvent> events, double t) {
  MrShortcutOverlay o;
  if (!s.enabled) return o;
  const float D = s.display_duration > 0 ? s.display_duration : 1.5f;
  const float A = s.opacity > 0 ? s.opacity : 0.9f;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const VexInputEvent& e = *it;
    if (e.type != "keypress" || !(e.hasCommand || e.hasControl || e.hasOption)) continue;
    double age = t - e.timestamp / 1000.0;
    if (age < 0 || age >= D) continue;
    o.hasCommand = e.hasCommand;
    o.hasControl = e.hasControl;
    o.hasOption = e.hasOption;
    o.hasShift = e.hasShift;
    o.key = e.key;
    o.position = s.position;
    float opacity = A;
    if (age > D - 0.2) opacity *= static_cast<float>(1 - (age - (D - 0.2)) / 0.2);
    o.opacity = opacity;
    break;
  }
  return o;
}

std::int32_t failure(VexExportResult& result, std::string text) {
  log()->error("[VideoExporter] {}", text);
  result.success = false;
  result.error = std::move(text);
  return -1;
}

// Removes a file on every way out unless kept.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  const std::string& path() const { return path_; }
  void forget() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::optional<ExportBusy> ExportBusy::try_take() {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return std::nullopt;
  return ExportBusy();
}

ExportBusy::~ExportBusy() {
  if (held_) g_busy.store(false);
}

bool vex_is_gif_path(std::string_view path) {
  std::string ext = fs::path(std::string(path)).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".gif";
}

std::int64_t vex_total_frames(std::span<const VexSegment> segments, double video_duration, int fps) {
  double seconds = 0;
  if (segments.empty()) {
    seconds = video_duration;
  } else {
    for (const VexSegment& s : segments) seconds += (s.end - s.start) * (s.timeScale > 0 ? s.timeScale : 1);
  }
  double frames = fps * seconds;
  if (!std::isfinite(frames)) return 0;
  return static_cast<std::int64_t>(frames);
}

std::int32_t vex_export(const VexExportConfig& config, const VexProgressCallback& progress, VexExportResult& result) {
  result = VexExportResult{};
  auto permit = ExportBusy::try_take();
  if (!permit) {
    result.error = "Export already in progress";
    return -1;
  }
  return vex_export(config, progress, result, std::move(*permit));
}

std::int32_t vex_export(const VexExportConfig& config, const VexProgressCallback& progress, VexExportResult& result,
                        ExportBusy permit) {
  (void)permit;  // held until the export returns
  result = VexExportResult{};
  auto report = [&](std::string_view message, double fraction) {
    if (progress) progress(message, static_cast<float>(fraction));
  };
  const int fps = std::max(1, config.fps);
  const double frame_period = 1.0 / fps;

  log()->info("[VideoExporter] Starting export: {} -> {}", config.screen_path, config.output_path);
  log()->info("[VideoExporter] Output: {}x{} @ {}fps, {} bps", config.output_width, config.output_height, fps,
              config.bitrate);

  // ---- inputs
  VexParsedInputs in;
  if (!vex_parse_cursor_data(config.cursor_json, in.cursor_data)) return failure(result, "Failed to parse cursor data");
  if (!vex_parse_zoom_keyframes(config.zoom_json, in.zoom_keyframes))
    return failure(result, "Failed to parse zoom keyframes");
  if (!vex_parse_segments(config.segments_json, in.segments)) return failure(result, "Failed to parse segments");
  if (!vex_parse_input_events(config.input_events_json, in.input_events))
    return failure(result, "Failed to parse input events");
  if (!vex_parse_masks(config.masks_json, in.masks)) return failure(result, "Failed to parse masks");

  MrCursorConfigs cursor_configs;
  if (config.cursor_metadata_json_path && !config.cursor_metadata_json_path->empty()) {
    fs::path p(*config.cursor_metadata_json_path);
    int n = mr_load_cursor_configs_from_json(cursor_configs, p);
    log()->info("[VideoExporter] Loaded {} cursor configs from {}", n, *config.cursor_metadata_json_path);
  } else {
    log()->warn("[VideoExporter] WARNING: No cursor_metadata_json_path provided, using defaults");
  }

  // x264's 4:2:0 needs even sizes: the renderer draws the frame the encoder writes.
  const int out_w = even_dimension(config.output_width);
  const int out_h = even_dimension(config.output_height);

  // ---- renderer
  MrRendererSettings settings;
  settings.outputWidth = static_cast<std::uint32_t>(out_w);
  settings.outputHeight = static_cast<std::uint32_t>(out_h);
  settings.backgroundType = config.background_type;
  settings.backgroundValue = config.background_value;
  settings.backgroundBlur = config.background_blur;
  settings.padding = config.padding;
  settings.cornerRadius = config.corner_radius;
  settings.shadowIntensity = config.shadow_intensity;
  settings.shadowAngle = config.shadow_angle;
  settings.shadowDistance = config.shadow_distance;
  settings.shadowBlur = config.shadow_blur;
  settings.directionalShadow = config.shadow_directional;
  settings.clickEffectType = config.cursor_settings.click_effect_type;
  settings.clickColorR = config.cursor_settings.click_r;
  settings.clickColorG = config.cursor_settings.click_g;
  settings.clickColorB = config.cursor_settings.click_b;
  settings.clickSize = config.cursor_settings.click_size;
  settings.deviceFrameImagePath = config.device_frame_image_path;
  settings.deviceScreenMaskPath = config.device_screen_mask_path;
  settings.deviceScreenX = config.device_screen_x;
  settings.deviceScreenY = config.device_screen_y;
  settings.deviceScreenWidth = config.device_screen_width;
  settings.deviceScreenHeight = config.device_screen_height;
  settings.deviceScreenCorner = config.device_screen_corner;
  std::optional<fs::path> cursor_dir;
  if (!config.cursor_dir.empty()) cursor_dir = fs::path(config.cursor_dir);
  std::unique_ptr<MrRenderer> renderer = config.create_renderer
                                             ? config.create_renderer(settings, cursor_dir, cursor_configs)
                                             : mr_create(settings, cursor_dir, cursor_configs);
  if (!renderer) return failure(result, "Failed to create Metal renderer");

  // ---- screen video
  auto opened = VideoDecoder::open(config.screen_path);
  if (!opened) return failure(result, opened.error());
  std::unique_ptr<VideoDecoder> screen = std::move(*opened);
  const VideoInfo source = screen->info();
  log()->info("[VideoExporter] Source: {}x{} @ {:.2f}fps, duration: {:.2f}s", source.width, source.height, source.fps,
              source.duration);
  const double webcam_offset = config.webcam_offset - config.screen_offset;
  const double audio_offset = config.audio_offset - config.screen_offset;
  log()->info(
      "[VideoExporter] Track offsets raw(screen={:.3f}s webcam={:.3f}s audio={:.3f}s) -> effective(webcam={:.3f}s "
      "audio={:.3f}s)",
      config.screen_offset, config.webcam_offset, config.audio_offset, webcam_offset, audio_offset);

  const std::int64_t total_frames = vex_total_frames(in.segments, source.duration, fps);
  log()->info("[VideoExporter] Total frames to export: {} ({:.2f}s)", total_frames,
              static_cast<double>(total_frames) / fps);

  // ---- writer: always into a new file beside the output, moved over it once complete
  const bool gif = vex_is_gif_path(config.output_path);
  auto temp_name = create_unique_sibling(config.output_path, gif ? ".render.mp4" : ".video.mp4");
  if (!temp_name) return failure(result, fmt::format("Failed to create writer: {}", temp_name.error()));
  TempFile written(*temp_name);
  EncoderSettings enc_settings{out_w, out_h, fps, config.bitrate, config.preset.empty() ? kDefaultPreset : config.preset};
  auto created = Mp4Encoder::create(written.path(), enc_settings);
  if (!created) return failure(result, created.error());
  std::unique_ptr<Mp4Encoder> encoder = std::move(*created);

  // ---- animation
  VexAnimation anim(in);
  anim.set_click_effect_duration_ms(config.cursor_settings.click_duration_ms > 0 ? config.cursor_settings.click_duration_ms
                                                                                 : 300.0);
  anim.vex_anim_init();
  anim.vex_anim_set_spring_config(
      config.cursor_settings.spring_on, config.zoom_settings.spring_on,
      VexSpringParams{config.cursor_settings.spring_stiffness, config.cursor_settings.spring_damping,
                      config.cursor_settings.spring_mass},
      VexSpringParams{config.zoom_settings.spring_stiffness, config.zoom_settings.spring_damping,
                      config.zoom_settings.spring_mass});

  // ---- webcam
  log()->info("[VideoExporter] === WEBCAM DEBUG ===");
  log()->info("[VideoExporter] webcam_path: {}", config.webcam_path ? *config.webcam_path : "NULL");
  log()->info("[VideoExporter] webcam_settings.enabled: {}", config.webcam_settings.enabled ? 1 : 0);
  std::unique_ptr<FrameCache> webcam_cache;
  if (config.webcam_path && !config.webcam_path->empty()) {
    std::error_code ec;
    if (fs::is_regular_file(*config.webcam_path, ec)) {
      if (auto cam = VideoDecoder::open(*config.webcam_path)) {
        VideoInfo cam_info = (*cam)->info();
        if ((*cam)->set_range(0, std::numeric_limits<double>::infinity())) {
          webcam_cache = std::make_unique<FrameCache>(std::move(*cam), webcam_offset, FrameCache::kExportCapacity);
          log()->info("[VideoExporter] Webcam FrameCache initialized: {}x{}, offset={:.3f}s", cam_info.width,
                      cam_info.height, webcam_offset);
        }
      }
    }
  }

  // The working timeline: the edit's segments, or the whole video once.
  std::vector<VexSegment> working = in.segments;
  if (working.empty()) {
    VexSegment whole;
    whole.start = 0;
    whole.end = source.duration;
    whole.timeScale = 1;
    whole.volume = 0;
    working.push_back(whole);
  }

  const Clock::time_point started = Clock::now();

  // Each stage adds to its own field from its own thread; read after the threads have ended.
  VexStageTimes stages;
  // ---- decode thread
  std::array<RgbaImage, kDecodePool> decode_pool;
  BoundedQueue<RgbaImage*> decode_free(kDecodePool);
  for (auto& p : decode_pool) decode_free.push(&p);
  BoundedQueue<Decoded> decoded(2);
  std::thread decode_thread([&] {
    for (std::size_t i = 0; i < working.size(); ++i) {
      const VexSegment& seg = working[i];
      auto positioned = screen->set_range(seg.start, seg.end);
      if (!positioned) {
        log()->error("[VideoExporter] Failed to start reading segment: {}", positioned.error());
        decoded.push(Decoded{Decoded::Kind::SegmentBegin, i, false});
        continue;
      }
      decoded.push(Decoded{Decoded::Kind::SegmentBegin, i, true});
      for (;;) {
        RgbaImage* picture = decode_free.pop();
        double pts = 0;
        const Clock::time_point decode_started = Clock::now();
        auto got = screen->next(*picture, pts);
        stages.decode_ms += ms_since(decode_started);
        if (!got || !*got) {
          if (!got) log()->error("[VideoExporter] {}", got.error());
          decode_free.push(picture);
          break;
        }
        decoded.push(Decoded{Decoded::Kind::Frame, i, true, picture, pts});
      }
      decoded.push(Decoded{Decoded::Kind::SegmentEnd, i, true});
    }
    decoded.push(Decoded{Decoded::Kind::Done});
  });

  // ---- encode thread
  std::array<RgbaImage, kOutputPool> output_pool;
  BoundedQueue<RgbaImage*> output_free(kOutputPool);
  for (auto& p : output_pool) {
    p.resize(out_w, out_h);
    output_free.push(&p);
  }
  BoundedQueue<EncodeJob> encode_jobs(2);
  // RGBA to YUV on a thread of its own, into one of the writer's picture slots, so that converting
  // the next picture overlaps encoding this one; the RGBA picture goes back to the renderer as soon
  // as it is converted.
  struct Converted {
    int slot = -1;  // -1: no more
    std::int64_t first = 0;
    std::int64_t count = 0;
  };
  BoundedQueue<Converted> converted(2);
  BoundedQueue<int> free_slots(Mp4Encoder::kSlots);
  for (int slot = 0; slot < Mp4Encoder::kSlots; ++slot) free_slots.push(slot);
  std::string convert_error;  // written by the convert thread only, read after it ended
  std::string encode_error;   // written by the encode thread only, read after it ended
  std::thread convert_thread([&] {
    for (;;) {
      EncodeJob job = encode_jobs.pop();
      if (!job.picture) break;
      if (convert_error.empty()) {
        const int slot = free_slots.pop();
        const Clock::time_point convert_started = Clock::now();
        auto c = encoder->convert(*job.picture, slot);
        stages.encode_convert_ms += ms_since(convert_started);
        if (!c) {
          convert_error = c.error();
          free_slots.push(slot);
        } else {
          converted.push(Converted{slot, job.first, job.count});
        }
      }
      output_free.push(job.picture);
    }
    converted.push(Converted{});
  });
  std::thread encode_thread([&] {
    for (;;) {
      const Converted job = converted.pop();
      if (job.slot < 0) break;
      if (encode_error.empty()) {
        const Clock::time_point encode_started = Clock::now();
        for (std::int64_t f = job.first; f < job.first + job.count; ++f) {
          if (auto a = encoder->append_converted(f, job.slot); !a) {
            log()->error("[VideoExporter] Failed to append frame {}: {}", f, a.error());
            encode_error = a.error();
            break;
          }
        }
        stages.encode_ms += ms_since(encode_started);
      }
      free_slots.push(job.slot);
    }
  });

  // ---- export thread (this one)
  std::int64_t n = 0;
  double T = 0;
  double S = 0;
  double accumulated_ms = 0;
  RgbaImage* previous = nullptr;
  std::shared_ptr<const RgbaImage> last_webcam;
  std::vector<MrMaskRegion> frame_masks;
  frame_masks.reserve(in.masks.size());
  bool segment_running = false;
  std::size_t seg_index = 0;
  double E = 0, k = 1;

  auto hand_over = [&](RgbaImage* picture, double until) {
    std::int64_t first = n;
    while (T < until) {
      ++n;
      T += frame_period;
    }
    if (n > first) encode_jobs.push(EncodeJob{picture, first, n - first});
    else output_free.push(picture);
  };

  for (;;) {
    Decoded item = decoded.pop();
    if (item.kind == Decoded::Kind::Done) break;
    if (item.kind == Decoded::Kind::SegmentBegin) {
      segment_running = item.started;
      if (!segment_running) continue;
      seg_index = item.segment;
      const VexSegment& seg = working[seg_index];
      k = seg.timeScale > 0 ? seg.timeScale : 1;
      log()->info("[VideoExporter] Processing segment {}: {:.2f} - {:.2f} (timeScale={:.2f})", seg_index, seg.start,
                  seg.end, k);
      anim.vex_anim_begin_segment();
      E = S + (seg.end - seg.start) * k;
      previous = nullptr;
      continue;
    }
    if (item.kind == Decoded::Kind::SegmentEnd) {
      if (!segment_running) continue;
      if (previous) hand_over(previous, E - 0.25 * frame_period);
      previous = nullptr;
      T = E;
      S = E;
      segment_running = false;
      continue;
    }

    // A decoded frame.
    const Clock::time_point frame_started = Clock::now();
    const VexSegment& seg = working[seg_index];
    const double t = item.pts;
    const double t_ms = t * 1000.0;
    RgbaImage* rendered = output_free.pop();

    const float dt = anim.vex_update_frame_timing(t, frame_period);
    anim.vex_set_force_no_cursor_spring(seg.disableSmoothMouseMovement);
    VexCursorState cursor;
    const bool with_clicks = !seg.hideCursor && config.cursor_settings.show_clicks;
    anim.vex_get_cursor_at_time(cursor, with_clicks, t_ms, config.cursor_settings.size);
    anim.vex_apply_cursor_spring(&cursor, dt);
    cursor.clickScale = anim.vex_apply_click_spring(dt);
    cursor.opacity = anim.vex_get_cursor_opacity(t_ms, cursor.x, cursor.y);
    if (seg.hideCursor) {
      cursor.opacity = 0;
      cursor.clicking = false;
    }
    VexZoomState zoom = anim.vex_get_zoom_at_time(t, t_ms);
    zoom.level = anim.vex_apply_zoom_level_spring(zoom.level, dt);
    anim.vex_apply_zoom_center_spring(&zoom, cursor.x, cursor.y, dt);

    if (webcam_cache) {
      if (auto frame = webcam_cache->get_frame_for_time(t)) last_webcam = std::move(frame);
    }
    // Without a webcam picture there is nothing to overlay.
    MrWebcamOverlay overlay;
    if (config.webcam_settings.enabled && last_webcam) {
      overlay = webcam_overlay(config.webcam_settings, zoom.level, static_cast<float>(out_w),
                               static_cast<float>(out_h));
    }
    masks_at(in.masks, t, frame_masks);
    MrShortcutOverlay shortcut = shortcut_at(config.shortcut, in.input_events, t);

    MrMotionBlurParams blur;
    if (config.motion_blur.enabled) {
      blur.enabled = true;
      blur.cursorEnabled = config.motion_blur.cursor_on;
      blur.cursorIntensity = config.motion_blur.cursor_intensity;
      blur.screenMoveEnabled = config.motion_blur.screen_move_on;
      blur.screenMoveIntensity = config.motion_blur.screen_move_intensity;
      blur.screenZoomEnabled = config.motion_blur.screen_zoom_on;
      blur.screenZoomIntensity = config.motion_blur.screen_zoom_intensity;
      anim.vex_get_cursor_velocity(&blur.cursorVelocityX, &blur.cursorVelocityY);
      anim.vex_get_zoom_velocity(&blur.screenMoveVelocityX, &blur.screenMoveVelocityY, &blur.zoomVelocity);
      const RgbaImage& src = *item.picture;
      if (src.width > 0 && src.height > 0) {
        MrVideoLayout layout = renderer->recording_layout(static_cast<std::uint32_t>(src.width),
                                                          static_cast<std::uint32_t>(src.height), &zoom);
        blur.cursorPositionX = cursor.x * layout.width + layout.originX;
        blur.cursorPositionY = cursor.y * layout.height + layout.originY;
        blur.zoomCenterX = zoom.centerX * layout.width + layout.originX;
        blur.zoomCenterY = zoom.centerY * layout.height + layout.originY;
      } else {
        blur.cursorPositionX = cursor.x * out_w;
        blur.cursorPositionY = cursor.y * out_h;
        blur.zoomCenterX = zoom.centerX * out_w;
        blur.zoomCenterY = zoom.centerY * out_h;
      }
      blur.cursorRadius = static_cast<float>(out_w) / 1920.0f * 100.0f;
    }

    MrFrame screen_view = view_of(*item.picture);
    MrFrame webcam_view;
    if (last_webcam) webcam_view = view_of(*last_webcam);
    const Clock::time_point render_started = Clock::now();
    const bool ok_render = renderer->render_frame(
        screen_view, last_webcam ? &webcam_view : nullptr, config.cursor_settings.enabled ? &cursor : nullptr,
        &overlay, &zoom, std::span<const MrMaskRegion>(frame_masks), shortcut.opacity > 0 ? &shortcut : nullptr,
        config.motion_blur.enabled ? &blur : nullptr, output_of(*rendered));
    stages.render_ms += ms_since(render_started);
    decode_free.push(item.picture);
    if (!ok_render) {
      log()->error("[VideoExporter] Failed to render frame {}", n);
      output_free.push(rendered);
      continue;
    }
    if (!previous) {
      previous = rendered;
      continue;
    }
    double o = std::min(std::max(t - seg.start, 0.0), seg.end - seg.start) * k + S;
    o = std::max(o, T);
    o = std::min(o, E);
    hand_over(previous, o - 0.25 * frame_period);
    previous = rendered;
    accumulated_ms += ms_since(frame_started);
    if (n % 50 == 0) {
      double avg = n > 0 ? accumulated_ms / static_cast<double>(n) : 0;
      double fraction = total_frames > 0 ? static_cast<double>(n) / static_cast<double>(total_frames) : 0.0;
      report(fmt::format("Frame {}/{} ({:.1f}ms/frame)", n, total_frames, avg), std::clamp(fraction, 0.0, 1.0));
    }
  }
  if (previous) output_free.push(previous);  // a segment end always hands it over; kept for safety

  decode_thread.join();
  encode_jobs.push(EncodeJob{});
  convert_thread.join();
  encode_thread.join();
  if (encode_error.empty()) encode_error = convert_error;

  std::string finish_error = encode_error;
  if (auto f = encoder->finish(); !f && finish_error.empty()) finish_error = f.error();
  encoder.reset();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  renderer.reset();
  anim.vex_anim_cleanup();
  last_webcam.reset();
  if (webcam_cache) webcam_cache->flush();
  webcam_cache.reset();

  if (!finish_error.empty()) {
    if (finish_error.rfind("Export failed: ", 0) != 0) finish_error = "Export failed: " + finish_error;
    return failure(result, finish_error);
  }

  if (!gif) {
    bool placed = false;
    if (config.audio_path && !config.audio_path->empty()) {
      log()->info("[VideoExporter] Merging audio from: {}", *config.audio_path);
      report("Merging audio...", 0.98);
      AudioMergeInputs merge{written.path(), *config.audio_path, audio_offset, config.enhance_audio,
                             config.noise_model_path, in.segments, T};
      placed = merge_audio(config.run_ffmpeg, merge, config.output_path);
    }
    if (!placed) {
      std::error_code ec;
      fs::rename(written.path(), config.output_path, ec);
      if (ec) return failure(result, fmt::format("Export failed: {}", ec.message()));
      written.forget();
    }
  }
  vex_clear_parsed_data(in);
  if (gif) {
    report("Converting to GIF...", 0.97);
    if (!convert_to_gif(config.run_ffmpeg, written.path(), config.output_path, fps, T)) {
      return failure(result, "Failed to convert export to GIF (ffmpeg unavailable or failed)");
    }
  }

  result.success = true;
  result.output_path = config.output_path;
  result.total_frames = n;
  result.duration_seconds = T;
  result.avg_frame_time_ms = n >= 1 ? accumulated_ms / static_cast<double>(n) : 0;
  stages.decode_convert_ms = screen->convert_ms();
  result.stages = stages;
  log()->info("[VideoExporter] Stage busy time: decode {:.0f}ms (YUV to RGBA {:.0f}ms), render {:.0f}ms, RGBA to YUV "
              "{:.0f}ms, encode {:.0f}ms",
              stages.decode_ms, stages.decode_convert_ms, stages.render_ms, stages.encode_convert_ms, stages.encode_ms);
  log()->info("[VideoExporter] Export complete: {} frames in {:.2f}s (avg {:.2f}ms/frame, {:.1f}x realtime)", n,
              elapsed, result.avg_frame_time_ms, elapsed > 0 ? T / elapsed : 0.0);
  report("Export complete", 1.0);
  return 0;
}

}  // namespace quorvan::native_media::export_
