// The edit as the editor holds it: the document, the selected clip, zoom or mask, the note shown
// above the preview and where the preview plays, with every action that changes them. `edit` is the
// one place the document changes (and `restPlayhead` for the playhead alone); each change is told to
// the listeners of `onChange`, which are the preview and the autosave.
import { Store } from "../../lib/store";
import type { RecordingMetadata } from "../../lib/types";
import type { AnimEvent } from "./animation";
import { deleteSegment, effectiveSegments, keptTime, newId, splitAt, trimSegment, type EditDoc } from "./model";
import type { Selection } from "./Timeline";
import { clearOf, generateClickZooms, resolvedZooms, type ShownZoom, type ZoomSource } from "./zoom-generate";
import type { ZoomKeyframe } from "../../lib/types";

const ownZoom = ({ generated: _g, ...k }: ShownZoom): ZoomKeyframe => k;

export interface EditorState {
  doc: EditDoc | null;
  selection: Selection;
  notice: string | null;
  /** Where the preview is, in recording seconds, and whether it plays. */
  playhead: number;
  playing: boolean;
}

/** What changed: an edit, which the preview shows, or only where the playhead rests, which is saved quietly. */
export type Change = "edit" | "playhead";

export class EditorStore extends Store<EditorState> {
  #duration = 0;
  #source: ZoomSource | null = null;
  // The ids zooms made from the clicks got when they became the edit's own (a drag goes on by the old one).
  #adopted = new Map<string, string>();
  #listeners = new Set<(doc: EditDoc, change: Change) => void>();

  constructor() {
    super({ doc: null, selection: null, notice: null, playhead: 0, playing: false });
  }

  get doc(): EditDoc | null {
    return this.state.doc;
  }

  /** The recording's length in seconds, which the new zooms, masks and trims keep within. */
  get duration(): number {
    return this.#duration;
  }

  /**
   * The document as the project holds it, the playhead where it was left; opening is not a change
   * (nothing is saved for it). `source` is what the export makes zooms from when the edit has none.
   */
  open(doc: EditDoc, duration: number, source: ZoomSource | null = null): void {
    this.#duration = duration;
    this.#source = source;
    this.#put({ doc, playhead: doc.playheadPosition });
  }

  /** Where the preview put the playhead on opening (on kept time): that is where the edit rests, unsaved. */
  opened(playhead: number): void {
    const d = this.state.doc;
    if (!d) return;
    this.#put({ doc: { ...d, playheadPosition: playhead }, playhead });
  }

  /** The zooms the export uses for the document: its own, or those it makes from the clicks (marked). */
  zooms(d: EditDoc | null = this.state.doc): ShownZoom[] {
    return d ? resolvedZooms(d, this.#source) : [];
  }

  /** The playhead on kept time (a click in a cut rests on the nearest kept frame; this holds while it seeks). */
  #keptPlayhead(d: EditDoc): number {
    const fps = this.#source && this.#source.fps > 0 ? this.#source.fps : 60;
    return keptTime(effectiveSegments(d, this.#duration), this.state.playhead, fps);
  }

  /**
   * The document with the zooms made from the clicks as its own (new ids, as the export would make
   * them), so that they can be changed; `ids` maps each shown id to its new one.
   */
  #adopt(d: EditDoc): { doc: EditDoc; ids: Map<string, string> } {
    const ids = new Map<string, string>();
    const shown = this.zooms(d);
    if (d.zoomKeyframes.length > 0 || !shown.some((k) => k.generated)) return { doc: d, ids };
    const own = shown.map((k) => {
      const id = newId();
      ids.set(k.id, id);
      return { ...ownZoom(k), id };
    });
    this.#adopted = ids;
    return { doc: { ...d, zoomGenerated: true, zoomKeyframes: own }, ids };
  }

  #ownId(id: string, ids: Map<string, string>): string {
    return ids.get(id) ?? this.#adopted.get(id) ?? id;
  }

  /** The preview's time as it plays or seeks. */
  moved(playhead: number): void {
    this.#put({ playhead });
  }

  setPlaying(playing: boolean): void {
    this.#put({ playing });
  }

