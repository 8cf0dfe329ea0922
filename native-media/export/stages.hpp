#pragma once
// The four stages of an export and the queues between them:
//   decode   the screen track, segment by segment, into RGBA pictures of a fixed pool;
//   compose  (the caller's thread) springs, webcam frame, masks, keystroke overlay and motion blur of
//            every picture, the output clock, and the renderer for the pictures the clock keeps;
//   convert  RGBA to 4:2:0 once per rendered picture, into one of the writer's slots;
//   encode   H.264 as many times as the clock says the picture fills.
// Every stage answers the first error it meets with its stage, frame and time, and returns as soon
// as a queue it waits on is closed: the scheduler closes them all when any stage fails.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "native-media/export/animation.hpp"
#include "native-media/export/config.hpp"
#include "native-media/export/frame_cache.hpp"
#include "native-media/export/inputs.hpp"
#include "native-media/export/pipeline.hpp"
#include "native-media/export/timeline.hpp"
#include "native-media/export/video_io.hpp"
#include "native-media/renderer/renderer.hpp"

namespace quorvan::native_media::export_ {

// What the decode stage hands on.
struct Decoded {
  enum class Kind { SegmentBegin, Frame, SegmentEnd } kind = Kind::Frame;
  std::size_t segment = 0;
  RgbaImage* picture = nullptr;
  double pts = 0;
};

// One rendered picture, written as `count` output frames from number `first` on.
struct EncodeJob {
  RgbaImage* picture = nullptr;
  std::int64_t first = 0;
  std::int64_t count = 0;
};

// A picture converted into one of the writer's slots.
struct Converted {
  int slot = 0;
  std::int64_t first = 0;
  std::int64_t count = 0;
};

// The pools and queues of one export. The pools are queues of free pictures (or slots): a stage
// takes one, fills it, and the stage that used it last gives it back.
struct ExportQueues {
  static constexpr std::size_t kDecodePool = 4;
  static constexpr std::size_t kOutputPool = 4;

  ExportQueues(int out_w, int out_h);
  // Lets the scheduler close every queue when a stage fails.
  void watch_all(StageScheduler& scheduler);

  std::array<RgbaImage, kDecodePool> decode_pictures;
  std::array<RgbaImage, kOutputPool> output_pictures;
  ClosableQueue<RgbaImage*> decode_free{kDecodePool};
  ClosableQueue<Decoded> decoded{2};
  ClosableQueue<RgbaImage*> output_free{kOutputPool};
  ClosableQueue<EncodeJob> encode_jobs{2};
  ClosableQueue<Converted> converted{2};
  ClosableQueue<int> free_slots{Mp4Encoder::kSlots};
};

// "Export failed: {stage} failed at frame {frame} ({seconds}s): {reason}".
std::string stage_failure(std::string_view stage, std::int64_t frame, double seconds, std::string_view reason);

// Reads every segment of `timeline` in order. `busy_ms` gets the time spent decoding.
Result<void> decode_stage(VideoDecoder& screen, std::span<const VexSegment> timeline, ExportQueues& q,
                          double& busy_ms);
// Converts rendered pictures; `fps` times the frames in its errors.
Result<void> convert_stage(Mp4Encoder& encoder, ExportQueues& q, int fps, double& busy_ms);
// Encodes converted pictures as often as they are to be shown.
Result<void> encode_stage(Mp4Encoder& encoder, ExportQueues& q, int fps, double& busy_ms);

// What the compose stage works with.
struct ComposeInputs {
  const VexExportConfig& config;
  const VexParsedInputs& in;
  std::span<const VexSegment> timeline;
  VexAnimation& anim;
  renderer::MrRenderer& renderer;
  FrameCache* webcam = nullptr;
  int out_w = 0, out_h = 0, fps = 60;
  std::int64_t total_frames = 0;
  const VexProgressCallback& progress;
};

// What the compose stage leaves behind.
struct ComposeOutcome {
  std::int64_t frames = 0;      // output frames handed to the writer
  double seconds = 0;           // the output clock at the end
  double accumulated_ms = 0;    // time spent on the decoded pictures
  double render_ms = 0;         // of which in the renderer
  std::int64_t rendered = 0;    // pictures rendered
};

Result<void> compose_stage(const ComposeInputs& inputs, ExportQueues& q, ComposeOutcome& outcome);

}  // namespace quorvan::native_media::export_
