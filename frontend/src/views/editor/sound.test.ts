// The preview's sound follows the picture: which part of the microphone's preview plays when, for
// playback from a time in a clip, across cuts, speeds, volumes and a microphone that starts late.
import { describe, expect, it } from "vitest";
import { fullSegment } from "./model";
import { soundPieces } from "./sound";

const clips = [
  fullSegment({ id: "a", start: 0, end: 4 }),
  fullSegment({ id: "b", start: 6, end: 8, timeScale: 2, volume: 0.5 }),
  fullSegment({ id: "c", start: 9, end: 10, volume: 3 }),
];

describe("the sound's pieces", () => {
  it.each([
    [
      "from the start: each clip where the picture plays it",
      0,
      0,
      0,
      [
        { clip: 0, at: 0, from: 0, length: 4, rate: 1, volume: 1 },
        { clip: 1, at: 4, from: 6, length: 2, rate: 0.5, volume: 0.5 },
        { clip: 2, at: 8, from: 9, length: 1, rate: 1, volume: 1 },
      ],
    ],
    [
      "from the middle of a slowed clip",
      1,
      7,
      0,
      [
        { clip: 1, at: 0, from: 7, length: 1, rate: 0.5, volume: 0.5 },
        { clip: 2, at: 2, from: 9, length: 1, rate: 1, volume: 1 },
      ],
    ],
    [
      "a microphone that starts 1.5 s after the picture: silence first, then its own time",
      0,
      0,
      1.5,
      [
        { clip: 0, at: 1.5, from: 0, length: 2.5, rate: 1, volume: 1 },
        { clip: 1, at: 4, from: 4.5, length: 2, rate: 0.5, volume: 0.5 },
        { clip: 2, at: 8, from: 7.5, length: 1, rate: 1, volume: 1 },
      ],
    ],
  ])("%s", (_name, i, t, offset, want) => {
    const got = soundPieces(clips, i, t, offset);
    expect(got.map((p) => ({ ...p, at: +p.at.toFixed(9), from: +p.from.toFixed(9), length: +p.length.toFixed(9) }))).toEqual(want);
  });

  it("a slowed clip's sound lasts as long as its picture", () => {
    for (const p of soundPieces(clips, 0, 0, 0)) {
      const s = clips[p.clip];
      expect(p.length / p.rate).toBeCloseTo((s.end - s.start) * s.timeScale, 9);
    }
  });
});
