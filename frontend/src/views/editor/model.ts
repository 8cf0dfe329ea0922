// The edit document as the editor holds it: every settings record typed, with the defaults a new
// project gets and the ranges the inspector offers, and the clip edits (split, delete, trim, speed)
// that keep the timeline valid: clips in time order, inside the recording, none overlapping, none
// shorter than a frame.
import type { EditingState, Segment, ZoomKeyframe } from "../../lib/types";
import exportMotionBlur from "./export-motion-blur.json";

export type MaskType = "blur" | "highlight";
export interface MaskBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface Mask {
  id: string;
  type: MaskType;
  startTime: number;
  endTime: number;
  bounds: MaskBounds;
  blur: number;
  opacity: number;
  isDisabled: boolean;
}
export type AspectRatio = "auto" | "16:9" | "1:1" | "4:3" | "9:16" | "3:4" | "4:5";
export type BackgroundType = "color" | "gradient" | "image" | "wallpaper";
export interface VideoStyle {
  aspectRatio: AspectRatio;
  backgroundType: BackgroundType;
  backgroundValue: string;
  backgroundBlur: number;
  padding: number;
  borderRadius: number;
  shadowIntensity: number;
  shadowAngle: number;
  shadowDistance: number;
  shadowBlur: number;
  shadowIsDirectional: boolean;
  deviceFrame: string | null;
}
export type ClickEffectType = "ring" | "ripple" | "dot" | "spotlight";
export interface ClickEffectSettings {
  type: ClickEffectType;
  color: string;
  size: number;
  duration: number;
}
export interface SpringConfig {
  stiffness: number;
  damping: number;
  mass: number;
}
export interface CursorSettings {
  enabled: boolean;
  size: number;
  smoothing: number;
  showClicks: boolean;
  clickEffect: ClickEffectSettings | null;
  useSpring: boolean | null;
  spring: SpringConfig | null;
}
export interface ZoomSettings {
  useSpring: boolean | null;
  spring: SpringConfig | null;
}
export interface MotionBlurChannel {
  enabled: boolean;
  intensity: number;
}
export interface MotionBlurSettings {
  enabled: boolean;
  cursor: MotionBlurChannel;
  screenMove: MotionBlurChannel;
  screenZoom: MotionBlurChannel;
}
export type WebcamShape = "circle" | "rounded" | "rect";
export interface WebcamSettings {
  enabled: boolean;
  position: { anchor: string; marginX: number; marginY: number };
  size: number;
  shape: WebcamShape;
  borderRadius: number;
  border: { width: number; color: string };
  scaleOnZoom: number;
  mirror: boolean;
}
export type ShortcutPosition = "bottom-center" | "bottom-left" | "bottom-right" | "top-center";
export interface ShortcutOverlaySettings {
  enabled: boolean;
  position: ShortcutPosition;
  displayDuration: number;
  opacity: number;
  showKeyCharacter: boolean;
}

/** The document with its records typed (the wire type keeps them loose). */
export interface EditDoc {
  segments: Required<Segment>[];
  zoomKeyframes: ZoomKeyframe[];
  masks: Mask[];
  videoStyle: VideoStyle;
  cursorSettings: CursorSettings;
  zoomSettings: ZoomSettings | null;
  webcamSettings: WebcamSettings | null;
  shortcutOverlay: ShortcutOverlaySettings | null;
  motionBlur: MotionBlurSettings | null;
  audioSettings: { enhanceAudio: boolean };
  zoomEnabled: boolean;
  playheadPosition: number;
  autoZoomConfig: unknown;
  zoomGenerated: boolean;
}

