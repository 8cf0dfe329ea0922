#include "native-media/export/exporter.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "native-media/export/animation.hpp"
#include "native-media/export/finishing.hpp"
#include "native-media/export/frame_cache.hpp"
#include "native-media/export/parse.hpp"
#include "native-media/export/stages.hpp"
#include "native-media/export/timeline.hpp"
#include "native-media/export/video_io.hpp"
#include "native-media/renderer/resources.hpp"
#include "platform/system/log.hpp"
#include "platform/system/user_dirs.hpp"

namespace quorvan::native_media::export_ {

namespace fs = std::filesystem;
using namespace renderer;

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native_media::export"); }

std::atomic<bool> g_busy{false};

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


using Clock = std::chrono::steady_clock;

// ---- the claims of outputs among processes

// The folder of the claims: "quorvan-exports" in the user's runtime folder, else one named for the
// user in the temporary folder; used only when it is a folder of ours alone (mode 0700, no link).
std::optional<fs::path> claims_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path dir = runtime && runtime[0] == '/'
                           ? fs::path(runtime) / "quorvan-exports"
                           : platform::system::temp_dir() / fmt::format("quorvan-exports-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir;
}

// The claim's file name for an output: its folder as the file system knows it (every path that
// reaches the same folder gives the same name) and a hash of the file's name. None when the folder is
// not there (the writer fails on its own then).
std::optional<std::string> claim_name(std::string_view output_path) {
  const fs::path out{std::string(output_path)};
  fs::path folder = out.parent_path();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : out.filename().string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("{:x}-{:x}-{:016x}.lock", static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino), hash);
}

struct OutputClaim {
  int fd = -1;  // the locked claim; -1 when there is nothing to hold
  std::string path;
  bool busy = false;  // another process holds it
};

// Locks the output's claim without waiting. A holder removes its claim before it lets go, so a file
// that no longer bears the claim's name once locked is given up for the new one.
OutputClaim claim_output(std::string_view output_path) {
  OutputClaim claim;
  const auto dir = claims_folder();
  const auto name = claim_name(output_path);
  if (!dir || !name) return claim;
  const fs::path file = *dir / *name;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return claim;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      claim.busy = errno == EWOULDBLOCK;
      ::close(fd);
      return claim;
    }
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) == 0 && ::lstat(file.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
        locked.st_dev == named.st_dev) {
      claim.fd = fd;
      claim.path = file.string();
      return claim;
    }
    ::close(fd);
  }
  return claim;
}

// Lets go of the hidden pieces on every way out of an export.
struct HeldPieces {
  ~HeldPieces() { release_hidden_pieces(); }
};

