// The editor's store: every change of the document goes through it and is told once, edits made one
// after another in the same turn all land, opening is not a change, and the playhead alone is told
// apart from an edit (it is saved, not drawn again).
import { describe, expect, it } from "vitest";
import type { RecordingMetadata } from "../../lib/types";
import { EditorStore, type Change } from "./editor-store";
import { toEditDoc, type EditDoc } from "./model";
import type { ZoomSource } from "./zoom-generate";

const DURATION = 6;

function opened(wire: Partial<Parameters<typeof toEditDoc>[0]> = {}, source: ZoomSource | null = null) {
  const store = new EditorStore();
  const told: { change: Change; doc: EditDoc }[] = [];
  store.onChange((doc, change) => told.push({ doc, change }));
  store.open(
    toEditDoc({ segments: [], zoomKeyframes: [], masks: [], videoStyle: {}, cursorSettings: {}, zoomEnabled: false, playheadPosition: 1.5, ...wire }),
    DURATION,
    source,
  );
  return { store, told };
}

// A take with one click at 1 s (the export zooms 0.7 s to 3.58 s) and one at 4 s (3.7 s to 5.2 s).
const clicks = [
  { type: "mouseDown", timestamp: 1000, x: 0.5, y: 0.5 },
  { type: "mouseUp", timestamp: 1080, x: 0.5, y: 0.5 },
  { type: "mouseDown", timestamp: 4000, x: 0.5, y: 0.5 },
  { type: "mouseUp", timestamp: 4080, x: 0.5, y: 0.5 },
];
const source: ZoomSource = { events: clicks, fps: 30, durationSeconds: DURATION, width: 1280, height: 720 };

const recording: RecordingMetadata = {
  durationSeconds: DURATION,
  originalWidth: 1280,
  originalHeight: 720,
  recordingScale: 1,
  fps: 30,
  sourceType: "display",
  sessionStartTimeNs: 0,
  trackFirstTimestamps: { screen: 0, webcam: 0, mic: 0, cursor: 0 },
};

