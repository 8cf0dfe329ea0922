// The recording controls: elapsed time (asked every 250 ms), pause or resume, stop. They tell the main
// window, which runs the recording; it tells them when the pause changed.
import { useEffect, useRef, useState } from "preact/hooks";
import "./recording-controls.css";
import { call } from "../../lib/commands";
import { emitTo, on } from "../../lib/events";
import { formatClock } from "../../lib/format";
import { IconPause, IconPlay, IconStop } from "../../lib/icons";
import { getCurrentWindow } from "../../lib/shell";

export const ELAPSED_POLL_MS = 250;

export default function RecordingControls() {
  const [elapsed, setElapsed] = useState(0);
  const [paused, setPaused] = useState(false);
  const [shown, setShown] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [missing, setMissing] = useState<string | null>(null);
  const timer = useRef<number | null>(null);

  useEffect(() => {
    const w = getCurrentWindow();
    const stopPolling = () => {
      if (timer.current !== null) window.clearInterval(timer.current);
      timer.current = null;
    };
    const stops = [
      on("recording-controls:show", (p) => {
        setMissing(p?.missing ?? null);
        setElapsed(0);
        setStopping(false);
        setShown(true);
        stopPolling();
        timer.current = window.setInterval(() => {
          call("get_recording_elapsed_time").then(setElapsed, () => {});
        }, ELAPSED_POLL_MS);
        void w.show();
      }),
      on("recording-controls:hide", () => {
        stopPolling();
        setShown(false);
        setPaused(false);
        void w.hide();
      }),
      on("recording-controls:set-paused", (p) => setPaused(p === true)),
    ];
    return () => {
      stopPolling();
      for (const s of stops) void s.then((f) => f());
    };
  }, []);

  useEffect(() => {
    document.body.dataset.paused = String(paused);
    document.body.dataset.elapsed = elapsed.toFixed(2);
  }, [paused, elapsed]);

  return (
    <div class="controls-page">
      <div class={`controls${paused ? " paused" : ""}`} data-shown={shown}>
        <div
          class="controls-time"
          title="Move"
          onMouseDown={(e) => {
            if (e.button === 0) void getCurrentWindow().startDragging();
          }}
        >
          <span class={`rec-dot${Math.floor(elapsed) % 2 === 1 ? " dim" : ""}`} aria-hidden="true" />
          <span class="qv-mono time" data-testid="elapsed">
            {formatClock(elapsed)}
          </span>
        </div>
        <button
          class="qv-icon-btn ctl"
          aria-label={paused ? "Resume recording" : "Pause recording"}
          title={paused ? "Resume (Ctrl+Shift+P)" : "Pause (Ctrl+Shift+P)"}
          data-testid="pause"
          disabled={stopping}
          onClick={() => void emitTo("main", paused ? "menu-resume-recording" : "menu-pause-recording", null)}
        >
          {paused ? <IconPlay /> : <IconPause />}
        </button>
        <button
          class="qv-icon-btn ctl stop"
          aria-label="Stop recording"
          title="Stop (Ctrl+Shift+R)"
          data-testid="stop"
          disabled={stopping}
          onClick={() => {
            setStopping(true);
            void emitTo("main", "menu-stop-recording", null);
          }}
        >
          <IconStop />
        </button>
      </div>
      {missing && shown && (
        <div class="controls-missing" role="status" data-testid="missing-track" title={`${missing}: it could not be started`}>
          {missing}
        </div>
      )}
    </div>
  );
}