// A path that names something other than a regular file (a FIFO would block the reader for ever, a
// device would be read or replaced). Absent paths are left to the steps that open them.
bool names_special_file(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Refuses special files before anything is opened or written.
Result<void> check_file_kinds(const VexExportConfig& c) {
  const std::pair<const char*, std::string> inputs[] = {
      {"screen recording", c.screen_path},
      {"webcam recording", c.webcam_path.value_or("")},
      {"microphone recording", c.audio_path.value_or("")},
      {"cursor metadata", c.cursor_metadata_json_path.value_or("")},
      {"noise model", c.noise_model_path.value_or("")},
      {"device frame image", c.device_frame_image_path},
      {"device screen mask", c.device_screen_mask_path},
  };
  for (const auto& [what, path] : inputs) {
    if (names_special_file(path)) return fail(fmt::format("Export failed: the {} {} is not a regular file", what, path));
  }
  if (names_special_file(c.output_path)) {
    return fail(fmt::format("Export failed: {} exists and is not a regular file", c.output_path));
  }
  return ok();
}

Result<void> parse_inputs(const VexExportConfig& config, VexParsedInputs& in) {
  if (!vex_parse_cursor_data(config.cursor_json, in.cursor_data)) return fail("Failed to parse cursor data");
  if (!vex_parse_zoom_keyframes(config.zoom_json, in.zoom_keyframes)) return fail("Failed to parse zoom keyframes");
  if (!vex_parse_segments(config.segments_json, in.segments)) return fail("Failed to parse segments");
  if (!vex_parse_input_events(config.input_events_json, in.input_events)) return fail("Failed to parse input events");
  if (!vex_parse_masks(config.masks_json, in.masks)) return fail("Failed to parse masks");
  return ok();
}

MrCursorConfigs load_cursor_configs(const VexExportConfig& config) {
  MrCursorConfigs cursor_configs;
  if (config.cursor_metadata_json_path && !config.cursor_metadata_json_path->empty()) {
    fs::path p(*config.cursor_metadata_json_path);
    int n = mr_load_cursor_configs_from_json(cursor_configs, p);
    log()->info("[VideoExporter] Loaded {} cursor configs from {}", n, *config.cursor_metadata_json_path);
  } else {
    log()->warn("[VideoExporter] WARNING: No cursor_metadata_json_path provided, using defaults");
  }
  return cursor_configs;
}

MrRendererSettings renderer_settings(const VexExportConfig& config, int out_w, int out_h) {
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
  return settings;
}

void set_up_animation(VexAnimation& anim, const VexExportConfig& config) {
  anim.set_click_effect_duration_ms(config.cursor_settings.click_duration_ms > 0 ? config.cursor_settings.click_duration_ms
                                                                                 : 300.0);
  anim.vex_anim_init();
  anim.vex_anim_set_spring_config(
      config.cursor_settings.spring_on, config.zoom_settings.spring_on,
      VexSpringParams{config.cursor_settings.spring_stiffness, config.cursor_settings.spring_damping,
                      config.cursor_settings.spring_mass},
      VexSpringParams{config.zoom_settings.spring_stiffness, config.zoom_settings.spring_damping,
                      config.zoom_settings.spring_mass});
}

// Why the webcam video cannot be read, for the export's error: "Failed to load the webcam video {}: {}".
std::string webcam_error(const std::string& path, std::string_view why) {
  constexpr std::string_view kDecoderPrefix = "Failed to load video: ";
  if (why.starts_with(kDecoderPrefix)) why.remove_prefix(kDecoderPrefix.size());
  return fmt::format("Failed to load the webcam video {}: {}", path, why);
}

// The webcam's frame cache; none when there is no webcam file. A file that is there and cannot be
// decoded fails the export when the overlay shows it (as an unreadable microphone recording fails
// the merge); with the overlay off it is only logged.
Result<std::unique_ptr<FrameCache>> open_webcam(const VexExportConfig& config, double webcam_offset) {
  log()->info("[VideoExporter] === WEBCAM DEBUG ===");
  log()->info("[VideoExporter] webcam_path: {}", config.webcam_path ? *config.webcam_path : "NULL");
  log()->info("[VideoExporter] webcam_settings.enabled: {}", config.webcam_settings.enabled ? 1 : 0);
  if (!config.webcam_path || config.webcam_path->empty()) return nullptr;
  const std::string& path = *config.webcam_path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  const auto unreadable = [&](std::string_view why) -> Result<std::unique_ptr<FrameCache>> {
    std::string text = webcam_error(path, why);
    if (config.webcam_settings.enabled) return fail(std::move(text));
    log()->warn("[VideoExporter] {} (the overlay is off)", text);
    return nullptr;
  };
  // The camera's picture is small and read at its own rate, a frame now and then: two threads keep
  // ahead of it.
  auto cam = VideoDecoder::open(path, 2);
  if (!cam) return unreadable(cam.error());
  VideoInfo cam_info = (*cam)->info();
  if (auto ranged = (*cam)->set_range(0, std::numeric_limits<double>::infinity()); !ranged) {
    return unreadable(ranged.error());
  }
  auto cache = std::make_unique<FrameCache>(std::move(*cam), webcam_offset, FrameCache::kExportCapacity,
                                            FrameCache::kExportLookahead);
  log()->info("[VideoExporter] Webcam FrameCache initialized: {}x{}, offset={:.3f}s", cam_info.width, cam_info.height,
              webcam_offset);
  return cache;
}

// The screen decoder's worker threads: four keep well ahead of the renderer and the encoder, and
// every frame thread more holds pictures and tables of its own (about 7 MiB each at 1080p).
constexpr int kScreenDecoderThreads = 4;

struct OpenedInputs {
  std::unique_ptr<MrRenderer> renderer;
  Result<std::unique_ptr<VideoDecoder>> screen = fail("Failed to load video");
  Result<std::unique_ptr<FrameCache>> webcam = std::unique_ptr<FrameCache>{};
};

// Opens the screen's decoder and the webcam on threads of their own while `make_renderer` runs on
// the calling thread: each of the three takes a good part of a tenth of a second. Both threads are
// joined before this returns, also when something throws.
template <class MakeRenderer>
OpenedInputs open_inputs(const VexExportConfig& config, double webcam_offset, MakeRenderer&& make_renderer) {
  OpenedInputs out;
  auto guarded = [](auto&& work, auto& on_error) {
    try {
      work();
    } catch (const std::exception& e) {
      on_error(e.what());
    } catch (...) {
      on_error("unknown error");
    }
  };
  {
    std::jthread screen([&] {
      auto failed = [&](const char* why) { out.screen = fail(fmt::format("Failed to load video: {}", why)); };
      guarded([&] { out.screen = VideoDecoder::open(config.screen_path, kScreenDecoderThreads); }, failed);
    });
    std::jthread webcam([&] {
      auto failed = [&](const char* why) { out.webcam = fail(webcam_error(config.webcam_path.value_or(""), why)); };
      guarded([&] { out.webcam = open_webcam(config, webcam_offset); }, failed);
    });
    out.renderer = make_renderer();
  }
  return out;
}

// The four stages over their queues; the first error of any of them. Every thread is joined
// before this returns.
Result<void> run_stages(VideoDecoder& screen, Mp4Encoder& encoder, const ComposeInputs& compose,
                        ComposeOutcome& composed, VexStageTimes& stages) {
  ExportQueues queues(compose.out_w, compose.out_h);
  StageScheduler scheduler;
  queues.watch_all(scheduler);
  scheduler.spawn("decode", [&] { return decode_stage(screen, compose.timeline, queues, stages.decode_ms); });
  scheduler.spawn("convert",
                  [&] { return convert_stage(encoder, queues, compose.fps, stages.encode_convert_ms); });
  scheduler.spawn("encode", [&] { return encode_stage(encoder, queues, compose.fps, stages.encode_ms); });
  scheduler.run_here("compose", [&] { return compose_stage(compose, queues, composed); });
  if (auto error = scheduler.join()) return fail(*error);
  stages.render_ms = composed.render_ms;
  return ok();
}

// Puts the written video at the output path: merged with the audio, converted to GIF, or moved.
// Nothing reaches the output path when a step fails.
Result<void> place_output(const VexExportConfig& config, TempFile& written, const std::vector<VexSegment>& audio_clips,
                          double audio_offset, int fps, double seconds, std::pair<int, int> size,
                          const VexProgressCallback& progress) {
  auto report = [&](std::string_view message, float fraction) {
    if (progress) progress(message, fraction);
  };
  if (vex_is_gif_path(config.output_path)) {
    report("Converting to GIF...", 0.97f);
    if (!convert_to_gif(config.run_ffmpeg, written.path(), config.output_path, fps, seconds, size.first, size.second)) {
      return fail("Failed to convert export to GIF (ffmpeg unavailable or failed)");
    }
    return ok();
  }
  if (config.audio_path && !config.audio_path->empty()) {
    log()->info("[VideoExporter] Merging audio from: {}", *config.audio_path);
    report("Merging audio...", 0.98f);
    AudioMergeInputs merge{written.path(), *config.audio_path, audio_offset, config.enhance_audio,
                           config.noise_model_path, audio_clips, seconds};
    return merge_audio(config.run_ffmpeg, merge, config.output_path);
  }
  std::error_code ec;
  fs::rename(written.path(), config.output_path, ec);
  if (ec) return fail(fmt::format("Export failed: {}", ec.message()));
  written.forget();
  return ok();
}

}  // namespace