describe("the editor store", () => {
  it("changes nothing and tells no one before a document is open", () => {
    const store = new EditorStore();
    let told = 0;
    store.onChange(() => told++);
    store.edit((d) => ({ ...d, zoomEnabled: true }));
    store.split();
    store.restPlayhead();
    expect(store.doc).toBeNull();
    expect(told).toBe(0);
  });

  it("opens at the saved playhead without a change, and tells each edit once, in order", () => {
    const { store, told } = opened();
    expect(store.state.playhead).toBe(1.5);
    expect(told).toEqual([]);
    // Two edits in the same turn: the second starts from the first's document.
    store.edit((d) => ({ ...d, zoomEnabled: true }));
    store.edit((d) => ({ ...d, videoStyle: { ...d.videoStyle, padding: 12 } }));
    expect(store.doc!.zoomEnabled).toBe(true);
    expect(store.doc!.videoStyle.padding).toBe(12);
    expect(told.map((t) => t.change)).toEqual(["edit", "edit"]);
    expect(told[1].doc).toBe(store.doc);
  });

  it("keeps the playhead where it rests only when that is somewhere new, as a change of its own", () => {
    const { store, told } = opened();
    store.moved(1.5004);
    store.restPlayhead();
    expect(told).toEqual([]);
    store.moved(4.5);
    store.restPlayhead();
    expect(told.map((t) => t.change)).toEqual(["playhead"]);
    expect(store.doc!.playheadPosition).toBe(4.5);
  });

  it("renders nothing for the preview's time or play state told again as it was", () => {
    // The preview tells its time every frame, also while the player stands: the whole page would
    // render each frame for nothing.
    const { store } = opened();
    let renders = 0;
    store.subscribe(() => renders++);
    store.moved(1.5);
    store.setPlaying(false);
    store.select(null);
    store.tell(null);
    expect(renders).toBe(0);
    store.moved(1.6);
    store.setPlaying(true);
    expect(renders).toBe(2);
  });

  it("splits at the playhead, gives a document without clips its one clip first, and deletes the selected clip", () => {
    const { store } = opened();
    store.moved(2);
    store.split();
    expect(store.doc!.segments.map((s) => [s.start, s.end])).toEqual([
      [0, 2],
      [2, DURATION],
    ]);
    store.moved(4);
    store.split();
    const [, middle] = store.doc!.segments;
    store.select({ kind: "segment", id: middle.id });
    store.removeSelection();
    expect(store.doc!.segments.map((s) => [s.start, s.end])).toEqual([
      [0, 2],
      [4, DURATION],
    ]);
    expect(store.state.selection).toBeNull();
  });

  it.each([
    ["early", 1, { timestamp: 1, duration: 3 }, { startTime: 1, endTime: 4 }],
    ["near the end", 5, { timestamp: 5, duration: 1 }, { startTime: 5, endTime: DURATION }],
    // The end itself is no kept frame: both start on the last one.
    ["at the very end", DURATION, { timestamp: DURATION - 1 / 60, duration: 0.5 }, { startTime: DURATION - 1 / 60, endTime: DURATION }],
  ])("a zoom and a mask added %s are selected and kept within the recording", (_when, at, zoom, mask) => {
    const { store } = opened();
    store.moved(at);
    store.addZoom();
    expect(store.doc!.zoomEnabled).toBe(true);
    expect(store.doc!.zoomKeyframes).toMatchObject([{ ...zoom, zoomLevel: 2, mode: "manual" }]);
    expect(store.state.selection).toEqual({ kind: "zoom", id: store.doc!.zoomKeyframes[0].id });
    store.addMask();
    expect(store.doc!.masks).toMatchObject([{ ...mask, type: "blur" }]);
    expect(store.state.selection).toEqual({ kind: "mask", id: store.doc!.masks[0].id });
  });

  it("makes zooms from the clicks in place of the generated ones, keeps the hand-made ones, and says how many", () => {
    const { store, told } = opened({
      zoomKeyframes: [
        { id: "hand", timestamp: 4, duration: 1, zoomLevel: 2, centerX: 0.5, centerY: 0.5, mode: "manual" },
        { id: "old", timestamp: 2, duration: 1, zoomLevel: 2 },
      ],
    });
    store.generateZooms(recording, [
      { type: "mouseDown", timestamp: 1000, x: 0.5, y: 0.5 },
      { type: "mouseUp", timestamp: 1100, x: 0.5, y: 0.5 },
    ]);
    const zooms = store.doc!.zoomKeyframes;
    expect(zooms.map((k) => k.timestamp)).toEqual([0.7, 4]);
    expect(zooms[1].id).toBe("hand");
    expect(zooms.some((k) => k.id === "old")).toBe(false);
    expect(store.doc!.zoomGenerated).toBe(true);
    expect(store.state.notice).toBe("One zoom was made from the clicks.");
    expect(told.length).toBe(1);
  });

  it("keeps the zooms it makes from the clicks clear of the user's own, which stay as they are", () => {
    const own = [
      { id: "hand", timestamp: 1.5, duration: 1, zoomLevel: 1.5, centerX: 0.2, centerY: 0.2, mode: "manual" },
      { id: "follow", timestamp: 3.9, duration: 1.5, zoomLevel: 3, mode: "auto" },
    ];
    const { store } = opened({ zoomKeyframes: own, zoomEnabled: true });
    store.generateZooms(recording, clicks);
    const zooms = store.doc!.zoomKeyframes;
    // 0.7–3.58 s loses 1.5–2.5 s to the hand-made zoom; 3.7–5.2 s keeps no half second clear of 3.9–5.4 s.
    expect(zooms.map((k) => [k.id === "hand" || k.id === "follow" ? k.id : "made", +k.timestamp.toFixed(3), +k.duration.toFixed(3)])).toEqual([
      ["made", 0.7, 0.8],
      ["hand", 1.5, 1],
      ["made", 2.5, 1.08],
      ["follow", 3.9, 1.5],
    ]);
    for (let i = 1; i < zooms.length; i++) expect(zooms[i].timestamp).toBeGreaterThanOrEqual(zooms[i - 1].timestamp + zooms[i - 1].duration - 1e-9);
    expect(new Set(zooms.map((k) => k.id)).size).toBe(zooms.length);
    expect(store.state.notice).toBe("2 zooms were made from the clicks.");
  });

  it("leaves the document alone when no clicks were recorded, and says so", () => {
    const { store, told } = opened();
    store.generateZooms(recording, [{ type: "mouseMoved", timestamp: 500, x: 0.2, y: 0.2 }]);
    expect(store.doc!.zoomKeyframes).toEqual([]);
    expect(store.state.notice).toBe("No clicks were recorded in this take, so there is nothing to zoom to.");
    expect(told).toEqual([]);
  });
});

