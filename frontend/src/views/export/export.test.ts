import { describe, expect, it } from "vitest";
import { exportOptions, safeFileName, withExtension } from "./ExportDialog";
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
