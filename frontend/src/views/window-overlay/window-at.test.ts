import { describe, expect, it } from "vitest";
import { portalWindow, windowAt } from "./WindowPicker";

const w = (id: string, x: number, y: number, width: number, height: number) => ({ id, title: id, appName: "", x, y, width, height });
// Front-most first: our picker over everything, then an editor over a terminal.
const layout = [w("window:1:0", 0, 0, 1920, 1080), w("window:2:0", 100, 100, 400, 300), w("window:3:0", 50, 50, 1000, 700), w("window:4:0", 5, 5, 0, 0)];
const allowed = new Set(["window:2:0", "window:3:0", "window:4:0"]);

describe("window under the cursor", () => {
  it.each([
    ["the front-most of two", 150, 150, "window:2:0"],
    ["the one behind, outside the front one", 700, 600, "window:3:0"],
    ["the left and top edges count", 100, 100, "window:2:0"],
    ["the right edge does not", 500, 150, "window:3:0"],
    ["nothing recordable there", 1500, 900, null],
    ["a window of no size is never hit", 5, 5, null],
  ])("%s", (_what, x, y, id) => {
    expect(windowAt(layout, allowed, x, y)?.id ?? null).toBe(id);
  });
});

describe("the desktop's own window choice", () => {
  it("is found by its id and only then", () => {
    const portal = { id: "window:0:0", title: "Window chosen when recording starts", appName: "", x: 0, y: 0, width: 1280, height: 720 };
    expect(portalWindow([portal])?.id).toBe("window:0:0");
    expect(portalWindow(layout)).toBeNull();
    expect(portalWindow([])).toBeNull();
  });
});