  onChange(fn: (doc: EditDoc, change: Change) => void): () => void {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  /** Changes the document; nothing happens before one is open. */
  edit(fn: (d: EditDoc) => EditDoc): void {
    const d = this.state.doc;
    if (!d) return;
    const n = fn(d);
    this.#put({ doc: n });
    this.#tell(n, "edit");
  }

  /** The playhead is part of the document: it is kept where it has come to rest, if that is somewhere new. */
  restPlayhead(): void {
    const { doc: d, playhead: t } = this.state;
    if (!d || Math.abs(d.playheadPosition - t) < 1e-3) return;
    const n = { ...d, playheadPosition: t };
    this.#put({ doc: n });
    this.#tell(n, "playhead");
  }

  select(selection: Selection): void {
    this.#put({ selection });
  }

  tell(notice: string | null): void {
    this.#put({ notice });
  }

  /** Splits the clip under the playhead (a document without clips gets its one clip first). */
  split(): void {
    const at = this.state.playhead;
    this.edit((d) => {
      const base = d.segments.length ? d.segments : effectiveSegments(d, this.#duration).map((s) => ({ ...s, id: newId() }));
      return { ...d, segments: splitAt(base, at, newId) };
    });
  }

  removeSelection(): void {
    const s = this.state.selection;
    if (!s) return;
    if (s.kind === "segment") this.edit((d) => ({ ...d, segments: deleteSegment(d.segments, s.id) }));
    else if (s.kind === "zoom") this.removeZoom(s.id);
    else this.edit((d) => ({ ...d, masks: d.masks.filter((m) => m.id !== s.id) }));
    this.select(null);
  }

  /**
   * Removes a zoom, one made from the clicks too (the others become the edit's own). With none left
   * zooming goes off: an edit without zooms has the export make them from the clicks again.
   */
  removeZoom(id: string): void {
    let off = false;
    this.edit((d) => {
      const { doc, ids } = this.#adopt(d);
      const gone = this.#ownId(id, ids);
      const left = doc.zoomKeyframes.filter((k) => k.id !== gone);
      off = left.length === 0 && doc.zoomEnabled;
      return { ...doc, zoomKeyframes: left, zoomEnabled: left.length > 0 && doc.zoomEnabled };
    });
    if (off) this.tell("Zooming is off now that no zoom is left (the export would make zooms from the clicks again). Add a zoom to turn it on.");
  }

  /** A zoom of 2× on the middle from the playhead (on kept time), three seconds long where the recording has them; it is selected. */
  addZoom(): void {
    const id = newId();
    const duration = this.#duration;
    this.edit((d) => {
      const at = this.#keptPlayhead(d);
      const zoom = { id, timestamp: at, duration: Math.min(3, Math.max(0.5, duration - at)), zoomLevel: 2, centerX: 0.5, centerY: 0.5, mode: "manual" as const };
      // The zooms made from the clicks stay, clear of the new one.
      const others = d.zoomKeyframes.length > 0 || !d.zoomEnabled ? d.zoomKeyframes : clearOf(this.zooms(d).map(ownZoom), [zoom], newId).map((k) => ({ ...k, id: newId() }));
      return { ...d, zoomEnabled: true, zoomKeyframes: [...others, zoom].sort((a, b) => a.timestamp - b.timestamp) };
    });
    this.select({ kind: "zoom", id });
  }

  /** A blur mask in the middle from the playhead (on kept time), for three seconds at most; it is selected. */
  addMask(): void {
    const id = newId();
    const at = this.state.doc ? this.#keptPlayhead(this.state.doc) : this.state.playhead;
    const duration = this.#duration;
    this.edit((d) => ({
      ...d,
      masks: [
        ...d.masks,
        { id, type: "blur" as const, startTime: at, endTime: Math.min(duration, at + 3), bounds: { x: 0.3, y: 0.3, width: 0.4, height: 0.3 }, blur: 20, opacity: 0.5, isDisabled: false },
      ],
    }));
    this.select({ kind: "mask", id });
  }

  /** Zooms made from the recorded clicks take the place of the generated ones; the hand-made ones stay. */
  generateZooms(rec: RecordingMetadata, recorded: AnimEvent[]): void {
    const events = recorded.map((e) => ({ type: e.type, timestamp: e.timestamp, x: e.x ?? 0.5, y: e.y ?? 0.5 }));
    const made = generateClickZooms(events, rec.fps, rec.durationSeconds, rec.originalWidth, rec.originalHeight, newId);
    if (made.length === 0) {
      this.tell("No clicks were recorded in this take, so there is nothing to zoom to.");
      return;
    }
    // The user's own zooms (those with a mode) stay; the new ones keep clear of them.
    const own = this.state.doc?.zoomKeyframes.filter((k) => k.mode !== undefined) ?? [];
    const clear = clearOf(made, own, newId);
    if (clear.length === 0) {
      this.tell("Every zoom the clicks would make overlaps one of yours, so none was added.");
      return;
    }
    this.edit((d) => ({ ...d, zoomEnabled: true, zoomGenerated: true, zoomKeyframes: [...own, ...clear].sort((a, b) => a.timestamp - b.timestamp) }));
    this.tell(clear.length === 1 ? "One zoom was made from the clicks." : `${clear.length} zooms were made from the clicks.`);
  }

  trim(id: string, edge: "start" | "end", to: number): void {
    this.edit((d) => ({ ...d, segments: trimSegment(d.segments, id, edge, to, this.#duration) }));
  }

  /** Moves or stretches a zoom; one made from the clicks becomes the edit's own (and the others with it). */
  moveZoom(id: string, timestamp: number, duration: number): void {
    let moved = id;
    this.edit((d) => {
      const { doc, ids } = this.#adopt(d);
      moved = this.#ownId(id, ids);
      return { ...doc, zoomKeyframes: doc.zoomKeyframes.map((k) => (k.id === moved ? { ...k, timestamp, duration } : k)) };
    });
    if (moved !== id && this.state.selection?.id === id) this.select({ kind: "zoom", id: moved });
  }

  moveMask(id: string, startTime: number, endTime: number): void {
    this.edit((d) => ({ ...d, masks: d.masks.map((m) => (m.id === id ? { ...m, startTime, endTime } : m)) }));
  }

  /** The background picture, by its path inside the project. */
  setBackground(backgroundType: "wallpaper" | "image", backgroundValue: string): void {
    this.edit((d) => ({ ...d, videoStyle: { ...d.videoStyle, backgroundType, backgroundValue } }));
  }

  // Like the page's own state, a value set again as it was is no change: nothing renders for it (the
  // preview tells its time every frame, also while the player stands).
  #put(patch: Partial<EditorState>): void {
    const now = this.state;
    if ((Object.keys(patch) as (keyof EditorState)[]).some((k) => !Object.is(patch[k], now[k]))) this.set(patch);
  }

  #tell(doc: EditDoc, change: Change): void {
    for (const fn of this.#listeners) fn(doc, change);
  }
}