export const DEFAULT_VIDEO_STYLE: VideoStyle = {
  aspectRatio: "auto",
  backgroundType: "wallpaper",
  backgroundValue: "backgrounds/default.jpg",
  backgroundBlur: 0,
  padding: 8,
  borderRadius: 12,
  shadowIntensity: 0.75,
  shadowAngle: 90,
  shadowDistance: 25,
  shadowBlur: 20,
  shadowIsDirectional: false,
  deviceFrame: null,
};
export const DEFAULT_CURSOR: CursorSettings = {
  enabled: true,
  size: 1.5,
  smoothing: 0.3,
  showClicks: true,
  clickEffect: null,
  useSpring: true,
  spring: null,
};
export const DEFAULT_CLICK_EFFECT: ClickEffectSettings = { type: "ring", color: "#ffffff", size: 1, duration: 300 };
/** The springs the export uses where the document names none. */
export const DEFAULT_CURSOR_SPRING: SpringConfig = { stiffness: 470, damping: 70, mass: 3 };
export const DEFAULT_ZOOM_SPRING: SpringConfig = { stiffness: 200, damping: 40, mass: 2.25 };
/**
 * The motion blur the export writes for a document without `motionBlur` (every new project): the
 * editor shows and edits this same record, read from the file the export's tests hold it to.
 */
export const EXPORT_MOTION_BLUR: MotionBlurSettings = exportMotionBlur;
/** The reader's defaults for the keys missing in a `motionBlur` object that is present: no blur. */
export const DEFAULT_MOTION_BLUR: MotionBlurSettings = {
  enabled: false,
  cursor: { enabled: false, intensity: 0.5 },
  screenMove: { enabled: false, intensity: 0.5 },
  screenZoom: { enabled: false, intensity: 0.5 },
};
/** The webcam overlay the export draws when a take has a camera and the document has no settings. */
export const DEFAULT_WEBCAM: WebcamSettings = {
  enabled: true,
  position: { anchor: "bottom-right", marginX: 20, marginY: 20 },
  size: 0.2,
  shape: "circle",
  borderRadius: 16,
  border: { width: 0, color: "#ffffff" },
  scaleOnZoom: 0.7,
  mirror: true,
};
export const DEFAULT_SHORTCUT_OVERLAY: ShortcutOverlaySettings = {
  enabled: false,
  position: "bottom-center",
  displayDuration: 1.5,
  opacity: 0.9,
  showKeyCharacter: true,
};

/** What each slider of the inspector offers: [min, max, step]. */
export const RANGES = {
  timeScale: [0.25, 4, 0.05],
  volume: [0, 1, 0.01],
  fade: [0, 5, 0.1],
  zoomLevel: [1, 3, 0.1],
  zoomDuration: [0.1, 30, 0.1],
  padding: [0, 30, 1],
  borderRadius: [0, 60, 1],
  shadowIntensity: [0, 1, 0.01],
  shadowAngle: [0, 360, 1],
  shadowDistance: [0, 100, 1],
  shadowBlur: [0, 100, 1],
  backgroundBlur: [0, 50, 1],
  cursorSize: [0.5, 4, 0.1],
  clickSize: [0.5, 3, 0.1],
  clickDuration: [100, 1000, 10],
  stiffness: [10, 1000, 5],
  damping: [1, 200, 1],
  mass: [0.1, 10, 0.05],
  blurIntensity: [0.1, 1, 0.05],
  webcamSize: [0.05, 0.5, 0.01],
  webcamMargin: [0, 200, 1],
  webcamRadius: [0, 100, 1],
  borderWidth: [0, 20, 1],
  scaleOnZoom: [0.2, 1, 0.05],
  displayDuration: [0.5, 5, 0.1],
  opacity: [0, 1, 0.01],
  maskBlur: [1, 60, 1],
} as const satisfies Record<string, readonly [number, number, number]>;

export const MIN_CLIP_SECONDS = 1 / 30;

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const bool = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);
const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/** The document as the save command takes it. */
export function toWire(d: EditDoc): EditingState {
  return d as unknown as EditingState;
}

export function fullSegment(s: Segment): Required<Segment> {
  return {
    id: s.id,
    start: s.start,
    end: s.end,
    timeScale: num(s.timeScale, 1),
    hideCursor: bool(s.hideCursor, false),
    disableSmoothMouseMovement: bool(s.disableSmoothMouseMovement, false),
    volume: num(s.volume, 1),
    fadeInSec: num(s.fadeInSec, 0),
    fadeOutSec: num(s.fadeOutSec, 0),
  };
}

