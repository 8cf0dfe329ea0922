// Clip edits keep the timeline valid: in order, inside the recording, not overlapping, at least a
// frame long, speeds in range; and the output clock through clips of different speeds.
import { describe, expect, it } from "vitest";
import {
  MIN_CLIP_SECONDS,
  deleteSegment,
  editLength,
  fullSegment,
  keptTime,
  outputDuration,
  outputToSource,
  setSpeed,
  sourceToOutput,
  splitAt,
  toEditDoc,
  trimSegment,
  updateSegment,
  validTimeline,
} from "./model";

const D = 10;
const clip = (id: string, start: number, end: number, timeScale = 1) => fullSegment({ id, start, end, timeScale });
let n = 0;
const id = () => `n${++n}`;

describe("clip edits", () => {
  const base = [clip("a", 0, 4), clip("b", 5, 9)];

  it.each([
    ["inside a clip", 2, 3, [[0, 2], [2, 4], [5, 9]]],
    ["in a gap", 4.5, 2, [[0, 4], [5, 9]]],
    ["a hair from an edge", 4 - MIN_CLIP_SECONDS / 2, 2, [[0, 4], [5, 9]]],
    ["at the very end", 9, 2, [[0, 4], [5, 9]]],
  ] as const)("split %s", (_what, t, count, ranges) => {
    const out = splitAt(base, t, id);
    expect(out.length).toBe(count);
    expect(out.map((s) => [s.start, s.end])).toEqual(ranges);
    expect(validTimeline(out, D)).toBe(true);
    expect(new Set(out.map((s) => s.id)).size).toBe(out.length);
  });

  it("a split keeps speed and flags on both halves and the fades at the outer ends", () => {
    const s = [{ ...clip("a", 0, 4, 2), hideCursor: true, fadeInSec: 1, fadeOutSec: 1 }];
    const [l, r] = splitAt(s, 1.5, id);
    expect([l.timeScale, r.timeScale, l.hideCursor, r.hideCursor]).toEqual([2, 2, true, true]);
    expect([l.fadeInSec, l.fadeOutSec, r.fadeInSec, r.fadeOutSec]).toEqual([1, 0, 0, 1]);
  });

  it.each([
    ["start before zero", "a", "start", -3, [0, 4]],
    ["start past the end", "a", "start", 7, [4 - MIN_CLIP_SECONDS, 4]],
    ["end into the next clip", "a", "end", 6, [0, 5]],
    ["end past the recording", "b", "end", 12, [5, 10]],
    ["end before the start", "b", "end", 2, [5, 5 + MIN_CLIP_SECONDS]],
    ["start into the previous clip", "b", "start", 1, [4, 9]],
    ["not a number", "b", "start", Number.NaN, [5, 9]],
  ] as const)("trim: %s", (_what, which, edge, to, range) => {
    const out = trimSegment(base, which, edge, to, D);
    const s = out.find((x) => x.id === which)!;
    expect(s.start).toBeCloseTo(range[0], 9);
    expect(s.end).toBeCloseTo(range[1], 9);
    expect(validTimeline(out, D)).toBe(true);
  });

  it.each([
    [0.1, 0.25],
    [2, 2],
    [9, 4],
    [Number.NaN, 1],
  ])("speed %s is kept as %s", (v, want) => {
    expect(setSpeed(base, "a", v)[0].timeScale).toBe(want);
  });

  it("delete keeps the last clip", () => {
    expect(deleteSegment(base, "a").map((s) => s.id)).toEqual(["b"]);
    expect(deleteSegment([clip("a", 0, 4)], "a").map((s) => s.id)).toEqual(["a"]);
  });

  it("volume and fades stay in range and times do not move", () => {
    const [s] = updateSegment([clip("a", 1, 3)], "a", { volume: 3, fadeInSec: -1, fadeOutSec: 9, start: 0, end: 8 });
    expect([s.start, s.end, s.volume, s.fadeInSec, s.fadeOutSec]).toEqual([1, 3, 1, 0, 2]);
  });

  it("finds an invalid timeline", () => {
    expect(validTimeline([clip("a", 2, 1)], D)).toBe(false);
    expect(validTimeline([clip("a", 0, 5), clip("b", 4, 6)], D)).toBe(false);
    expect(validTimeline([clip("a", 0, 11)], D)).toBe(false);
    expect(validTimeline([clip("a", 0, 5, 8)], D)).toBe(false);
  });
});

