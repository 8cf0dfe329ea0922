// The windows around a take: the floating controls, the dimming overlay around a window or an area,
// the camera bubble's place against the recorded picture, and the bar put back afterwards.
import { call } from "../../lib/commands";
import { emitTo } from "../../lib/events";
import { log } from "../../lib/log";
import { createWindow, getCurrentWindow, getWindow } from "../../lib/shell";
import type { DisplayInfo, WindowBounds } from "../../lib/types";
import { closeOverlays } from "./pickers";
import type { ChosenSource } from "./sources";

export async function showControls(display: DisplayInfo | null, missing: string | null = null): Promise<void> {
  const w = getWindow("recording-controls");
  if (display) await w.setPosition(display.x + Math.round((display.width - 220) / 2), display.y + display.height - 80 - 40).catch(() => {});
  await emitTo("recording-controls", "recording-controls:set-paused", false);
  await emitTo("recording-controls", "recording-controls:show", { missing });
}

export async function showPaused(paused: boolean): Promise<void> {
  await call("pause_state_changed", { paused }).catch((e) => log.warn("pause_state_changed:", e));
  await emitTo("recording-controls", "recording-controls:set-paused", paused);
}

/** Dims the display around a recorded window or area (only where a compositing manager runs). */
export async function showRegionOverlay(
  source: ChosenSource,
  display: DisplayInfo | null,
  windowBounds: WindowBounds | null,
  composited: boolean,
): Promise<void> {
  // Without a compositing manager the overlay's clear middle would be black, and an area recording
  // would record that black: then there is no dimming.
  if (!composited || !display) {
    log.info("no recording overlay: the screen is not composited");
    return;
  }
  const hole =
    source.kind === "area"
      ? source.rect
      : windowBounds
        ? { x: windowBounds.x - display.x, y: windowBounds.y - display.y, width: windowBounds.width, height: windowBounds.height }
        : null;
  if (!hole) return;
  const q = new URLSearchParams({ x: String(hole.x), y: String(hole.y), width: String(hole.width), height: String(hole.height) });
  try {
    await closeOverlays("recording-overlay");
    await createWindow("recording-overlay", {
      url: `index.html?${q.toString()}`,
      title: "Quorvan recording",
      x: display.x,
      y: display.y,
      width: display.width,
      height: display.height,
      transparent: true,
      decorations: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      resizable: false,
      shadow: false,
      focus: false,
    });
  } catch (e) {
    log.warn("recording overlay:", e);
  }
}

/**
 * Whether the camera bubble lies in what the take records: a display or an area records the
 * screen's pixels, our windows among them; a window is taken from its own pixels.
 */
export async function bubbleInPicture(source: ChosenSource): Promise<boolean> {
  if (source.kind === "window") return false;
  const d = source.display;
  const r = source.kind === "area" ? { x: d.x + source.rect.x, y: d.y + source.rect.y, width: source.rect.width, height: source.rect.height } : d;
  try {
    const bubble = getWindow("webcam-preview");
    const [at, size] = await Promise.all([bubble.outerPosition(), bubble.innerSize()]);
    return at.x < r.x + r.width && r.x < at.x + size.width && at.y < r.y + r.height && r.y < at.y + size.height;
  } catch (e) {
    log.warn("bubble bounds:", e);
    return true;
  }
}

/** Puts the windows back after a take: controls and overlay away, the bar in front. */
export async function putBarBack(): Promise<void> {
  await call("recording_stopped").catch((e) => log.warn("recording_stopped:", e));
  await emitTo("recording-controls", "recording-controls:hide", null).catch(() => {});
  await closeOverlays("recording-overlay");
  const main = getCurrentWindow();
  await main.show().catch(() => {});
  await main.setFocus().catch(() => {});
}

/** Shows the bar again (after a start that did not succeed). */
export function showBar(): void {
  const main = getCurrentWindow();
  void main.show().then(() => main.setFocus()).catch(() => {});
}
