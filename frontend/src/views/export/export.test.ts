import { describe, expect, it } from "vitest";
import { exportOptions, fpsChoices, gifSize, safeFileName, sizeChoices, withExtension, GIF_MAX_FPS, GIF_MAX_WIDTH } from "./choices";
import { outputSize } from "../editor/layout";
import { mergeBlocker, mergeOrder } from "../library/merge";
import { trackOffsets, cursorSamples } from "../editor/inputs";

describe("export choices", () => {
  it.each([
    ["/v/take.mp4", "mp4", "/v/take.mp4"],
    ["/v/take", "gif", "/v/take.gif"],
    ["/v/take.MP4", "gif", "/v/take.gif"],
    ["/v/take.GIF", "gif", "/v/take.GIF"],
    ["/v.d/take", "mp4", "/v.d/take.mp4"],
    ["/v/.hidden", "mp4", "/v/.hidden.mp4"],
  ] as const)("%s as %s is %s", (path, format, want) => expect(withExtension(path, format)).toBe(want));

  it("leaves the resolution out for the recording's own size", () => {
    expect(exportOptions("source", 30, 4_000_000)).toEqual({ fps: 30, bitrate: 4_000_000 });
    expect(exportOptions("720p", 60, 10_000_000)).toEqual({ resolution: "720p", fps: 60, bitrate: 10_000_000 });
  });

  it.each([
    ["Display 2026-01-01 10.00", "Display 2026-01-01 10.00"],
    ["../../etc/passwd", "etc passwd"],
    ["a\u0000b/c\\d", "a b c d"],
    ["   ", "Quorvan export"],
  ])("file name from %j", (name, want) => expect(safeFileName(name)).toBe(want));
});

describe("the GIF's own choices", () => {
  // As the export sizes a render: the recording's size for "source", the preset otherwise, the aspect applied.
  const sizer = (w: number, h: number, aspect = "auto") => (r: string) => outputSize({ width: w, height: h }, r === "source" ? undefined : r, aspect);

  it.each([
    [{ width: 1920, height: 1080 }, { width: 1024, height: 576 }],
    [{ width: 1024, height: 640 }, { width: 1024, height: 640 }],
    [{ width: 640, height: 360 }, { width: 640, height: 360 }],
    [{ width: 2560, height: 1081 }, { width: 1024, height: 432 }],
    [{ width: 1080, height: 1920 }, { width: 1024, height: 1820 }],
  ])("a render of %o gives a GIF of %o", (render, want) => expect(gifSize(render)).toEqual(want));

  it.each([
    ["a 1080p take", sizer(1920, 1080), ["720p", "480p"], "1024 × 576"],
    ["a small window take", sizer(640, 360), ["720p", "480p", "source"], "1024 × 576"],
    ["a square edit of a 1080p take", sizer(1920, 1080, "1:1"), ["source", "720p", "480p"], "1024 × 1024"],
  ])("%s: every size a GIF can have once, from the smallest render, largest first", (_, sizeOf, values, first) => {
    const choices = sizeChoices("gif", sizeOf);
    expect(choices.map(([v]) => v)).toEqual(values);
    expect(choices[0][1]).toBe(first);
    for (const [v] of choices) expect(gifSize(sizeOf(v)).width).toBeLessThanOrEqual(GIF_MAX_WIDTH);
  });

  it("offers no frame rate above what the GIF is written at, and MP4 keeps its own", () => {
    expect(Math.max(...fpsChoices("gif"))).toBe(GIF_MAX_FPS);
    expect(fpsChoices("gif")[0]).toBe(GIF_MAX_FPS);
    expect(fpsChoices("mp4")[0]).toBe(60);
    expect(sizeChoices("mp4", sizer(1920, 1080))[0]).toEqual(["source", "As recorded (1920 × 1080)"]);
  });
});

describe("merge choices", () => {
  const t = (w: number, h: number, createdAt: string) => ({ originalWidth: w, originalHeight: h, createdAt });
  it("needs two takes of one size", () => {
    expect(mergeBlocker([t(1920, 1080, "a")])).not.toBe(null);
    expect(mergeBlocker([t(1920, 1080, "a"), t(1920, 1080, "b")])).toBe(null);
    expect(mergeBlocker([t(1920, 1080, "a"), t(1280, 720, "b")])).toMatch(/same size/);
  });
  it("joins the oldest first", () => {
    expect(mergeOrder([t(1, 1, "2026-02"), t(1, 1, "2026-01"), t(1, 1, "2026-03")]).map((x) => x.createdAt)).toEqual(["2026-01", "2026-02", "2026-03"]);
  });
});

describe("inputs read as the export reads them", () => {
  it("offsets from the first timestamps", () => {
    const o = trackOffsets({ screen: 5_000_000_000, cursor: 5_030_000_000, webcam: 4_990_000_000, mic: 0 });
    expect(o.screen).toBeCloseTo(0.01, 9);
    expect(o.webcam).toBe(0);
    expect(o.audio).toBe(0);
    expect(o.cursorRelativeMs).toBeCloseTo(30, 6);
    expect(trackOffsets({ screen: 0, webcam: 0, mic: 0, cursor: 0 })).toEqual({ screen: 0, webcam: 0, audio: 0, cursorRelativeMs: 0 });
  });
  it("cursor samples: fractions kept, pixels through the bounds with y up, times shifted and floored", () => {
    const b = { x: 100, y: 0, width: 200, height: 100 };
    const s = cursorSamples(
      [
        { x: 0.25, y: 0.75, recordingTimeMs: 10.7, cursorId: "pointingHand" },
        { x: 150, y: 25, processTimeMs: 1050 },
        { x: 900, y: -50, recordingTimeMs: -5 },
      ],
      b,
      1000,
      2,
    );
    expect(s).toEqual([
      { x: 0.25, y: 0.75, timestamp: 12, cursorType: "pointingHand" },
      { x: 0.25, y: 0.75, timestamp: 52, cursorType: "" },
      { x: 1, y: 1, timestamp: 0, cursorType: "" },
    ]);
  });
});
