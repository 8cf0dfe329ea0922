#include "native-media/export/stages.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "native-media/export/overlays.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::export_ {

using namespace renderer;

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native_media::export"); }

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

MrFrame view_of(const RgbaImage& img) {
  return MrFrame{static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                 static_cast<std::size_t>(img.stride), img.pixels.data()};
}

MrOutputFrame output_of(RgbaImage& img) {
  return MrOutputFrame{static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                       static_cast<std::size_t>(img.stride), img.pixels.data()};
}

// The compose stage: the springs step on every decoded picture, in order; a picture is rendered only
// once the next one (or its segment's end) shows that it fills at least one output frame. The output
// is frame for frame that of rendering every picture and writing each as often as the clock says.
class Composer {
 public:
  Composer(const ComposeInputs& in, ExportQueues& q, ComposeOutcome& out)
      : in_(in), q_(q), out_(out), clock_(in.fps) {
    pending_.masks.reserve(in.in.masks.size());
    next_.masks.reserve(in.in.masks.size());
  }

  Result<void> run() {
    for (;;) {
      std::optional<Decoded> item = q_.decoded.pop();
      if (!item) break;  // the end, or another stage failed (its error is the run's)
      Result<bool> went_on = handle(*item);
      if (!went_on) return fail(went_on.error());
      if (!*went_on) return ok();
    }
    if (has_pending_) q_.decode_free.push(std::exchange(pending_.picture, nullptr));
    q_.encode_jobs.end();
    out_.frames = clock_.frames();
    out_.seconds = clock_.seconds();
    return ok();
  }

 private:
  // Everything the renderer is handed for one picture.
  struct Picture {
    RgbaImage* picture = nullptr;
    double t = 0;
    VexCursorState cursor;
    VexZoomState zoom;
    MrWebcamOverlay overlay;
    std::shared_ptr<const RgbaImage> webcam;
    std::vector<MrMaskRegion> masks;
    MrShortcutOverlay shortcut;
    MrMotionBlurParams blur;
  };

  // False when a queue was closed under it.
  Result<bool> handle(const Decoded& item) {
    switch (item.kind) {
      case Decoded::Kind::SegmentBegin:
        begin_segment(item.segment);
        return true;
      case Decoded::Kind::SegmentEnd: {
        Result<bool> went_on = true;
        if (has_pending_) went_on = hand_over(clock_.segment_end());
        has_pending_ = false;
        clock_.end_segment();
        if (went_on && *went_on) report_progress();
        return went_on;
      }
      case Decoded::Kind::Frame:
        break;
    }
    const Clock::time_point started = Clock::now();
    step(item, next_);
    Result<bool> went_on = true;
    if (has_pending_) went_on = hand_over(clock_.output_time(next_.t));
    std::swap(pending_, next_);
    has_pending_ = true;
    out_.accumulated_ms += ms_since(started);
    if (went_on && *went_on) report_progress();
    return went_on;
  }

  void begin_segment(std::size_t index) {
    seg_ = &in_.timeline[index];
    log()->info("[VideoExporter] Processing segment {}: {:.2f} - {:.2f} (timeScale={:.2f})", index, seg_->start,
                seg_->end, seg_->timeScale);
    in_.anim.vex_anim_begin_segment();
    clock_.begin_segment(*seg_);
  }

