// The webcam bubble: on "webcam-preview:show" it places and shows itself and shows the camera's
// frames (asked every 33 ms); on "webcam-preview:hide" it stops and hides. While idle it runs the
// preview itself; while a recording starts or runs, the frames come from the recording's camera.
import { useEffect, useRef, useState } from "preact/hooks";
import "./webcam-bubble.css";
import { call } from "../../lib/commands";
import { on } from "../../lib/events";
import { log } from "../../lib/log";
import { getCurrentWindow, primaryMonitor } from "../../lib/shell";

export const FRAME_POLL_MS = 33;
const WIDTH = 320;
const HEIGHT = 260;
const MARGIN = 32;

export default function WebcamBubble() {
  const [frame, setFrame] = useState<string | null>(null);
  const [mode, setMode] = useState<"idle" | "recording" | null>(null);
  const timer = useRef<number | null>(null);
  const generation = useRef(0);

  useEffect(() => {
    const w = getCurrentWindow();
    const stopPolling = () => {
      if (timer.current !== null) window.clearInterval(timer.current);
      timer.current = null;
    };
    // Shows and hides run one after the other, in the order they were asked for: a hide that came
    // while a show was still placing the window must leave the window hidden.
    let queue: Promise<void> = Promise.resolve();
    const then = (step: () => Promise<void>) => {
      queue = queue.then(step, step);
    };
    const show = async (gen: number, deviceId: string | null, m: "idle" | "recording") => {
      if (gen !== generation.current) return;
      stopPolling();
      await call("stop_webcam_preview").catch((e) => log.warn("stop_webcam_preview:", e));
      try {
        const mon = await primaryMonitor();
        if (mon) {
          const s = mon.scaleFactor || 1;
          const area = mon.workArea ?? { x: mon.position.x, y: mon.position.y, width: mon.size.width, height: mon.size.height };
          await w.setPosition(Math.round((area.x + area.width) / s - WIDTH - MARGIN), Math.round((area.y + area.height) / s - HEIGHT - MARGIN));
        }
      } catch (e) {
        log.warn("bubble position:", e);
      }
      if (gen !== generation.current) return;
      await w.show().catch(() => {});
      setMode(m);
      if (m === "idle") await call("start_webcam_preview", { deviceId }).catch((e) => log.warn("start_webcam_preview:", e));
      if (gen !== generation.current) return;
      let busy = false;
      timer.current = window.setInterval(async () => {
        if (busy) return;
        busy = true;
        try {
          const f = await call("get_webcam_preview_frame");
          if (f !== null && gen === generation.current) setFrame(`data:image/jpeg;base64,${f}`);
        } catch {
          // A frame that did not come is skipped.
        } finally {
          busy = false;
        }
      }, FRAME_POLL_MS);
    };
    const hide = async () => {
      stopPolling();
      setFrame(null);
      setMode(null);
      await call("stop_webcam_preview").catch((e) => log.warn("stop_webcam_preview:", e));
      await w.hide().catch(() => {});
    };
    const stops = [
      on("webcam-preview:show", (p) => {
        const gen = ++generation.current;
        then(() => show(gen, p?.deviceId ?? null, p?.mode === "recording" ? "recording" : "idle"));
      }),
      on("webcam-preview:hide", () => {
        generation.current++;
        then(hide);
      }),
    ];
    return () => {
      stopPolling();
      for (const s of stops) void s.then((f) => f());
    };
  }, []);

  return (
    <div class="bubble-page" data-mode={mode ?? "hidden"}>
      <div
        class="bubble"
        onMouseDown={(e) => {
          if (e.button === 0) void getCurrentWindow().startDragging();
        }}
      >
        {frame ? <img src={frame} alt="Camera" draggable={false} data-testid="webcam-frame" /> : <div class="bubble-empty">Starting the camera…</div>}
      </div>
    </div>
  );
}
