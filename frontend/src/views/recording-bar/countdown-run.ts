// The three-second countdown before a take, in its own window: placed on the recorded display, told
// to start, and waited for (bounded) until it says it finished or was aborted. Escape cancels it.
import { emitTo } from "../../lib/events";
import { log } from "../../lib/log";
import { getWindow, registerShortcut, unregisterShortcut } from "../../lib/shell";
import type { DisplayInfo } from "../../lib/types";
import { errorText } from "./messages";

/** Longest wait for the countdown window's answer (it counts 3 s). */
export const COUNTDOWN_LIMIT_MS = 10_000;
const SIZE = 400;

export class CountdownRun {
  #settle: ((finished: boolean) => void) | null = null;

  /** Ends the running countdown (the window's events come here). */
  settle(finished: boolean): void {
    const settle = this.#settle;
    this.#settle = null;
    settle?.(finished);
  }

  /** Tells the countdown window to stop and ends the wait. */
  async cancel(): Promise<void> {
    await emitTo("countdown", "countdown:abort", null);
    this.settle(false);
  }

  /** Runs the countdown; true when it finished, false when it was cancelled or did not run. */
  async run(display: DisplayInfo | null, onEscape: () => void, notify: (text: string) => void): Promise<boolean> {
    const w = getWindow("countdown");
    if (display)
      await w.setPosition(display.x + Math.round((display.width - SIZE) / 2), display.y + Math.round((display.height - SIZE) / 2)).catch(() => {});
    const result = new Promise<boolean>((resolve) => {
      this.#settle = resolve;
    });
    try {
      await registerShortcut("Escape", onEscape);
    } catch (e) {
      log.warn("could not register Escape:", e);
    }
    // A countdown window that does not answer must not leave the bar waiting for ever.
    const guard = window.setTimeout(() => {
      if (!this.#settle) return;
      notify("The countdown did not run; the recording was not started.");
      this.settle(false);
    }, COUNTDOWN_LIMIT_MS);
    try {
      await emitTo("countdown", "countdown:start", { seconds: 3 });
    } catch (e) {
      notify(`The countdown could not start: ${errorText(e)}`);
      this.settle(false);
    }
    const finished = await result;
    window.clearTimeout(guard);
    await unregisterShortcut("Escape").catch(() => {});
    await w.hide().catch(() => {});
    return finished;
  }
}
