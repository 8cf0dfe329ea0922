// What a take records: the chosen display, window or area, made from a picker's pick, and the
// bounds the input tracking follows for it.
import { call } from "../../lib/commands";
import { log } from "../../lib/log";
import { areaSourceId, displayAt, trackingBounds } from "../../lib/bounds";
import type { SourceKind } from "../../lib/recorder-config";
import { getCurrentWindow } from "../../lib/shell";
import type { CropRect, DisplayInfo, WindowBounds } from "../../lib/types";
import { pickSource, type Pick } from "./pickers";

/** How long the windows beneath the bar get to draw themselves before a picker's still is taken. */
export const UNCOVER_MS = 250;

export type ChosenSource =
  | { kind: "display"; sourceId: string; name: string; display: DisplayInfo }
  | { kind: "window"; sourceId: string; name: string; display: DisplayInfo | null }
  | { kind: "area"; sourceId: string; name: string; display: DisplayInfo; rect: CropRect };

/**
 * A pick of `kind`: with one display, Display takes it at once; otherwise the bar steps aside while
 * the picker runs, so that every window beneath can be pointed at. Null when cancelled.
 */
export async function pickOf(
  kind: SourceKind,
  displays: DisplayInfo[],
  names: Map<string, string>,
  composited: boolean,
  thenRecord: boolean,
): Promise<Pick | null> {
  if (kind === "display" && displays.length === 1) return { kind: "display", sourceId: displays[0].id };
  const main = getCurrentWindow();
  await main.hide().catch(() => {});
  // Without a compositing manager the overlays show a still of the desktop: the windows the bar
  // uncovered get a moment to draw themselves first.
  if (!composited) await new Promise((r) => window.setTimeout(r, UNCOVER_MS));
  return pickSource(kind, displays, names, thenRecord).finally(() => main.show().then(() => main.setFocus()).catch(() => {}));
}

/** The source a pick names (a window's display is the one under its middle). */
export async function sourceOf(p: Pick, displays: DisplayInfo[], names: Map<string, string>): Promise<ChosenSource | null> {
  if (p.kind === "display") {
    const display = displays.find((d) => d.id === p.sourceId) ?? displays[0];
    return { kind: "display", sourceId: p.sourceId, name: names.get(p.sourceId) ?? "Display", display };
  }
  if (p.kind === "window") {
    let display: DisplayInfo | null = null;
    try {
      const b = await call("get_window_bounds", { sourceId: p.sourceId });
      if (b) display = displayAt(displays, b.x + b.width / 2, b.y + b.height / 2);
    } catch (e) {
      log.warn("window bounds:", e);
    }
    return { kind: "window", sourceId: p.sourceId, name: p.name || names.get(p.sourceId) || "Window", display };
  }
  const display = displays.find((d) => d.id === p.displayId);
  if (!display) return null;
  return { kind: "area", sourceId: areaSourceId(display.id), name: `Area ${p.rect.width} × ${p.rect.height}`, display, rect: p.rect };
}

/** Whether a chosen source is still there after the sources were listed again. */
export function stillThere(source: ChosenSource, displays: DisplayInfo[], names: Map<string, string>): boolean {
  if (source.kind === "area") return displays.some((d) => d.id === source.display.id);
  return names.has(source.sourceId);
}

/** The bounds the input tracking follows for a take of `source`. */
export function boundsOf(source: ChosenSource, windowBounds: WindowBounds | null, display: DisplayInfo | null) {
  if (source.kind === "display") return trackingBounds({ kind: "display", display: source.display });
  if (source.kind === "window") return trackingBounds({ kind: "window", windowBounds, display });
  return trackingBounds({ kind: "area", display: source.display, rect: source.rect });
}
