// The editor's store: every change of the document goes through it and is told once, edits made one
// after another in the same turn all land, opening is not a change, and the playhead alone is told
// apart from an edit (it is saved, not drawn again).
import { describe, expect, it } from "vitest";
import type { RecordingMetadata } from "../../lib/types";
import { EditorStore, type Change } from "./editor-store";
import { toEditDoc, type EditDoc } from "./model";

const DURATION = 6;

function opened(wire: Partial<Parameters<typeof toEditDoc>[0]> = {}) {
  const store = new EditorStore();
  const told: { change: Change; doc: EditDoc }[] = [];
  store.onChange((doc, change) => told.push({ doc, change }));
  store.open(
    toEditDoc({ segments: [], zoomKeyframes: [], masks: [], videoStyle: {}, cursorSettings: {}, zoomEnabled: false, playheadPosition: 1.5, ...wire }),
    DURATION,
  );
  return { store, told };
}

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
    ["at the very end", DURATION, { timestamp: DURATION, duration: 0.5 }, { startTime: DURATION, endTime: DURATION }],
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
        { id: "old", timestamp: 2, duration: 1, zoomLevel: 2, mode: "auto" },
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

  it("leaves the document alone when no clicks were recorded, and says so", () => {
    const { store, told } = opened();
    store.generateZooms(recording, [{ type: "mouseMoved", timestamp: 500, x: 0.2, y: 0.2 }]);
    expect(store.doc!.zoomKeyframes).toEqual([]);
    expect(store.state.notice).toBe("No clicks were recorded in this take, so there is nothing to zoom to.");
    expect(told).toEqual([]);
  });
});