/** The document as loaded, with the defaulted keys filled in (the core already checked the types). */
export function toEditDoc(e: EditingState): EditDoc {
  const vs = { ...DEFAULT_VIDEO_STYLE, ...(obj(e.videoStyle) ?? {}) } as VideoStyle;
  const cs = { ...DEFAULT_CURSOR, ...(obj(e.cursorSettings) ?? {}) } as CursorSettings;
  return {
    segments: e.segments.map(fullSegment),
    zoomKeyframes: e.zoomKeyframes.map((k) => ({ ...k })),
    masks: (e.masks as unknown as Mask[]).map((m) => ({ ...m, bounds: { ...m.bounds } })),
    videoStyle: vs,
    cursorSettings: cs,
    zoomSettings: (obj(e.zoomSettings) as ZoomSettings | null) ?? null,
    webcamSettings: (obj(e.webcamSettings) as WebcamSettings | null) ?? null,
    shortcutOverlay: obj(e.shortcutOverlay) ? { ...DEFAULT_SHORTCUT_OVERLAY, ...(e.shortcutOverlay as object) } : null,
    motionBlur: obj(e.motionBlur) ? { ...DEFAULT_MOTION_BLUR, ...(e.motionBlur as object) } as MotionBlurSettings : null,
    audioSettings: { enhanceAudio: bool(obj(e.audioSettings)?.enhanceAudio, false) },
    zoomEnabled: e.zoomEnabled,
    playheadPosition: num(e.playheadPosition, 0),
    autoZoomConfig: e.autoZoomConfig ?? null,
    zoomGenerated: bool(e.zoomGenerated, false),
  };
}

/** The clips that make up the output; a document without any plays the whole recording. */
export function effectiveSegments(doc: Pick<EditDoc, "segments">, duration: number): Required<Segment>[] {
  if (doc.segments.length > 0) return doc.segments;
  return [fullSegment({ id: "whole", start: 0, end: duration })];
}

export const scaleOf = (s: Segment) => (s.timeScale !== undefined && s.timeScale > 0 ? s.timeScale : 1);
export const outputLength = (s: Segment) => Math.max(0, s.end - s.start) * scaleOf(s);

export function outputDuration(segments: readonly Segment[]): number {
  return segments.reduce((a, s) => a + outputLength(s), 0);
}

/** The length of the edit saved in a manifest: its clips with their speeds (the paused parts cut). */
export function editLength(e: Pick<EditingState, "segments">, duration: number): number {
  return outputDuration(effectiveSegments({ segments: e.segments.map(fullSegment) }, duration));
}

/** Source time → output time; a source time between clips maps to the start of the next clip. */
export function sourceToOutput(segments: readonly Segment[], t: number): number {
  let at = 0;
  for (const s of segments) {
    if (t < s.start) return at;
    if (t <= s.end) return at + (t - s.start) * scaleOf(s);
    at += outputLength(s);
  }
  return at;
}

/** Output time → the clip index and source time shown there. */
export function outputToSource(segments: readonly Segment[], o: number): { index: number; time: number } {
  let at = 0;
  for (let i = 0; i < segments.length; i++) {
    const s = segments[i];
    const len = outputLength(s);
    if (o < at + len || i === segments.length - 1) {
      const within = Math.min(Math.max(o - at, 0), len);
      return { index: i, time: s.start + within / scaleOf(s) };
    }
    at += len;
  }
  return { index: -1, time: 0 };
}

/** The clip that shows source time t, or -1. */
export function segmentAt(segments: readonly Segment[], t: number): number {
  for (let i = 0; i < segments.length; i++) if (t >= segments[i].start && t < segments[i].end) return i;
  const last = segments.length - 1;
  if (last >= 0 && t === segments[last].end) return last;
  return -1;
}

/** The last frame a clip shows (its end is the next clip's, or nothing's). */
export function lastFrameOf(s: Segment, fps: number): number {
  return Math.max(s.start, s.end - 1 / (fps > 0 ? fps : 60));
}

