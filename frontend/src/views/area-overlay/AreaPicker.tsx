// The area picker on one display: drag a rectangle (its size is shown); releasing the mouse picks
// it (it becomes the source; opened by Record, the countdown follows), Escape cancels. The rectangle is in points from the display's top-left corner.
import { useState } from "preact/hooks";
import "../screen-overlay/picker.css";
import { cropFromDrag } from "../../lib/bounds";
import { emit } from "../../lib/events";
import { IconArea } from "../../lib/icons";
import { overlayParams } from "../../lib/overlay-params";
import { getCurrentWindow } from "../../lib/shell";
import { CancelButton, useEscapeCancels } from "../screen-overlay/ScreenPicker";

type Point = { x: number; y: number };

export default function AreaPicker() {
  const p = overlayParams(location.search);
  const [from, setFrom] = useState<Point | null>(null);
  const [to, setTo] = useState<Point | null>(null);
  useEscapeCancels("area-overlay:cancel");
  const display = { width: p.width || window.innerWidth, height: p.height || window.innerHeight };
  const rect = from && to ? cropFromDrag(from, to, display) : null;
  const at = (e: MouseEvent): Point => ({ x: e.clientX, y: e.clientY });

  return (
    <div
      class="picker area"
      data-testid="area-picker"
      onMouseEnter={() => void getCurrentWindow().setFocus().catch(() => {})}
      onMouseDown={(e) => {
        if (e.button !== 0) return;
        setFrom(at(e));
        setTo(at(e));
      }}
      onMouseMove={(e) => {
        if (from) setTo(at(e));
      }}
      onMouseUp={(e) => {
        if (!from) return;
        const r = cropFromDrag(from, at(e), display);
        setFrom(null);
        setTo(null);
        if (r) void emit("area-overlay:pick", { displayId: p.displayId, rect: r });
      }}
    >
      {rect ? (
        <>
          <div class="pick-outline" style={{ left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.width}px`, height: `${rect.height}px` }} />
          <div
            class="pick-size"
            data-testid="area-size"
            style={{ left: `${rect.x}px`, top: `${rect.y + rect.height + 8 + 24 < display.height ? rect.y + rect.height + 8 : Math.max(0, rect.y - 30)}px` }}
          >
            {rect.width} × {rect.height}
          </div>
        </>
      ) : (
        !from && (
          <div class="picker-card">
            <IconArea />
            <span class="title">Drag to choose an area</span>
            <span class="hint" data-testid="area-hint">
              {p.thenRecord ? "Release to record it after the countdown" : "Release to choose it, then press Record"} · Esc to cancel
            </span>
          </div>
        )
      )}
      <CancelButton event="area-overlay:cancel" />
    </div>
  );
}
