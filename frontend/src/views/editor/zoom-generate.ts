// Zoom keyframes from the recorded clicks, made as the export makes them when a document has none:
// every cluster of clicks close in time becomes one zoom to level 2 from 300 ms before its first click
// to 2.5 s after its last; a press far from both neighbouring mouse events is left out with its release.
import type { ZoomKeyframe } from "../../lib/types";

export interface ClickEvent {
  type: string;
  timestamp: number; // ms on the screen track's timeline
  x: number;
  y: number;
}

export const MIN_RECORDING_MS = 801;
export const TAIL_MS = 800;
export const LEAD_MS = 300;
export const HOLD_MS = 2500;
export const NEIGHBOUR_PX = 500;
export const GENERATED_LEVEL = 2;
export const SHORTEST_KEYFRAME_S = 0.1;

export function mergeGapMs(fps: number): number {
  const rate = fps === 0 ? 60 : fps;
  const v = (1000 / rate) * 2.5;
  return v < 0 ? -Math.round(-v) : Math.round(v);
}

export function generateClickZooms(
  events: readonly ClickEvent[],
  fps: number,
  durationSeconds: number,
  width: number,
  height: number,
  makeId: () => string,
): ZoomKeyframe[] {
  if (events.length === 0 || !(durationSeconds > 0)) return [];
  const D = Math.floor(durationSeconds * 1000);
  if (D < MIN_RECORDING_MS) return [];
  const limit = D - TAIL_MS;
  const candidates = events
    .map((e, i) => ({ e, i }))
    .filter(({ e }) => (e.type === "mouseDown" || e.type === "mouseUp") && e.timestamp < limit)
    .sort((a, b) => a.e.timestamp - b.e.timestamp || a.i - b.i)
    .map(({ e }) => e);
  if (candidates.length === 0) return [];
  const W = width > 0 && Number.isFinite(width) ? width : 1920;
  const H = height > 0 && Number.isFinite(height) ? height : 1080;
  let largest = 0;
  for (const c of candidates) largest = Math.max(largest, Math.abs(c.x), Math.abs(c.y));
  const fractions = largest <= 1.5;
  const px = (c: ClickEvent) => (fractions ? c.x * W : c.x);
  const py = (c: ClickEvent) => (fractions ? c.y * H : c.y);

  let kept = candidates;
  if (candidates.length > 2) {
    kept = [];
    let skipUp = false;
    const n = candidates.length;
    for (let k = 0; k < n; k++) {
      const c = candidates[k];
      if (skipUp && c.type === "mouseUp") {
        skipUp = false;
        continue;
      }
      if (k === 0 || k === n - 1) {
        kept.push(c);
        continue;
      }
      const p = candidates[k - 1];
      const q = candidates[k + 1];
      const dPrev = Math.abs(px(c) - px(p)) + Math.abs(py(c) - py(p));
      const dNext = Math.abs(px(c) - px(q)) + Math.abs(py(c) - py(q));
      const near = (d: number) => Number.isNaN(d) || d <= NEIGHBOUR_PX;
      if (near(dPrev) || near(dNext)) kept.push(c);
      else if (c.type === "mouseDown") skipUp = true;
      else kept.push(c);
    }
  }
  const windows = kept
    .map((c) => [c.timestamp < LEAD_MS ? 0 : c.timestamp - LEAD_MS, Math.min(c.timestamp + HOLD_MS, limit)] as [number, number])
    .map((w, i) => ({ w, i }))
    .sort((a, b) => a.w[0] - b.w[0] || a.i - b.i)
    .map(({ w }) => w);
  const gap = mergeGapMs(fps);
  const groups: [number, number][] = [];
  for (const [s, e] of windows) {
    const g = groups[groups.length - 1];
    if (g && s <= g[1] + gap) g[1] = Math.max(g[1], e);
    else groups.push([s, e]);
  }
  return groups.map(([s, e]) => ({
    id: makeId(),
    timestamp: s / 1000,
    duration: Math.max((e - s) / 1000, SHORTEST_KEYFRAME_S),
    zoomLevel: GENERATED_LEVEL,
  }));
}

/** What the export's zoom resolution reads of a take: its clicks and the recording's rate, length and size. */
export interface ZoomSource {
  events: readonly { type: string; timestamp: number; x?: number; y?: number }[];
  fps: number; // the recording's own, 0 when it gave none
  durationSeconds: number;
  width: number;
  height: number;
}

/** A zoom as the editor shows it: one of the document's, or one the export makes from the clicks. */
export type ShownZoom = ZoomKeyframe & { generated?: boolean };

export const GENERATED_ID_PREFIX = "from-clicks-";

/**
 * The zooms an export of the document uses, by the export's rule: none while zooming is off, the
 * document's own when it has any, else those made from the clicks (marked `generated`, with ids of
 * their place in the list: the export gives them new ones each time).
 */
export function resolvedZooms(doc: { zoomEnabled: boolean; zoomKeyframes: readonly ZoomKeyframe[] }, src: ZoomSource | null): ShownZoom[] {
  if (!doc.zoomEnabled) return [];
  if (doc.zoomKeyframes.length > 0) return [...doc.zoomKeyframes];
  if (!src) return [];
  const events = src.events.map((e) => ({ type: e.type, timestamp: e.timestamp, x: e.x ?? 0.5, y: e.y ?? 0.5 }));
  let n = 0;
  const fps = src.fps > 0 ? src.fps : 1;
  return generateClickZooms(events, fps, src.durationSeconds, src.width, src.height, () => `${GENERATED_ID_PREFIX}${n++}`).map((k) => ({ ...k, generated: true }));
}

/** Generated zooms shorter than this once they keep clear of the user's are left out. */
export const SHORTEST_CLEAR_S = 0.5;

/**
 * Generated zooms cut to the time the user's own zooms leave free: a part that overlaps one is taken
 * out, what is left of a zoom keeps its level (a part shorter than half a second goes).
 */
export function clearOf(made: readonly ZoomKeyframe[], own: readonly ZoomKeyframe[], makeId: () => string): ZoomKeyframe[] {
  const taken = own.map((k) => [k.timestamp, k.timestamp + k.duration] as const).sort((a, b) => a[0] - b[0]);
  const out: ZoomKeyframe[] = [];
  for (const k of made) {
    let pieces: [number, number][] = [[k.timestamp, k.timestamp + k.duration]];
    for (const [s, e] of taken) {
      pieces = pieces.flatMap(([a, b]): [number, number][] => {
        if (e <= a || s >= b) return [[a, b]];
        const left: [number, number][] = s > a ? [[a, s]] : [];
        const right: [number, number][] = e < b ? [[e, b]] : [];
        return [...left, ...right];
      });
    }
    const kept = pieces.filter(([a, b]) => b - a >= SHORTEST_CLEAR_S - 1e-9);
    kept.forEach(([a, b], i) => out.push({ ...k, id: i === 0 ? k.id : makeId(), timestamp: a, duration: b - a }));
  }
  return out;
}