describe("the output clock", () => {
  const segs = [clip("a", 0, 2, 0.5), clip("b", 4, 6, 2)];
  it("adds the clips' lengths at their speeds", () => expect(outputDuration(segs)).toBe(1 + 4));
  it.each([
    [0, 0],
    [1, 0.5],
    [3, 1],
    [5, 3],
    [6, 5],
    [8, 5],
  ])("source %s is output %s", (src, out) => expect(sourceToOutput(segs, src)).toBeCloseTo(out, 9));
  it.each([
    [0.5, 0, 1],
    [1, 1, 4],
    [3, 1, 5],
    [9, 1, 6],
  ])("output %s shows clip %s at source %s", (out, index, time) => {
    const r = outputToSource(segs, out);
    expect(r.index).toBe(index);
    expect(r.time).toBeCloseTo(time, 9);
  });
  // What the library shows for a take: its edit, not the recording with its pauses.
  it.each([
    ["no clips: the whole recording", [], 25.33, 25.33],
    ["a pause cut out of a 25 s take", [{ id: "a", start: 0, end: 12 }, { id: "b", start: 17, end: 25 }], 25, 20],
    ["a clip at half speed", [{ id: "a", start: 0, end: 4, timeScale: 2 }], 10, 8],
  ])("the edit's length with %s", (_, segments, duration, want) => expect(editLength({ segments }, duration)).toBeCloseTo(want, 9));
});

describe("the document as loaded", () => {
  it("fills what the core leaves out and keeps the rest", () => {
    const d = toEditDoc({
      segments: [{ id: "a", start: 0, end: 1 }],
      zoomKeyframes: [],
      masks: [],
      videoStyle: { backgroundType: "color", backgroundValue: "#112233", padding: 4 },
      cursorSettings: { enabled: false, size: 2, smoothing: 0.3, showClicks: false },
      zoomEnabled: true,
      playheadPosition: 0.5,
      shortcutOverlay: {},
    });
    expect(d.segments[0]).toEqual({ id: "a", start: 0, end: 1, timeScale: 1, hideCursor: false, disableSmoothMouseMovement: false, volume: 1, fadeInSec: 0, fadeOutSec: 0 });
    expect(d.videoStyle.padding).toBe(4);
    expect(d.videoStyle.borderRadius).toBe(12);
    expect(d.videoStyle.deviceFrame).toBe(null);
    expect(d.cursorSettings.enabled).toBe(false);
    expect(d.shortcutOverlay).toEqual({ enabled: false, position: "bottom-center", displayDuration: 1.5, opacity: 0.9, showKeyCharacter: true });
    expect([d.zoomSettings, d.webcamSettings, d.motionBlur, d.autoZoomConfig, d.zoomGenerated]).toEqual([null, null, null, null, false]);
    expect(d.audioSettings).toEqual({ enhanceAudio: false });
  });
});

describe("kept time", () => {
  // Clips 1–3 s and 5–7 s at 30 frames a second; between them a cut.
  const clips = [fullSegment({ id: "a", start: 1, end: 3 }), fullSegment({ id: "b", start: 5, end: 7 })];
  it.each([
    ["inside a clip", 2, 2],
    ["a clip's first frame", 5, 5],
    ["a clip's end is the cut's: the last frame before it", 3, 3 - 1 / 30],
    ["in the cut, nearer the clip before", 3.9, 3 - 1 / 30],
    ["in the cut, nearer the clip after", 4.2, 5],
    ["before the first clip", 0.3, 1],
    ["past the end", 9, 7 - 1 / 30],
    ["at the end", 7, 7 - 1 / 30],
  ])("%s", (_name, t, kept) => expect(keptTime(clips, t, 30)).toBeCloseTo(kept, 9));
});
