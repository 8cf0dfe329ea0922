// Where the recorded picture lies on screen: the bounds that input tracking measures clicks against,
// and the crop rectangle of an area (points, from the display's top-left corner).
import type { CropRect, DisplayInfo, WindowBounds } from "./types";

export type RecordedRegion =
  | { kind: "display"; display: DisplayInfo }
  | { kind: "window"; windowBounds: WindowBounds | null; display: DisplayInfo | null }
  | { kind: "area"; display: DisplayInfo; rect: CropRect };

function positive(b: WindowBounds | null | undefined): b is WindowBounds {
  return !!b && [b.x, b.y, b.width, b.height].every(Number.isFinite) && b.width > 0 && b.height > 0;
}

/** The smallest area that can be picked, in points (smaller drags count as a click). */
export const MIN_AREA = 16;

/**
 * The area's crop rectangle: made of the two corners of a drag in any direction, cut to the display,
 * with whole points and an even width and height (the recording needs even sizes). Null when it is
 * smaller than MIN_AREA either way.
 */
export function cropFromDrag(
  a: { x: number; y: number },
  b: { x: number; y: number },
  display: { width: number; height: number },
): CropRect | null {
  const x0 = Math.max(0, Math.min(a.x, b.x));
  const y0 = Math.max(0, Math.min(a.y, b.y));
  const x1 = Math.min(display.width, Math.max(a.x, b.x));
  const y1 = Math.min(display.height, Math.max(a.y, b.y));
  const x = Math.round(x0);
  const y = Math.round(y0);
  let width = Math.round(x1) - x;
  let height = Math.round(y1) - y;
  width -= width % 2;
  height -= height % 2;
  if (width < MIN_AREA || height < MIN_AREA) return null;
  return { x, y, width, height };
}

/**
 * The bounds for input tracking, in global points: the display, the window or the area on its
 * display. A window without readable bounds falls back to its display. Null when nothing of positive
 * size is known (then tracking is started without bounds, on the main display).
 */
export function trackingBounds(region: RecordedRegion): WindowBounds | null {
  switch (region.kind) {
    case "display": {
      const d = region.display;
      return positive(d) ? { x: d.x, y: d.y, width: d.width, height: d.height } : null;
    }
    case "window":
      if (positive(region.windowBounds)) return { ...region.windowBounds };
      return region.display && positive(region.display)
        ? { x: region.display.x, y: region.display.y, width: region.display.width, height: region.display.height }
        : null;
    case "area": {
      const b = { x: region.display.x + region.rect.x, y: region.display.y + region.rect.y, width: region.rect.width, height: region.rect.height };
      return positive(b) ? b : null;
    }
  }
}

/** The display that holds a point (global points), else the first one. */
export function displayAt(displays: readonly DisplayInfo[], x: number, y: number): DisplayInfo | null {
  return displays.find((d) => x >= d.x && y >= d.y && x < d.x + d.width && y < d.y + d.height) ?? displays[0] ?? null;
}

/** "screen:5:0" → "area:5:0": an area of that display. */
export function areaSourceId(displayId: string): string {
  return displayId.startsWith("screen:") ? `area:${displayId.slice("screen:".length)}` : displayId;
}