/**
 * The kept source time nearest to t: t itself inside a clip; in a cut, before the first clip or after
 * the last, the nearer of the next clip's first frame and the clip before's last frame.
 */
export function keptTime(segments: readonly Segment[], t: number, fps: number): number {
  let best = t;
  let dist = Infinity;
  for (const s of segments) {
    if (t >= s.start && t < s.end) return t;
    const last = lastFrameOf(s, fps);
    for (const edge of [s.start, last]) {
      const d = Math.abs(t - edge);
      if (d < dist) {
        dist = d;
        best = edge;
      }
    }
  }
  return best;
}

/** Whether clips are in order, inside [0, duration], non-overlapping and each at least a frame long. */
export function validTimeline(segments: readonly Segment[], duration: number): boolean {
  let prevEnd = 0;
  for (const s of segments) {
    if (!(s.start >= prevEnd - 1e-9) || !(s.end - s.start >= MIN_CLIP_SECONDS - 1e-9) || s.end > duration + 1e-6) return false;
    if (!(scaleOf(s) >= RANGES.timeScale[0] && scaleOf(s) <= RANGES.timeScale[1])) return false;
    prevEnd = s.end;
  }
  return true;
}

/** Splits the clip under source time t in two; nothing when t is too close to an edge or in a gap. */
export function splitAt(segments: readonly Required<Segment>[], t: number, makeId: () => string): Required<Segment>[] {
  const i = segmentAt(segments, t);
  if (i < 0) return [...segments];
  const s = segments[i];
  if (t - s.start < MIN_CLIP_SECONDS || s.end - t < MIN_CLIP_SECONDS) return [...segments];
  // The audio fades stay at the outer ends.
  const left = { ...s, end: t, fadeOutSec: 0 };
  const right = { ...s, id: makeId(), start: t, fadeInSec: 0 };
  return [...segments.slice(0, i), left, right, ...segments.slice(i + 1)];
}

/** Removes a clip; the last one stays (an output needs something to show). */
export function deleteSegment(segments: readonly Required<Segment>[], id: string): Required<Segment>[] {
  if (segments.length <= 1) return [...segments];
  return segments.filter((s) => s.id !== id);
}

/** Moves a clip's start or end, kept between its neighbours, inside the recording and a frame long. */
export function trimSegment(
  segments: readonly Required<Segment>[],
  id: string,
  edge: "start" | "end",
  to: number,
  duration: number,
): Required<Segment>[] {
  const i = segments.findIndex((s) => s.id === id);
  if (i < 0 || !Number.isFinite(to)) return [...segments];
  const s = segments[i];
  let next: Required<Segment>;
  if (edge === "start") {
    const lo = i > 0 ? segments[i - 1].end : 0;
    next = { ...s, start: Math.min(Math.max(to, lo), s.end - MIN_CLIP_SECONDS) };
  } else {
    const hi = i < segments.length - 1 ? segments[i + 1].start : duration;
    next = { ...s, end: Math.max(Math.min(to, hi), s.start + MIN_CLIP_SECONDS) };
  }
  return segments.map((x, k) => (k === i ? next : x));
}

export function setSpeed(segments: readonly Required<Segment>[], id: string, timeScale: number): Required<Segment>[] {
  if (!Number.isFinite(timeScale)) return [...segments];
  const v = Math.min(Math.max(timeScale, RANGES.timeScale[0]), RANGES.timeScale[1]);
  return segments.map((s) => (s.id === id ? { ...s, timeScale: v } : s));
}

export function updateSegment(segments: readonly Required<Segment>[], id: string, patch: Partial<Required<Segment>>): Required<Segment>[] {
  return segments.map((s) => {
    if (s.id !== id) return s;
    const n = { ...s, ...patch, id: s.id, start: s.start, end: s.end };
    n.volume = Math.min(Math.max(n.volume, 0), 1);
    const len = s.end - s.start;
    n.fadeInSec = Math.min(Math.max(n.fadeInSec, 0), len);
    n.fadeOutSec = Math.min(Math.max(n.fadeOutSec, 0), len);
    return n;
  });
}

export function newId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
