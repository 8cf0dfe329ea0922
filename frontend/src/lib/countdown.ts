// The countdown before a recording: 3, 2, 1, then finished; Escape, the shortcut or the main window
// abort it while it counts. A pure state machine; the countdown window drives it with a timer.
export type CountdownState =
  | { phase: "idle" }
  | { phase: "counting"; remaining: number }
  | { phase: "finished" }
  | { phase: "aborted" };

export type CountdownAction = { type: "start"; seconds?: number } | { type: "tick" } | { type: "abort" } | { type: "reset" };

export const COUNTDOWN_SECONDS = 3;
export const COUNTDOWN_TICK_MS = 1000;

export function countdownReducer(state: CountdownState, action: CountdownAction): CountdownState {
  switch (action.type) {
    case "start": {
      // A start while counting restarts nothing: one countdown at a time.
      if (state.phase === "counting") return state;
      const s = Math.floor(action.seconds ?? COUNTDOWN_SECONDS);
      const seconds = Number.isFinite(s) && s >= 1 && s <= 10 ? s : COUNTDOWN_SECONDS;
      return { phase: "counting", remaining: seconds };
    }
    case "tick":
      if (state.phase !== "counting") return state;
      return state.remaining <= 1 ? { phase: "finished" } : { phase: "counting", remaining: state.remaining - 1 };
    case "abort":
      return state.phase === "counting" ? { phase: "aborted" } : state;
    case "reset":
      return { phase: "idle" };
  }
}
