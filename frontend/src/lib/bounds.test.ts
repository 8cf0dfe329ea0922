import { describe, expect, it } from "vitest";
import { areaSourceId, cropFromDrag, displayAt, trackingBounds } from "./bounds";

const main = { id: "screen:1:0", x: 0, y: 0, width: 1920, height: 1080 };
const right = { id: "screen:2:0", x: 1920, y: 0, width: 1280, height: 1024 };

describe("area from a drag", () => {
  it.each([
    ["top-left to bottom-right", { x: 100, y: 50 }, { x: 500, y: 350 }, { x: 100, y: 50, width: 400, height: 300 }],
    ["dragged up and left", { x: 500, y: 350 }, { x: 100, y: 50 }, { x: 100, y: 50, width: 400, height: 300 }],
    ["odd sizes made even", { x: 10, y: 10 }, { x: 111, y: 211 }, { x: 10, y: 10, width: 100, height: 200 }],
    ["fractions rounded", { x: 10.4, y: 10.6 }, { x: 110.4, y: 110.6 }, { x: 10, y: 11, width: 100, height: 100 }],
    ["past the display cut to it", { x: -50, y: -20 }, { x: 3000, y: 2000 }, { x: 0, y: 0, width: 1920, height: 1080 }],
    ["a click is no area", { x: 40, y: 40 }, { x: 41, y: 41 }, null],
    ["too thin", { x: 40, y: 40 }, { x: 400, y: 50 }, null],
  ])("%s", (_what, a, b, expected) => {
    expect(cropFromDrag(a, b, main)).toEqual(expected);
  });
});

describe("input-tracking bounds", () => {
  it.each([
    ["a display", { kind: "display", display: right }, { x: 1920, y: 0, width: 1280, height: 1024 }],
    ["a window", { kind: "window", windowBounds: { x: 30, y: 40, width: 800, height: 600 }, display: main }, { x: 30, y: 40, width: 800, height: 600 }],
    ["a window without bounds: its display", { kind: "window", windowBounds: null, display: right }, { x: 1920, y: 0, width: 1280, height: 1024 }],
    ["a window of zero size: its display", { kind: "window", windowBounds: { x: 1, y: 1, width: 0, height: 10 }, display: main }, { x: 0, y: 0, width: 1920, height: 1080 }],
    ["a window with nothing known", { kind: "window", windowBounds: null, display: null }, null],
    ["an area on the second display", { kind: "area", display: right, rect: { x: 100, y: 200, width: 640, height: 480 } }, { x: 2020, y: 200, width: 640, height: 480 }],
    ["an empty area", { kind: "area", display: main, rect: { x: 0, y: 0, width: 0, height: 0 } }, null],
    ["a display of no size", { kind: "display", display: { ...main, width: 0 } }, null],
  ] as const)("%s", (_what, region, expected) => {
    expect(trackingBounds(region as Parameters<typeof trackingBounds>[0])).toEqual(expected);
  });

  it("finds the display under a point, else the first", () => {
    expect(displayAt([main, right], 2000, 10)).toBe(right);
    expect(displayAt([main, right], 5, 5)).toBe(main);
    expect(displayAt([main, right], -100, 5)).toBe(main);
    expect(displayAt([], 0, 0)).toBeNull();
  });

  it("names an area by its display", () => {
    expect(areaSourceId("screen:7:0")).toBe("area:7:0");
  });
});
