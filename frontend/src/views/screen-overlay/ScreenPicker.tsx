// The screen picker on one display: clicking anywhere on it picks this display; Escape cancels.
import { useEffect } from "preact/hooks";
import "./picker.css";
import { emit } from "../../lib/events";
import { IconDisplay } from "../../lib/icons";
import { overlayParams } from "../../lib/overlay-params";
import { getCurrentWindow } from "../../lib/shell";

export function useEscapeCancels(event: "screen-overlay:cancel" | "window-overlay:cancel" | "area-overlay:cancel") {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void emit(event, null);
    };
    window.addEventListener("keydown", onKey);
    void getCurrentWindow().setFocus().catch(() => {});
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

export function CancelButton({ event }: { event: "screen-overlay:cancel" | "window-overlay:cancel" | "area-overlay:cancel" }) {
  return (
    <button
      class="qv-btn picker-cancel"
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        void emit(event, null);
      }}
    >
      Cancel <kbd>Esc</kbd>
    </button>
  );
}

export default function ScreenPicker() {
  const p = overlayParams(location.search);
  useEscapeCancels("screen-overlay:cancel");
  return (
    <div
      class="picker screen"
      data-testid="screen-picker"
      onMouseEnter={() => void getCurrentWindow().setFocus().catch(() => {})}
      onClick={() => void emit("screen-overlay:pick", { sourceId: p.displayId })}
    >
      <div class="picker-card">
        <IconDisplay />
        <span class="title">{p.name || "Display"}</span>
        <span class="hint">
          {p.width} × {p.height} · {p.thenRecord ? "Click to record this display" : "Click to choose this display"}
        </span>
      </div>
      <CancelButton event="screen-overlay:cancel" />
    </div>
  );
}
