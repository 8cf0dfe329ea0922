// The microphone's level meter: the core's level monitor started for one device, asked every
// LEVEL_POLL_MS, and stopped when the device changes or the meter is no longer wanted.
import { call } from "../../lib/commands";
import { log } from "../../lib/log";

export const LEVEL_POLL_MS = 50;

/** The meter shows the level × 6, held to 0..1; no reading shows 0. */
export function levelToMeter(v: number | null): number {
  if (v === null || !Number.isFinite(v)) return 0;
  return Math.min(1, Math.max(0, v * 6));
}

export class LevelMeter {
  #timer: number | null = null;
  /** The device being monitored: undefined when none, null for the default microphone. */
  #device: string | null | undefined = undefined;

  constructor(private readonly show: (level: number) => void) {}

  /** Monitors `device` (null: the default microphone), or nothing when undefined. */
  async follow(device: string | null | undefined): Promise<void> {
    if (device === this.#device) return;
    const had = this.#device !== undefined;
    this.#device = device;
    if (this.#timer !== null) {
      window.clearInterval(this.#timer);
      this.#timer = null;
    }
    this.show(0);
    if (had) await call("stop_mic_level_monitor").catch((e) => log.warn("stop_mic_level_monitor:", e));
    if (device === undefined) return;
    try {
      await call("start_mic_level_monitor", { deviceId: device });
    } catch (e) {
      log.warn("start_mic_level_monitor failed:", e);
    }
    if (this.#device !== device) return;
    let busy = false;
    this.#timer = window.setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        const v = await call("get_mic_level");
        if (this.#device === device) this.show(levelToMeter(v));
      } catch {
        // A missed sample is simply not shown.
      } finally {
        busy = false;
      }
    }, LEVEL_POLL_MS);
  }
}
