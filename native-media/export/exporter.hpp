#pragma once
// The native exporter: one synchronous call that turns an edited screen recording into the finished
// MP4 or GIF.
//
// The work runs as four stages over small closable queues (stages.hpp): decode (the screen track,
// segment by segment), compose on the caller's thread (springs, webcam frame, masks, keystroke
// overlay, motion blur, the output clock, and the renderer for the pictures the clock keeps),
// convert (RGBA to 4:2:0) and encode (H.264, as many frames as the clock says). The first stage to
// fail stops all of them, and the export answers that failure with its stage, frame and time;
// nothing is then left under the output's name. Special files are refused before anything is
// opened, and the edit's clips are clamped to the recording (timeline.hpp).
//
// One export runs at a time in the process, and one at a time to each output file among processes; a
// second call answers "Export already in progress" without touching the running one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-media/export/config.hpp"

namespace quorvan::native_media::export_ {

// The process's one export permit. Holding it is what "an export is running" means. It also claims
// the output file against exports of other processes (a second instance, quorvan-invoke): a lock
// file named after the output's folder and name in a folder of the user's own (in XDG_RUNTIME_DIR),
// held while the export runs and removed after it. A killed export's lock goes with its process.
class ExportBusy {
 public:
  // None while this process runs an export, or while another process exports to `output_path`.
  static std::optional<ExportBusy> try_take(std::string_view output_path = {});
  ExportBusy(ExportBusy&& other) noexcept;
  ExportBusy& operator=(ExportBusy&&) = delete;
  ~ExportBusy();

 private:
  ExportBusy() : held_(true) {}
  bool held_;
  int claim_fd_ = -1;  // the locked claim of the output, when there is one
  std::string claim_path_;
};

// Answers 0 with `result` filled, or -1 with result.error set. Takes the permit itself.
std::int32_t vex_export(const VexExportConfig& config, const VexProgressCallback& progress, VexExportResult& result);
// The same with the permit already taken by the caller.
std::int32_t vex_export(const VexExportConfig& config, const VexProgressCallback& progress, VexExportResult& result,
                        ExportBusy permit);

// Frames of the output timeline: fps × the sum of the segments' output lengths (the whole video at
// time scale 1 when there are none), truncated. The export counts them on its clamped timeline.
std::int64_t vex_total_frames(std::span<const VexSegment> segments, double video_duration, int fps);

// Whether the output path names a GIF (extension "gif" in any case).
bool vex_is_gif_path(std::string_view path);

}  // namespace quorvan::native_media::export_
