// The dimming around the recorded window or area while it records. The window lets every click
// through; the recorded rectangle (from the page address, in points of the display) stays clear.
import { useEffect } from "preact/hooks";
import "./recording-overlay.css";
import { overlayParams } from "../../lib/overlay-params";
import { getCurrentWindow } from "../../lib/shell";

export default function RecordingOverlay() {
  const r = overlayParams(location.search);
  useEffect(() => {
    void getCurrentWindow().setIgnoreCursorEvents(true);
  }, []);
  const right = r.x + r.width;
  const bottom = r.y + r.height;
  return (
    <div class="rec-overlay">
      <div class="dim" style={{ left: 0, top: 0, right: 0, height: `${Math.max(0, r.y)}px` }} />
      <div class="dim" style={{ left: 0, top: `${bottom}px`, right: 0, bottom: 0 }} />
      <div class="dim" style={{ left: 0, top: `${r.y}px`, width: `${Math.max(0, r.x)}px`, height: `${r.height}px` }} />
      <div class="dim" style={{ left: `${right}px`, top: `${r.y}px`, right: 0, height: `${r.height}px` }} />
      <div class="frame" style={{ left: `${r.x - 2}px`, top: `${r.y - 2}px`, width: `${r.width + 4}px`, height: `${r.height + 4}px` }} />
    </div>
  );
}