  // Steps the springs to the picture's time and works out what the renderer is handed for it.
  void step(const Decoded& item, Picture& p) {
    const VexExportConfig& config = in_.config;
    VexAnimation& anim = in_.anim;
    p.picture = item.picture;
    p.t = item.pts;
    const double t_ms = p.t * 1000.0;
    const float dt = anim.vex_update_frame_timing(p.t, 1.0 / in_.fps);
    anim.vex_set_force_no_cursor_spring(seg_->disableSmoothMouseMovement);
    p.cursor = VexCursorState{};
    const bool with_clicks = !seg_->hideCursor && config.cursor_settings.show_clicks;
    anim.vex_get_cursor_at_time(p.cursor, with_clicks, t_ms, config.cursor_settings.size);
    anim.vex_apply_cursor_spring(&p.cursor, dt);
    p.cursor.clickScale = anim.vex_apply_click_spring(dt);
    p.cursor.opacity = anim.vex_get_cursor_opacity(t_ms, p.cursor.x, p.cursor.y);
    if (seg_->hideCursor) {
      p.cursor.opacity = 0;
      p.cursor.clicking = false;
    }
    p.zoom = anim.vex_get_zoom_at_time(p.t, t_ms);
    p.zoom.level = anim.vex_apply_zoom_level_spring(p.zoom.level, dt);
    anim.vex_apply_zoom_center_spring(&p.zoom, p.cursor.x, p.cursor.y, dt);

    if (in_.webcam) {
      if (auto frame = in_.webcam->get_frame_for_time(p.t)) last_webcam_ = std::move(frame);
    }
    p.webcam = last_webcam_;
    // Without a webcam picture there is nothing to overlay.
    p.overlay = MrWebcamOverlay{};
    if (config.webcam_settings.enabled && p.webcam) {
      p.overlay = webcam_overlay(config.webcam_settings, p.zoom.level, static_cast<float>(in_.out_w),
                                 static_cast<float>(in_.out_h));
    }
    masks_at(in_.in.masks, p.t, p.masks);
    p.shortcut = shortcut_at(config.shortcut, in_.in.input_events, p.t);
    p.blur = MrMotionBlurParams{};
    if (config.motion_blur.enabled) {
      p.blur = motion_blur_at(config.motion_blur, anim, in_.renderer, item.picture->width, item.picture->height,
                              p.cursor, p.zoom, in_.out_w, in_.out_h);
    }
  }

  // The pending picture fills the frame slots before output time `next`: rendered and handed to the
  // writer when there is at least one, else given back unrendered.
  Result<bool> hand_over(double next) {
    std::int64_t first = 0;
    const std::int64_t count = clock_.fill_until(next, first);
    RgbaImage* source = std::exchange(pending_.picture, nullptr);
    if (count == 0) {
      pending_.webcam.reset();
      return q_.decode_free.push(source);
    }
    std::optional<RgbaImage*> rendered = q_.output_free.pop();
    if (!rendered) return false;
    Result<void> drawn = render(*source, **rendered, first);
    pending_.webcam.reset();
    if (!q_.decode_free.push(source)) return false;
    if (!drawn) return fail(drawn.error());
    return q_.encode_jobs.push(EncodeJob{*rendered, first, count});
  }

  Result<void> render(const RgbaImage& source, RgbaImage& target, std::int64_t frame) {
    const Picture& p = pending_;
    const VexExportConfig& config = in_.config;
    MrFrameInputs drawn;
    drawn.screen = view_of(source);
    if (p.webcam) drawn.webcam = view_of(*p.webcam);
    if (config.cursor_settings.enabled) drawn.cursor = p.cursor;
    drawn.webcam_overlay = p.overlay;
    drawn.zoom = p.zoom;
    drawn.masks = p.masks;
    if (p.shortcut.opacity > 0) drawn.shortcut = p.shortcut;
    if (config.motion_blur.enabled) drawn.motion_blur = p.blur;
    const Clock::time_point started = Clock::now();
    const bool ok_render = in_.renderer.render_frame(drawn, output_of(target));
    out_.render_ms += ms_since(started);
    ++out_.rendered;
    if (!ok_render) return fail(stage_failure("render", frame, p.t, "the renderer could not draw the picture"));
    return ok();
  }

  void report_progress() {
    if (!in_.progress) return;
    for (std::int64_t mark : marks_.reached(clock_.frames())) {
      const double avg = out_.accumulated_ms / static_cast<double>(clock_.frames());
      const double fraction =
          in_.total_frames > 0 ? static_cast<double>(mark) / static_cast<double>(in_.total_frames) : 0.0;
      in_.progress(fmt::format("Frame {}/{} ({:.1f}ms/frame)", mark, in_.total_frames, avg),
                   static_cast<float>(std::clamp(fraction, 0.0, 1.0)));
    }
  }

