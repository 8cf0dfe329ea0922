import { describe, expect, it } from "vitest";
import { MIN_SEGMENT_SECONDS, micOffsetSeconds, segmentsAroundPauses, trackDurationSeconds } from "./segments";

const S = 1e9;
// A take whose screen track starts 0.1 s after the session and ends 10 s after its first frame.
const base = {
  sessionStartTimeNs: 1000 * S,
  screenFirstTimestampNs: 1000.1 * S,
  sessionEndTimeNs: 1010.1 * S,
  durationSeconds: 10.1,
  pausedIntervalsNs: [] as [number, number][],
};
const at = (sec: number) => base.screenFirstTimestampNs + sec * S;
const spans = (stop: typeof base) => segmentsAroundPauses(stop).map((s) => [+s.start.toFixed(3), +s.end.toFixed(3)]);

describe("first clips cut around the pauses", () => {
  it.each([
    ["no pause: one clip of the whole track", [], [[0, 10]]],
    ["one pause", [[at(3), at(5)]], [[0, 3], [5, 10]]],
    ["two pauses", [[at(2), at(3)], [at(6), at(7.5)]], [[0, 2], [3, 6], [7.5, 10]]],
    ["pauses out of order", [[at(6), at(7.5)], [at(2), at(3)]], [[0, 2], [3, 6], [7.5, 10]]],
    ["overlapping pauses are joined", [[at(2), at(4)], [at(3), at(5)]], [[0, 2], [5, 10]]],
    ["a pause at the very start leaves no empty clip", [[at(0), at(1)]], [[1, 10]]],
    ["a pause before the first frame is cut at 0", [[at(-1), at(1)]], [[1, 10]]],
    ["a stop while paused ends the take at the pause", [[at(8), at(10)]], [[0, 8]]],
    ["a pause past the end is cut at the end", [[at(8), at(12)]], [[0, 8]]],
    ["a pause of zero or negative length is ignored", [[at(4), at(4)], [at(6), at(5)]], [[0, 10]]],
    ["paused from start to end still gives one clip", [[at(0), at(10)]], [[0, 10]]],
  ])("%s", (_what, pauses, expected) => {
    expect(spans({ ...base, pausedIntervalsNs: pauses as [number, number][] })).toEqual(expected);
  });

  it("leaves out slivers shorter than a frame between two pauses", () => {
    const stop = { ...base, pausedIntervalsNs: [[at(2), at(3)], [at(3) + (MIN_SEGMENT_SECONDS / 2) * S, at(4)]] as [number, number][] };
    expect(spans(stop)).toEqual([[0, 2], [4, 10]]);
  });

  it("gives each clip an id of its own and the neutral settings", () => {
    const segs = segmentsAroundPauses({ ...base, pausedIntervalsNs: [[at(3), at(5)]] });
    expect(new Set(segs.map((s) => s.id)).size).toBe(2);
    expect(segs[0]).toMatchObject({ timeScale: 1, volume: 1, hideCursor: false, fadeInSec: 0, fadeOutSec: 0 });
  });

  it("measures from the session start when the screen track has no first frame", () => {
    const stop = { ...base, screenFirstTimestampNs: 0 };
    expect(trackDurationSeconds(stop)).toBeCloseTo(10.1, 6);
    expect(trackDurationSeconds({ ...stop, sessionStartTimeNs: 0, sessionEndTimeNs: 0 })).toBeCloseTo(10.1, 6);
  });
});

describe("microphone offset", () => {
  it.each([
    [1000.25 * S, 1000.1 * S, 0.15],
    [1000.0 * S, 1000.1 * S, -0.1],
    [0, 1000.1 * S, 0],
    [1000.2 * S, 0, 0],
    [-5, 1000.1 * S, 0],
  ])("mic %d, screen %d: %d s", (mic, screen, expected) => {
    expect(micOffsetSeconds({ micFirstTimestampNs: mic, screenFirstTimestampNs: screen })).toBeCloseTo(expected, 6);
  });
});
