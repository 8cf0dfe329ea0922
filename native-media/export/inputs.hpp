#pragma once
// The parsed records of the exporter's five JSON inputs (cursor samples, zoom keyframes, timeline
// segments, input events, masks). The export pipeline parses the texts into one VexParsedInputs per
// export; the springs and the per-frame overlays read them. Defaults are those of an absent key.
#include <string>
#include <vector>

namespace quorvan::native_media::export_ {

// One recorded cursor position; x and y are fractions 0..1 of the recorded area, timestamp is
// milliseconds on the screen track's timeline.
struct VexCursorData {
  float x = 0;
  float y = 0;
  double timestamp = 0;
  std::string cursorType;  // empty: "arrow"
};

// A resolved zoom keyframe; times in seconds on the source timeline. A negative centre follows the cursor.
struct VexZoomKeyframe {
  std::string id;
  double timestamp = 0;
  double duration = 0;
  float zoomLevel = 0;
  float centerX = -1;
  float centerY = -1;
};

// A timeline segment, seconds on the source timeline.
struct VexSegment {
  double start = 0;
  double end = 0;
  double timeScale = 1;  // a value not greater than 0 reads as 1
  bool hideCursor = false;
  bool disableSmoothMouseMovement = false;
  double volume = 1;  // a negative value reads as 0
  double fadeInSec = 0;
  double fadeOutSec = 0;
};

// A recorded input event: "mouseDown", "mouseUp", "keypress", "keyDown" or "keyUp"; timestamp in ms.
struct VexInputEvent {
  std::string type;
  double timestamp = 0;
  float x = 0;
  float y = 0;
  std::string key;
  std::string character;
  bool hasCommand = false;
  bool hasControl = false;
  bool hasOption = false;
  bool hasShift = false;
};

// A blur or highlight mask; rectangle in fractions of the recorded frame, times in seconds.
struct VexMask {
  std::string id;
  std::string type = "blur";  // "highlight" or "blur"
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float blur = 20;
  float opacity = 0.5f;
  double startTime = 0;
  double endTime = 0;
  bool isDisabled = false;
};

// The five lists of one export, in the order of their texts.
struct VexParsedInputs {
  std::vector<VexCursorData> cursor_data;
  std::vector<VexZoomKeyframe> zoom_keyframes;
  std::vector<VexSegment> segments;
  std::vector<VexInputEvent> input_events;
  std::vector<VexMask> masks;
};

}  // namespace quorvan::native_media::export_
