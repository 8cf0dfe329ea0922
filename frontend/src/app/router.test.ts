import { describe, expect, it } from "vitest";
import { overlayIndex, viewOf } from "./router";

describe("view by window label", () => {
  it.each([
    ["main", "main"],
    ["countdown", "countdown"],
    ["webcam-preview", "webcam-preview"],
    ["recording-controls", "recording-controls"],
    ["recording-overlay", "recording-overlay"],
    ["screen-overlay-0", "screen-overlay"],
    ["window-overlay-12", "window-overlay"],
    ["area-overlay-3", "area-overlay"],
    ["area-overlay-", "unknown"],
    ["area-overlay-x", "unknown"],
    ["Main", "unknown"],
    ["", "unknown"],
  ])("%s shows %s", (label, view) => {
    expect(viewOf(label)).toBe(view);
  });

  it("reads the overlay's number", () => {
    expect(overlayIndex("window-overlay-2")).toBe(2);
    expect(overlayIndex("main")).toBeNull();
  });
});
