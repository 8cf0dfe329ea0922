// What the preview animates from, read as the export reads it: the track offsets from the first
// timestamps, the recorded cursor positions (fractions of the recorded area, times shifted onto the
// screen track) and the cursor pictures' hot spots.
//
// The files are read loosely, as the core's readers read them (another program may have written a take),
// but every key named here is one of the core's records of these files (the generated Wire types).
import type { WireCursorHotSpot, WireCursorMetadataEntry, WireCursorStandardSize, WireMouseMoveRecord, WireRecordingBounds } from "../../lib/generated/commands";
import type { TrackTimestamps } from "../../lib/types";
import type { CursorSample } from "./animation";

/** A record as a file holds it: any of the record's keys, each of any JSON type. */
export type Loose<T> = { [K in keyof T]?: unknown };

export interface TrackOffsets {
  screen: number; // s
  webcam: number; // s
  audio: number; // s
  cursorRelativeMs: number; // added to every cursor sample and input event time
}

export function trackOffsets(t: TrackTimestamps): TrackOffsets {
  const stamps = [t.screen, t.webcam, t.mic, t.cursor ?? 0].filter((v) => v > 0);
  const earliest = stamps.length ? Math.min(...stamps) : 0;
  const off = (v: number) => (v > 0 ? (v - earliest) / 1e9 : 0);
  const cursorMs = (t.cursor ?? 0) > 0 ? ((t.cursor as number) - earliest) / 1e6 : 0;
  const screen = off(t.screen);
  return { screen, webcam: off(t.webcam), audio: off(t.mic), cursorRelativeMs: cursorMs - screen * 1000 };
}

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

function num(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

export function boundsOf(v: unknown): Bounds | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Loose<WireRecordingBounds>;
  const x = num(o.x), y = num(o.y), w = num(o.width), h = num(o.height);
  if (x === undefined || y === undefined || w === undefined || h === undefined || !(w > 0) || !(h > 0)) return null;
  return { x, y, width: w, height: h };
}

/** The records of an event file: a JSON array, or one JSON object per line. */
export function readRecords(text: string): Record<string, unknown>[] {
  const t = text.trim();
  if (!t) return [];
  if (t.startsWith("[")) {
    const v = JSON.parse(t) as unknown;
    return Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Record<string, unknown>[]) : [];
  }
  return t
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l.length > 0)
    .map((l) => JSON.parse(l) as Record<string, unknown>);
}

export function processStartMs(metadata: unknown): number {
  const first = (holder: unknown): number | undefined => {
    const s = (holder as { sessions?: unknown })?.sessions;
    if (!Array.isArray(s) || s.length === 0) return undefined;
    return num((s[0] as Record<string, unknown>)?.processTimeStartMs);
  };
  if (!metadata || typeof metadata !== "object") return 0;
  const direct = first(metadata);
  if (direct !== undefined) return direct;
  const recorders = (metadata as { recorders?: unknown }).recorders;
  if (Array.isArray(recorders)) for (const r of recorders) {
    const v = first(r);
    if (v !== undefined) return v;
  }
  return 0;
}

export function recordTime(rec: Loose<WireMouseMoveRecord>, processStart: number, offset: number): number {
  const r = num(rec.recordingTimeMs);
  const t = r !== undefined ? r : (num(rec.processTimeMs) ?? 0) - processStart;
  const v = t + offset;
  return v > 0 ? Math.floor(v) : 0;
}

/** Cursor samples from "mousemoves.json" records; pixel positions go through the recording bounds (y up). */
export function cursorSamples(records: Loose<WireMouseMoveRecord>[], bounds: Bounds | null, processStart: number, offsetMs: number): CursorSample[] {
  const fraction = (v: number) => v >= -0.01 && v <= 1.01;
  const clamp = (v: number) => Math.min(Math.max(v, 0), 1);
  return records.map((rec) => {
    let x = num(rec.x) ?? 0;
    let y = num(rec.y) ?? 0;
    if (!(fraction(x) && fraction(y)) && bounds) {
      x = (x - bounds.x) / bounds.width;
      y = 1 - (y - bounds.y) / bounds.height;
    }
    const id = typeof rec.cursorId === "string" ? rec.cursorId : "";
    return { x: clamp(x), y: clamp(y), timestamp: recordTime(rec, processStart, offsetMs), cursorType: id };
  });
}

export interface CursorConfig {
  hotSpotX: number;
  hotSpotY: number;
  width: number;
  height: number;
}

export const DEFAULT_CURSOR_CONFIG: CursorConfig = { hotSpotX: 0.14, hotSpotY: 0.06, width: 17, height: 23 };

/** The hot spots of "cursors.json" (an array of {id, hotSpot, standardSize}); bad entries are left out. */
export function cursorConfigs(value: unknown): Map<string, CursorConfig> {
  const out = new Map<string, CursorConfig>();
  if (!Array.isArray(value)) return out;
  for (const e of value) {
    if (!e || typeof e !== "object") continue;
    const o = e as Loose<WireCursorMetadataEntry>;
    const hot = o.hotSpot as Loose<WireCursorHotSpot> | undefined;
    const std = o.standardSize as Loose<WireCursorStandardSize> | undefined;
    if (typeof o.id !== "string" || !hot || !std) continue;
    const w = num(std.width) ?? 0;
    const h = num(std.height) ?? 0;
    if (!(w > 0) || !(h > 0)) continue;
    out.set(o.id, { hotSpotX: (num(hot.x) ?? 0) / w, hotSpotY: (num(hot.y) ?? 0) / h, width: w, height: h });
  }
  return out;
}
