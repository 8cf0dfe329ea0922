// The countdown window: 3, 2, 1 on "countdown:start", then "countdown:finished". Escape (here, or the
// shortcut the main window holds while it counts) and the cancel button abort it.
import { useEffect, useReducer, useRef } from "preact/hooks";
import "./countdown.css";
import { COUNTDOWN_TICK_MS, countdownReducer, type CountdownState } from "../../lib/countdown";
import { emit, on } from "../../lib/events";
import { getCurrentWindow } from "../../lib/shell";

export default function Countdown() {
  const [state, dispatch] = useReducer(countdownReducer, { phase: "idle" } as CountdownState);
  const prev = useRef<CountdownState["phase"]>("idle");

  useEffect(() => {
    const stops = [
      on("countdown:start", (p) => {
        dispatch({ type: "reset" });
        dispatch({ type: "start", seconds: p && typeof p === "object" ? p.seconds : undefined });
      }),
      on("countdown:abort", () => dispatch({ type: "abort" })),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void emit("countdown:abort", null);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      for (const s of stops) void s.then((f) => f());
    };
  }, []);

  // The clock runs only while counting.
  useEffect(() => {
    if (state.phase !== "counting") return;
    const t = window.setTimeout(() => dispatch({ type: "tick" }), COUNTDOWN_TICK_MS);
    return () => window.clearTimeout(t);
  }, [state]);

  useEffect(() => {
    const was = prev.current;
    prev.current = state.phase;
    document.body.dataset.countdown = state.phase === "counting" ? String(state.remaining) : state.phase;
    const w = getCurrentWindow();
    if (state.phase === "counting" && was !== "counting") void w.show();
    if (state.phase === "finished" && was === "counting") {
      void w.hide();
      void emit("countdown:finished", null);
    }
    if (state.phase === "aborted" && was === "counting") void w.hide();
  }, [state]);

  if (state.phase !== "counting") return <div class="countdown-page" />;
  return (
    <div class="countdown-page">
      <div class="countdown-dial" role="timer" aria-live="assertive">
        <svg class="ring" viewBox="0 0 100 100" aria-hidden="true">
          <circle class="track" cx="50" cy="50" r="46" />
          <circle key={state.remaining} class="sweep" cx="50" cy="50" r="46" />
        </svg>
        <span class="number" data-testid="countdown-number">
          {state.remaining}
        </span>
      </div>
      <button class="qv-btn countdown-cancel" onClick={() => void emit("countdown:abort", null)}>
        Cancel <kbd>Esc</kbd>
      </button>
    </div>
  );
}