std::optional<ExportBusy> ExportBusy::try_take(std::string_view output_path) {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return std::nullopt;
  ExportBusy permit;
  if (output_path.empty()) return permit;
  OutputClaim claim = claim_output(output_path);
  if (claim.busy) return std::nullopt;  // the permit goes again
  permit.claim_fd_ = claim.fd;
  permit.claim_path_ = std::move(claim.path);
  return permit;
}

ExportBusy::ExportBusy(ExportBusy&& other) noexcept
    : held_(other.held_), claim_fd_(other.claim_fd_), claim_path_(std::move(other.claim_path_)) {
  other.held_ = false;
  other.claim_fd_ = -1;
}

ExportBusy::~ExportBusy() {
  if (claim_fd_ >= 0) {
    // Removed while still locked: whoever opened it meanwhile sees that it no longer names the file.
    ::unlink(claim_path_.c_str());
    ::close(claim_fd_);
  }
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
  auto permit = ExportBusy::try_take(config.output_path);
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
  HeldPieces held_pieces;
  const int fps = std::max(1, config.fps);
  log()->info("[VideoExporter] Starting export: {} -> {}", config.screen_path, config.output_path);
  log()->info("[VideoExporter] Output: {}x{} @ {}fps, {} bps", config.output_width, config.output_height, fps,
              config.bitrate);
  if (auto kinds = check_file_kinds(config); !kinds) return failure(result, kinds.error());

  VexParsedInputs in;
  if (auto parsed = parse_inputs(config, in); !parsed) return failure(result, parsed.error());
  const MrCursorConfigs cursor_configs = load_cursor_configs(config);

  // x264's 4:2:0 needs even sizes: the renderer draws the frame the encoder writes.
  const int out_w = even_dimension(config.output_width);
  const int out_h = even_dimension(config.output_height);
  const MrRendererSettings settings = renderer_settings(config, out_w, out_h);
  std::optional<fs::path> cursor_dir;
  if (!config.cursor_dir.empty()) cursor_dir = fs::path(config.cursor_dir);
  const double webcam_offset = config.webcam_offset - config.screen_offset;
  const double audio_offset = config.audio_offset - config.screen_offset;

  // The recording's decoder and the webcam's open while the renderer is made on this thread (which
  // keeps it, for a GL context is its thread's).
  OpenedInputs inputs = open_inputs(config, webcam_offset, [&] {
    return config.create_renderer ? config.create_renderer(settings, cursor_dir, cursor_configs)
                                  : mr_create(settings, cursor_dir, cursor_configs);
  });
  std::unique_ptr<MrRenderer> renderer = std::move(inputs.renderer);
  if (!renderer) return failure(result, "Failed to create Metal renderer");
  if (!inputs.screen) return failure(result, inputs.screen.error());
  std::unique_ptr<VideoDecoder> screen = std::move(*inputs.screen);
  if (!inputs.webcam) return failure(result, inputs.webcam.error());
  std::unique_ptr<FrameCache> webcam_cache = std::move(*inputs.webcam);
  const VideoInfo source = screen->info();
  log()->info("[VideoExporter] Source: {}x{} @ {:.2f}fps, duration: {:.2f}s", source.width, source.height, source.fps,
              source.duration);
  log()->info(
      "[VideoExporter] Track offsets raw(screen={:.3f}s webcam={:.3f}s audio={:.3f}s) -> effective(webcam={:.3f}s "
      "audio={:.3f}s)",
      config.screen_offset, config.webcam_offset, config.audio_offset, webcam_offset, audio_offset);

  // The edit's clips clamped to the recording; what is left is what the export writes.
  auto timeline = exportable_timeline(in.segments, source.duration, fps);
  if (!timeline) return failure(result, timeline.error());
  const std::int64_t total_frames = vex_total_frames(*timeline, source.duration, fps);
  log()->info("[VideoExporter] Total frames to export: {} ({:.2f}s)", total_frames,
              static_cast<double>(total_frames) / fps);

  // The writer: always into a new hidden piece beside the output, moved over it once complete.
  remove_stale_pieces(config.output_path);
  const bool gif = vex_is_gif_path(config.output_path);
  auto temp_name = create_unique_sibling(config.output_path, gif ? ".render.mp4" : ".video.mp4");
  if (!temp_name) return failure(result, fmt::format("Failed to create writer: {}", temp_name.error()));
  TempFile written(*temp_name);
  EncoderSettings enc_settings{out_w, out_h, fps, config.bitrate, config.preset.empty() ? kDefaultPreset : config.preset};
  auto created = Mp4Encoder::create(written.path(), enc_settings);
  if (!created) return failure(result, created.error());
  std::unique_ptr<Mp4Encoder> encoder = std::move(*created);

  VexAnimation anim(in);
  set_up_animation(anim, config);

  const Clock::time_point started = Clock::now();
  VexStageTimes stages;
  ComposeOutcome composed;
  const ComposeInputs compose{config, in,    *timeline, anim, *renderer,   webcam_cache.get(),
                              out_w,  out_h, fps,       total_frames, progress};
  Result<void> ran = run_stages(*screen, *encoder, compose, composed, stages);
  if (ran && composed.frames == 0) ran = fail("Nothing to export: no picture of the recording lies in the edit");
  if (ran) {
    if (auto f = encoder->finish(); !f) ran = fail(f.error());
  }
  encoder.reset();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  renderer.reset();
  anim.vex_anim_cleanup();
  if (webcam_cache) webcam_cache->flush();
  webcam_cache.reset();
  if (!ran) {
    std::string text = ran.error();
    if (text.rfind("Export failed: ", 0) != 0 && text.rfind("Nothing to export", 0) != 0) text = "Export failed: " + text;
    return failure(result, text);
  }

  // The audio follows the edit's clips as the video does; without clips it plays whole.
  const std::vector<VexSegment> audio_clips = in.segments.empty() ? std::vector<VexSegment>{} : *timeline;
  vex_clear_parsed_data(in);
  if (auto placed =
          place_output(config, written, audio_clips, audio_offset, fps, composed.seconds, {out_w, out_h}, progress);
      !placed) {
    return failure(result, placed.error());
  }

  result.success = true;
  result.output_path = config.output_path;
  result.total_frames = composed.frames;
  result.duration_seconds = composed.seconds;
  result.avg_frame_time_ms = composed.frames >= 1 ? composed.accumulated_ms / static_cast<double>(composed.frames) : 0;
  stages.decode_convert_ms = screen->convert_ms();
  result.stages = stages;
  log()->info("[VideoExporter] Stage busy time: decode {:.0f}ms (YUV to RGBA {:.0f}ms), render {:.0f}ms ({} pictures), "
              "RGBA to YUV {:.0f}ms, encode {:.0f}ms",
              stages.decode_ms, stages.decode_convert_ms, stages.render_ms, composed.rendered, stages.encode_convert_ms,
              stages.encode_ms);
  log()->info("[VideoExporter] Export complete: {} frames in {:.2f}s (avg {:.2f}ms/frame, {:.1f}x realtime)",
              composed.frames, elapsed, result.avg_frame_time_ms, elapsed > 0 ? composed.seconds / elapsed : 0.0);
  if (progress) progress("Export complete", 1.0f);
  return 0;
}

}  // namespace quorvan::native_media::export_
