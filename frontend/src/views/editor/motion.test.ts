// The preview's port against the numbers the export's own code computes (the checked-in table, which
// a test of the core keeps equal to what the export does): the springs and cursor frame by frame,
// the video rectangle's layout, the output size, the zoom keyframes made from clicks and the
// pressed-shortcut overlay.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { PreviewAnimation, type AnimEvent, type AnimKeyframe, type CursorSample } from "./animation";
import { outputSize, videoLayout } from "./layout";
import { generateClickZooms } from "./zoom-generate";
import { shortcutAt } from "./keys";
import type { ShortcutPosition } from "./model";

interface Scenario {
  name: string;
  cursorSpring: boolean;
  zoomSpring: boolean;
  cursor: [number, number, number];
  zoom: [number, number, number];
  size: number;
  withClicks: boolean;
  samples: [number, number, number, string][];
  keyframes: [number, number, number, number, number][];
  events: [string, number][];
  frames: [number, number, number, number, number, number, number, number, string, number, number, number][];
}
interface Table {
  scenarios: Scenario[];
  layouts: [[number, number, number, number, number, [number, number, number] | null], [number, number, number, number]][];
  outputSizes: [[string | null, number, number, string, [number, number] | null], [number, number]][];
  zoomGeneration: { name: string; fps: number; duration: number; width: number; height: number; events: [string, number, number, number][]; keyframes: [number, number, number][] }[];
  shortcuts: {
    events: [string, number, number, number, number, number][];
    cases: { duration: number; opacity: number; position: number; frames: [number, number, number, number, number, number][] }[];
  };
}

const table = JSON.parse(readFileSync(fileURLToPath(new URL("./motion-table.json", import.meta.url)), "utf8")) as Table;

describe("springs and cursor, frame by frame, as the export", () => {
  for (const s of table.scenarios) {
    it(s.name, () => {
      const samples: CursorSample[] = s.samples.map(([x, y, timestamp, cursorType]) => ({ x, y, timestamp, cursorType }));
      const keyframes: AnimKeyframe[] = s.keyframes.map(([timestamp, duration, zoomLevel, centerX, centerY]) => ({ timestamp, duration, zoomLevel, centerX, centerY }));
      const events: AnimEvent[] = s.events.map(([type, timestamp]) => ({ type, timestamp }));
      const a = new PreviewAnimation(samples, keyframes, events);
      a.configure({
        cursorSmoothing: s.cursorSpring,
        zoomSmoothing: s.zoomSpring,
        cursorSpring: { stiffness: s.cursor[0], damping: s.cursor[1], mass: s.cursor[2] },
        zoomSpring: { stiffness: s.zoom[0], damping: s.zoom[1], mass: s.zoom[2] },
        clickDurationMs: 300,
      });
      a.beginSegment();
      for (const f of s.frames) {
        const [t, x, y, clickScale, clicking, progress, opacity, motion, kind, level, cx, cy] = f;
        const m = a.stepFrame(t, 1 / 60, { withClicks: s.withClicks, size: s.size, hideCursor: false, rawCursor: false });
        const at = `${s.name} at ${t}`;
        expect(m.cursor.x, at).toBeCloseTo(x, 5);
        expect(m.cursor.y, at).toBeCloseTo(y, 5);
        expect(m.cursor.clickScale, at).toBeCloseTo(clickScale, 5);
        expect(m.cursor.clicking ? 1 : 0, at).toBe(clicking);
        expect(m.cursor.clickProgress, at).toBeCloseTo(progress, 5);
        expect(m.cursor.opacity, at).toBeCloseTo(opacity, 5);
        expect(m.cursor.motion, at).toBeCloseTo(motion, 3);
        expect(m.cursor.cursorType, at).toBe(kind);
        expect(m.zoom.level, at).toBeCloseTo(level, 5);
        expect(m.zoom.centerX, at).toBeCloseTo(cx, 5);
        expect(m.zoom.centerY, at).toBeCloseTo(cy, 5);
      }
    });
  }
});

describe("layout and output size, as the export", () => {
  it.each(table.layouts)("layout %j", ([W, H, padding, cw, ch, zoom], [x, y, w, h]) => {
    const l = videoLayout(W, H, padding, cw, ch, zoom ? { level: zoom[0], centerX: zoom[1], centerY: zoom[2] } : null);
    expect(l.originX).toBeCloseTo(x, 3);
    expect(l.originY).toBeCloseTo(y, 3);
    expect(l.width).toBeCloseTo(w, 3);
    expect(l.height).toBeCloseTo(h, 3);
  });
  it.each(table.outputSizes)("output size %j", ([resolution, w, h, aspect, frame], [ow, oh]) => {
    expect(outputSize({ width: w, height: h }, resolution, aspect, frame ? { width: frame[0], height: frame[1] } : null)).toEqual({ width: ow, height: oh });
  });
});

describe("zoom keyframes from clicks, as the export", () => {
  it.each(table.zoomGeneration.map((z) => [z.name, z] as const))("%s", (_name, z) => {
    let n = 0;
    const made = generateClickZooms(
      z.events.map(([type, timestamp, x, y]) => ({ type, timestamp, x, y })),
      z.fps,
      z.duration,
      z.width,
      z.height,
      () => `k${++n}`,
    );
    expect(made.map((k) => [k.timestamp, k.duration, k.zoomLevel])).toEqual(
      z.keyframes.map(([t, d, l]) => [expect.closeTo(t, 9), expect.closeTo(d, 9), l]),
    );
    // A generated keyframe follows the cursor: no centre, no mode.
    for (const k of made) expect(k.centerX === undefined && k.centerY === undefined && k.mode === undefined).toBe(true);
  });
});

describe("the pressed-shortcut overlay, as the export", () => {
  const positions: ShortcutPosition[] = ["bottom-center", "bottom-left", "bottom-right", "top-center"];
  const events: AnimEvent[] = table.shortcuts.events.map(([type, timestamp, c, k, o, s]) => ({
    type,
    timestamp,
    hasCommand: !!c,
    hasControl: !!k,
    hasOption: !!o,
    hasShift: !!s,
  }));
  it.each(table.shortcuts.cases.map((c) => [`${c.duration} s at ${c.opacity}`, c] as const))("%s", (_name, c) => {
    const settings = { enabled: true, position: positions[c.position], displayDuration: c.duration, opacity: c.opacity, showKeyCharacter: true };
    for (const [t, opacity, cmd, ctrl, opt, shift] of c.frames) {
      const shown = shortcutAt(settings, events, t);
      if (opacity === 0) {
        expect(shown === null || shown.opacity === 0, `at ${t} s`).toBe(true);
        continue;
      }
      expect(shown, `at ${t} s`).not.toBeNull();
      expect(shown!.opacity, `at ${t} s`).toBeCloseTo(opacity, 5);
      expect([shown!.hasCommand, shown!.hasControl, shown!.hasOption, shown!.hasShift].map(Number), `at ${t} s`).toEqual([cmd, ctrl, opt, shift]);
      expect(shown!.position).toBe(positions[c.position]);
    }
  });
});