describe("the zooms the export makes from the clicks, in the editor", () => {
  it("are shown while zooming is on and the edit has none of its own, and opening saves nothing", () => {
    const { store, told } = opened({ zoomEnabled: true }, source);
    expect(store.zooms().map((k) => [k.timestamp, +k.duration.toFixed(3), k.zoomLevel, !!k.generated])).toEqual([
      [0.7, 2.88, 2, true],
      [3.7, 1.5, 2, true],
    ]);
    expect(store.doc!.zoomKeyframes).toEqual([]);
    store.edit((d) => ({ ...d, zoomEnabled: false }));
    expect(store.zooms()).toEqual([]);
    expect(told.length).toBe(1);
  });

  it.each([
    ["removing one keeps the other as the edit's own", 0, [[3.7, 1.5]], true],
    ["removing the other keeps the first", 1, [[0.7, 2.88]], true],
  ])("%s", (_name, index, left, enabled) => {
    const { store } = opened({ zoomEnabled: true }, source);
    store.select({ kind: "zoom", id: store.zooms()[index].id });
    store.removeSelection();
    const d = store.doc!;
    expect(d.zoomKeyframes.map((k) => [k.timestamp, +k.duration.toFixed(3)])).toEqual(left);
    expect(d.zoomEnabled).toBe(enabled);
    // What the export then uses is what the editor shows: the edit's own, none generated.
    expect(store.zooms().every((k) => !k.generated)).toBe(true);
    expect(d.zoomKeyframes.every((k) => k.centerX === undefined && k.mode === undefined && !("generated" in k))).toBe(true);
  });

  it("removing the last zoom turns zooming off, so that the export makes none and the editor shows none", () => {
    const { store } = opened({ zoomEnabled: true }, source);
    for (const id of store.zooms().map((k) => k.id).reverse()) {
      store.select({ kind: "zoom", id });
      store.removeSelection();
    }
    expect(store.doc!.zoomKeyframes).toEqual([]);
    expect(store.doc!.zoomEnabled).toBe(false);
    expect(store.zooms()).toEqual([]);
    expect(store.state.notice).toMatch(/Zooming is off/);
  });

  it("a drag makes them the edit's own and goes on moving the same zoom", () => {
    const { store } = opened({ zoomEnabled: true }, source);
    const first = store.zooms()[0].id;
    store.select({ kind: "zoom", id: first });
    store.moveZoom(first, 0.9, 2.88);
    store.moveZoom(first, 1.1, 2.88);
    const d = store.doc!;
    expect(d.zoomKeyframes.map((k) => k.timestamp)).toEqual([1.1, 3.7]);
    expect(store.state.selection).toEqual({ kind: "zoom", id: d.zoomKeyframes[0].id });
  });

  it("adding a zoom keeps them, clear of the new one", () => {
    const { store } = opened({ zoomEnabled: true }, source);
    store.moved(3);
    store.addZoom();
    const zooms = store.doc!.zoomKeyframes;
    expect(zooms.map((k) => [+k.timestamp.toFixed(3), +k.duration.toFixed(3), k.mode ?? null])).toEqual([
      [0.7, 2.3, null],
      [3, 3, "manual"],
    ]);
  });
});

describe("new items on kept time", () => {
  it.each([
    ["in the cut, nearer the clip before", 2.2, 2 - 1 / 30],
    ["in the cut, nearer the clip after", 3.7, 4],
    ["inside a clip", 1, 1],
  ])("a mask and a zoom added %s start on kept time", (_where, at, kept) => {
    const { store } = opened(
      {
        segments: [
          { id: "a", start: 0, end: 2 },
          { id: "b", start: 4, end: DURATION },
        ],
      },
      source,
    );
    store.moved(at);
    store.addMask();
    store.addZoom();
    expect(store.doc!.masks[0].startTime).toBeCloseTo(kept, 9);
    expect(store.doc!.zoomKeyframes.find((k) => k.mode === "manual")!.timestamp).toBeCloseTo(kept, 9);
  });
});
