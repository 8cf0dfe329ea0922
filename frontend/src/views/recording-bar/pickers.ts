// The picker overlays: one full-screen window per display, made at run time, numbered by display
// ("screen-overlay-0", "window-overlay-1", ...). Each sends its pick or its cancel; the first answer
// closes every overlay of the kind.
import { on, type Unlisten } from "../../lib/events";
import { createWindow, getAllWindows } from "../../lib/shell";
import { log } from "../../lib/log";
import type { CropRect, DisplayInfo } from "../../lib/types";

export type PickerKind = "display" | "window" | "area";

export type Pick =
  | { kind: "display"; sourceId: string }
  | { kind: "window"; sourceId: string; name: string }
  | { kind: "area"; displayId: string; rect: CropRect };

export const OVERLAY_PREFIX: Record<PickerKind, string> = {
  display: "screen-overlay",
  window: "window-overlay",
  area: "area-overlay",
};

/** Closes the windows labelled `prefix` or `prefix-N`. */
export async function closeOverlays(prefix: string): Promise<void> {
  let windows: { label: string; close(): Promise<unknown> }[] = [];
  try {
    windows = await getAllWindows();
  } catch (e) {
    log.warn("could not list the windows:", e);
  }
  await Promise.all(
    windows
      .filter((w) => w.label === prefix || w.label.startsWith(`${prefix}-`))
      .map((w) => w.close().catch((e: unknown) => log.warn(`could not close ${w.label}:`, e))),
  );
}

/** The page address of one overlay: its display and (for the screen picker) the display's name. */
export function overlayUrl(display: DisplayInfo, name: string, thenRecord = false): string {
  const q = new URLSearchParams({
    displayId: display.id,
    x: String(display.x),
    y: String(display.y),
    width: String(display.width),
    height: String(display.height),
    name,
  });
  if (thenRecord) q.set("then", "record");
  return `index.html?${q.toString()}`;
}

let running: Promise<Pick | null> | null = null;

/**
 * Opens the overlays of a kind on every display; resolves with the pick, or null when cancelled.
 * `thenRecord` tells the overlays that their pick starts the recording (their hints say so).
 */
export function pickSource(kind: PickerKind, displays: readonly DisplayInfo[], names: ReadonlyMap<string, string>, thenRecord = false): Promise<Pick | null> {
  if (running) return running;
  running = run(kind, displays, names, thenRecord).finally(() => {
    running = null;
  });
  return running;
}

async function run(kind: PickerKind, displays: readonly DisplayInfo[], names: ReadonlyMap<string, string>, thenRecord: boolean): Promise<Pick | null> {
  const prefix = OVERLAY_PREFIX[kind];
  await closeOverlays(prefix);
  const stops: Unlisten[] = [];
  let settle: (p: Pick | null) => void = () => {};
  const answer = new Promise<Pick | null>((resolve) => {
    settle = resolve;
  });
  if (kind === "display") stops.push(await on("screen-overlay:pick", (p) => settle({ kind, sourceId: p.sourceId })));
  if (kind === "window") stops.push(await on("window-overlay:pick", (p) => settle({ kind, sourceId: p.sourceId, name: p.name })));
  if (kind === "area") stops.push(await on("area-overlay:pick", (p) => settle({ kind, displayId: p.displayId, rect: p.rect })));
  stops.push(await on(`${prefix}:cancel` as "screen-overlay:cancel", () => settle(null)));
  try {
    for (const [i, d] of displays.entries()) {
      await createWindow(`${prefix}-${i}`, {
        url: overlayUrl(d, names.get(d.id) ?? (i === 0 ? "Main Display" : `Display ${i + 1}`), thenRecord),
        title: "Quorvan picker",
        x: d.x,
        y: d.y,
        width: d.width,
        height: d.height,
        transparent: true,
        // Without a compositing manager the shell paints the desktop as it was under the overlay.
        desktopStill: true,
        decorations: false,
        alwaysOnTop: true,
        skipTaskbar: true,
        resizable: false,
        shadow: false,
        focus: i === 0,
      });
    }
  } catch (e) {
    log.error("could not open the picker:", e);
    settle(null);
  }
  const result = await answer;
  await Promise.all(stops.map((s) => s().catch(() => {})));
  await closeOverlays(prefix);
  return result;
}
