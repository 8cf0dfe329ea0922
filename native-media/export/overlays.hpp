#pragma once
// What the renderer is handed for one picture besides the picture itself: the webcam overlay at the
// smoothed zoom, the masks and the keystroke overlay in force at the picture's time, and the motion
// blur of the springs' velocities.
#include <span>
#include <vector>

#include "native-media/export/animation.hpp"
#include "native-media/export/config.hpp"
#include "native-media/export/inputs.hpp"
#include "native-media/renderer/renderer.hpp"

namespace quorvan::native_media::export_ {

// The webcam overlay of a frame at the smoothed zoom level; W and H the output size.
renderer::MrWebcamOverlay webcam_overlay(const VexWebcamSettings& s, float level, float W, float H);

// The masks in force at source time t, faded over 0.2 s at both ends.
void masks_at(std::span<const VexMask> masks, double t, std::vector<renderer::MrMaskRegion>& out);

// A key press that makes a shortcut: the input tap's "keyDown" (or a "keypress" of an older take) with
// command, control or option held (shift alone makes none).
bool is_shortcut_press(const VexInputEvent& e);

// The keystroke overlay at source time t: the newest key press with command, control or option held
// that is younger than the display duration; it fades during its last 0.2 s.
renderer::MrShortcutOverlay shortcut_at(const VexShortcutSettings& s, std::span<const VexInputEvent> events, double t);

// The motion blur of a frame: the configured channels, the springs' velocities, the cursor and the
// zoom centre in output pixels on the video rectangle the renderer lays out for a `src_w` × `src_h`
// picture.
renderer::MrMotionBlurParams motion_blur_at(const VexMotionBlurSettings& s, VexAnimation& anim,
                                            const renderer::MrRenderer& r, int src_w, int src_h,
                                            const renderer::VexCursorState& cursor, const renderer::VexZoomState& zoom,
                                            int out_w, int out_h);

}  // namespace quorvan::native_media::export_