  const ComposeInputs& in_;
  ExportQueues& q_;
  ComposeOutcome& out_;
  OutputClock clock_;
  ProgressMarks marks_;
  const VexSegment* seg_ = nullptr;
  Picture pending_, next_;
  bool has_pending_ = false;
  std::shared_ptr<const RgbaImage> last_webcam_;
};

}  // namespace

ExportQueues::ExportQueues(int out_w, int out_h) {
  for (RgbaImage& p : decode_pictures) decode_free.push(&p);
  for (RgbaImage& p : output_pictures) {
    p.resize(out_w, out_h);
    output_free.push(&p);
  }
  for (int slot = 0; slot < Mp4Encoder::kSlots; ++slot) free_slots.push(slot);
}

void ExportQueues::watch_all(StageScheduler& scheduler) {
  scheduler.watch(decode_free);
  scheduler.watch(decoded);
  scheduler.watch(output_free);
  scheduler.watch(encode_jobs);
  scheduler.watch(converted);
  scheduler.watch(free_slots);
}

std::string stage_failure(std::string_view stage, std::int64_t frame, double seconds, std::string_view reason) {
  return fmt::format("Export failed: {} failed at frame {} ({:.3f}s): {}", stage, frame, seconds, reason);
}

Result<void> decode_stage(VideoDecoder& screen, std::span<const VexSegment> timeline, ExportQueues& q,
                          double& busy_ms) {
  std::int64_t decoded = 0;
  double last_time = 0;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const VexSegment& seg = timeline[i];
    if (auto positioned = screen.set_range(seg.start, seg.end); !positioned) {
      return fail(stage_failure("decode", decoded, seg.start, positioned.error()));
    }
    if (!q.decoded.push(Decoded{Decoded::Kind::SegmentBegin, i})) return ok();
    for (;;) {
      std::optional<RgbaImage*> picture = q.decode_free.pop();
      if (!picture) return ok();
      double pts = 0;
      const Clock::time_point started = Clock::now();
      Result<bool> got = screen.next(**picture, pts);
      busy_ms += ms_since(started);
      if (!got) return fail(stage_failure("decode", decoded, last_time, got.error()));
      if (!*got) {
        q.decode_free.push(*picture);
        break;
      }
      ++decoded;
      last_time = pts;
      if (!q.decoded.push(Decoded{Decoded::Kind::Frame, i, *picture, pts})) return ok();
    }
    if (!q.decoded.push(Decoded{Decoded::Kind::SegmentEnd, i})) return ok();
  }
  q.decoded.end();
  return ok();
}

Result<void> convert_stage(Mp4Encoder& encoder, ExportQueues& q, int fps, double& busy_ms) {
  for (;;) {
    std::optional<EncodeJob> job = q.encode_jobs.pop();
    if (!job) break;
    std::optional<int> slot = q.free_slots.pop();
    if (!slot) return ok();
    const Clock::time_point started = Clock::now();
    Result<void> c = encoder.convert(*job->picture, *slot);
    busy_ms += ms_since(started);
    q.output_free.push(job->picture);
    if (!c) return fail(stage_failure("convert", job->first, static_cast<double>(job->first) / fps, c.error()));
    if (!q.converted.push(Converted{*slot, job->first, job->count})) return ok();
  }
  q.converted.end();
  return ok();
}

Result<void> encode_stage(Mp4Encoder& encoder, ExportQueues& q, int fps, double& busy_ms) {
  for (;;) {
    std::optional<Converted> job = q.converted.pop();
    if (!job) return ok();
    const Clock::time_point started = Clock::now();
    for (std::int64_t f = job->first; f < job->first + job->count; ++f) {
      if (auto a = encoder.append_converted(f, job->slot); !a) {
        return fail(stage_failure("encode", f, static_cast<double>(f) / fps, a.error()));
      }
    }
    busy_ms += ms_since(started);
    q.free_slots.push(job->slot);
  }
}

Result<void> compose_stage(const ComposeInputs& inputs, ExportQueues& q, ComposeOutcome& outcome) {
  return Composer(inputs, q, outcome).run();
}

}  // namespace quorvan::native_media::export_
