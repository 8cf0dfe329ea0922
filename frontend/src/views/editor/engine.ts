// The preview engine: plays the screen preview through the clips of the edit document (each at its
// speed, skipping what was cut), animates cursor and zoom as the export does and draws every frame on
// the canvas. The views give it the document; it tells them the playhead.
import { PreviewAnimation, type AnimEvent, type AnimKeyframe, type CursorSample, type FrameMotion } from "./animation";
import { videoLayout } from "./layout";
import {
  DEFAULT_CLICK_EFFECT,
  DEFAULT_CURSOR_SPRING,
  DEFAULT_WEBCAM,
  DEFAULT_ZOOM_SPRING,
  effectiveSegments,
  scaleOf,
  segmentAt,
  type EditDoc,
} from "./model";
import { drawScene, recordingRect, type CursorPicture, type DevicePicture, type Scene } from "./render";
import { DEFAULT_CURSOR_CONFIG, type CursorConfig } from "./inputs";
import type { Segment } from "../../lib/types";

export interface EngineMedia {
  screen: HTMLVideoElement;
  webcam: HTMLVideoElement | null;
  webcamOffset: number; // seconds the camera starts after the screen
  samples: CursorSample[];
  events: AnimEvent[];
  cursorImages: Map<string, CanvasImageSource & { width: number; height: number }>;
  cursorConfigs: Map<string, CursorConfig>;
  duration: number;
  fps: number;
  output: { width: number; height: number };
}

/** Keyframes as the export resolves them: none when zooming is off; a missing centre follows the cursor. */
export function animKeyframes(doc: EditDoc): AnimKeyframe[] {
  if (!doc.zoomEnabled) return [];
  return doc.zoomKeyframes.map((k) => ({
    timestamp: k.timestamp,
    duration: k.duration,
    zoomLevel: k.zoomLevel,
    centerX: k.centerX ?? -1,
    centerY: k.centerY ?? -1,
  }));
}

const SETTLE_SECONDS = 10;

/** Resolves on the element's next `name` event, or after `ms`. */
function nextEvent(v: HTMLMediaElement, name: string, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      v.removeEventListener(name, done);
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(done, ms);
    v.addEventListener(name, done);
  });
}

/** Whether a playing element's time moves within about half a second (a paused or ended one counts). */
async function advances(v: HTMLMediaElement): Promise<boolean> {
  const from = v.currentTime;
  const start = performance.now();
  while (performance.now() - start < 600) {
    await new Promise((r) => setTimeout(r, 50));
    if (v.paused || v.ended || v.currentTime > from + 0.01) return true;
  }
  return false;
}

/**
 * A player that was loaded and then left idle for some seconds (as the editor's is before the first
 * Play), or that jumped while playing, may answer play() while its time stands still. Loaded again
 * where it was, it plays.
 */
async function reloadAndPlay(v: HTMLMediaElement): Promise<void> {
  const at = v.currentTime;
  v.load();
  await nextEvent(v, "loadeddata", 10000);
  v.currentTime = at;
  await nextEvent(v, "seeked", 4000);
  await v.play();
}

/** Why a media element did not play, in words: its own error first, else the refusal of play(). */
export function playFailure(e: unknown, v: HTMLMediaElement): string {
  const err = v.error;
  if (err) {
    const kinds: Record<number, string> = { 1: "loading was stopped", 2: "the file could not be read", 3: "the file could not be decoded", 4: "the file's format is not supported" };
    const what = kinds[err.code] ?? `error ${err.code}`;
    return err.message ? `${what} (${err.message})` : what;
  }
  if (e instanceof Error) return e.name && e.name !== "Error" ? `${e.name}: ${e.message}` : e.message;
  return String(e);
}

export class PreviewEngine {
  doc: EditDoc;
  background: HTMLImageElement | null = null;
  device: DevicePicture | null = null;
  private anim: PreviewAnimation;
  private animKey = "";
  private motion: FrameMotion | null = null;
  private lastT = -1;
  private jumps = 0;  // counts the jumps to a next clip, so that a late check of an old one does nothing
  private lastSegment = -1;
  private raf = 0;
  playing = false;
  // Where the last seek goes: steps pressed while the video is still seeking count from there.
  private target: number | null = null;
  onTime: (t: number) => void = () => {};
  onPlayState: (playing: boolean) => void = () => {};
  /** A failure to play, with its reason, for the user to see. */
  onError: (text: string) => void = () => {};

  constructor(
    readonly canvas: HTMLCanvasElement,
    readonly media: EngineMedia,
    doc: EditDoc,
  ) {
    this.doc = doc;
    this.anim = this.makeAnimation();
    media.screen.addEventListener("seeked", () => this.draw());
    media.screen.addEventListener("loadeddata", () => this.draw());
  }

  get segments(): Required<Segment>[] {
    return effectiveSegments(this.doc, this.media.duration);
  }

  get time(): number {
    if (!this.playing && this.target !== null) return this.target;
    return this.media.screen.currentTime;
  }

  private makeAnimation(): PreviewAnimation {
    const a = new PreviewAnimation(this.media.samples, animKeyframes(this.doc), this.media.events);
    this.configure(a);
    return a;
  }

  private configure(a: PreviewAnimation) {
    const c = this.doc.cursorSettings;
    const z = this.doc.zoomSettings;
    a.configure({
      cursorSmoothing: c.useSpring !== false,
      zoomSmoothing: z ? z.useSpring !== false : true,
      cursorSpring: c.spring ?? DEFAULT_CURSOR_SPRING,
      zoomSpring: z?.spring ?? DEFAULT_ZOOM_SPRING,
      clickDurationMs: c.clickEffect?.duration ?? DEFAULT_CLICK_EFFECT.duration,
    });
  }

  setDoc(doc: EditDoc): void {
    this.doc = doc;
    const key = JSON.stringify([animKeyframes(doc), doc.cursorSettings.useSpring, doc.cursorSettings.spring, doc.zoomSettings, doc.cursorSettings.clickEffect?.duration, doc.segments]);
    if (key !== this.animKey) {
      this.animKey = key;
      this.anim = this.makeAnimation();
      this.lastT = -1;
    }
    this.draw();
  }

  /** The motion at source time t, simulated on the recording's frame grid from the clip's start. */
  motionAt(t: number): FrameMotion {
    const segs = this.segments;
    let i = segmentAt(segs, t);
    if (i < 0) i = 0;
    const seg = segs[i];
    const fps = this.media.fps > 0 ? this.media.fps : 60;
    const opts = this.frameOptions(seg);
    const a = this.anim;
    const incremental = this.playing && i === this.lastSegment && this.lastT >= 0 && t >= this.lastT && t - this.lastT < 0.5;
    if (incremental && this.motion) {
      if (t > this.lastT) this.motion = a.stepFrame(t, 1 / fps, opts);
    } else {
      a.init();
      this.configure(a);
      a.beginSegment();
      let k = Math.ceil(Math.max(seg.start, t - SETTLE_SECONDS) * fps - 1e-6);
      let m: FrameMotion | null = null;
      for (; k / fps <= t + 1e-9; k++) m = a.stepFrame(k / fps, 1 / fps, opts);
      if (!m || Math.abs((k - 1) / fps - t) > 1e-6) m = a.stepFrame(t, 1 / fps, opts);
      this.motion = m;
    }
    this.lastT = t;
    this.lastSegment = i;
    return this.motion!;
  }

  private frameOptions(seg: Required<Segment>) {
    const c = this.doc.cursorSettings;
    return { withClicks: c.showClicks, size: c.size, hideCursor: seg.hideCursor, rawCursor: seg.disableSmoothMouseMovement };
  }

  /** The scene of source time t (also what the tests compare with an exported frame). */
  scene(t: number): Scene {
    const m = this.motionAt(t);
    const { width: W, height: H } = this.media.output;
    const v = this.media.screen;
    const sw = v.videoWidth || this.media.output.width;
    const sh = v.videoHeight || this.media.output.height;
    const style = this.doc.videoStyle;
    const contentW = this.device ? this.device.width : sw;
    const contentH = this.device ? this.device.height : sh;
    const layout = videoLayout(W, H, style.padding / 100, contentW, contentH, m.zoom);
    const cursorOn = this.doc.cursorSettings.enabled;
    const kind = m.cursor.cursorType || "arrow";
    const img = this.media.cursorImages.get(kind) ?? this.media.cursorImages.get("arrow") ?? null;
    const cfg = this.media.cursorConfigs.size > 0 ? (this.media.cursorConfigs.get(kind) ?? DEFAULT_CURSOR_CONFIG) : DEFAULT_CURSOR_CONFIG;
    const picture: CursorPicture = {
      image: img,
      width: img ? img.width : cfg.width,
      height: img ? img.height : cfg.height,
      hotSpotX: cfg.hotSpotX,
      hotSpotY: cfg.hotSpotY,
    };
    const click = this.doc.cursorSettings.clickEffect ?? DEFAULT_CLICK_EFFECT;
    const cam = this.media.webcam;
    const webcamSettings = this.doc.webcamSettings ?? DEFAULT_WEBCAM;
    const masks = this.doc.masks
      .filter((k) => !k.isDisabled && k.startTime <= t && t <= k.endTime)
      .map((mask) => ({ mask, fade: Math.max(0, Math.min(1, (mask.endTime - t) / 0.2, (t - mask.startTime) / 0.2)) }));
    return {
      width: W,
      height: H,
      style,
      background: this.background,
      screen: v.readyState >= 2 ? v : null,
      screenWidth: sw,
      screenHeight: sh,
      layout,
      device: this.device,
      cursor: cursorOn ? m.cursor : null,
      cursorPicture: picture,
      click: { type: click.type, color: click.color, size: click.size },
      webcam: cam ? { source: cam.readyState >= 2 ? cam : null, sourceWidth: cam.videoWidth, sourceHeight: cam.videoHeight, settings: webcamSettings, level: m.zoom.level } : null,
      masks,
      shortcut: this.shortcutAt(t),
    };
  }

  private shortcutAt(t: number): Scene["shortcut"] {
    const o = this.doc.shortcutOverlay;
    if (!o || !o.enabled) return null;
    const D = o.displayDuration > 0 ? o.displayDuration : 1.5;
    const A = o.opacity > 0 ? o.opacity : 0.9;
    const ev = this.media.events;
    for (let i = ev.length - 1; i >= 0; i--) {
      const e = ev[i];
      if (e.type !== "keypress" || !(e.hasCommand || e.hasControl || e.hasOption)) continue;
      const age = t - e.timestamp / 1000;
      if (age < 0 || age >= D) continue;
      const fade = age > D - 0.2 ? 1 - (age - (D - 0.2)) / 0.2 : 1;
      const mods = `${e.hasControl ? "Ctrl+" : ""}${e.hasOption ? "Alt+" : ""}${e.hasShift ? "Shift+" : ""}${e.hasCommand ? "Super+" : ""}`;
      const key = o.showKeyCharacter && e.character ? e.character.toUpperCase() : "";
      return { text: mods + key || mods, opacity: A * fade, position: o.position };
    }
    return null;
  }

  /** Geometry of the frame at t in output pixels: the video rectangle and the cursor's tip. */
  geometry(t: number) {
    const s = this.scene(t);
    const rec = recordingRect(s);
    const c = s.cursor;
    return {
      video: { x: s.layout.originX, y: s.layout.originY, width: s.layout.width, height: s.layout.height },
      cursor: c ? { x: c.x * rec.width + rec.originX, y: c.y * rec.height + rec.originY } : null,
      zoom: s.layout.zoomLevel,
    };
  }

  draw(): void {
    const ctx = this.canvas.getContext("2d");
    if (!ctx) return;
    const t = this.time;
    const scene = this.scene(t);
    drawScene(ctx, scene);
    if (this.media.webcam && !this.playing) this.syncWebcam(t);
  }

  private syncWebcam(t: number) {
    const cam = this.media.webcam;
    if (!cam) return;
    const want = Math.max(0, t - this.media.webcamOffset);
    if (Math.abs(cam.currentTime - want) > 0.15) cam.currentTime = want;
  }

  /** Renders source time t into a canvas of the full output size (for the tests and thumbnails). */
  renderFull(t: number): HTMLCanvasElement {
    const c = document.createElement("canvas");
    c.width = this.media.output.width;
    c.height = this.media.output.height;
    const ctx = c.getContext("2d");
    if (ctx) drawScene(ctx, this.scene(t));
    return c;
  }

  async seek(t: number): Promise<void> {
    const v = this.media.screen;
    const clamped = Math.min(Math.max(t, 0), this.media.duration);
    this.lastT = -1;
    if (!this.playing) this.target = clamped;
    if (Math.abs(v.currentTime - clamped) < 1e-4 && v.readyState >= 2) {
      this.draw();
      this.onTime(clamped);
      return;
    }
    await new Promise<void>((resolve) => {
      const done = () => {
        v.removeEventListener("seeked", done);
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(done, 4000);
      v.addEventListener("seeked", done);
      v.currentTime = clamped;
    });
    this.draw();
    this.onTime(clamped);
  }

  /** One frame forward or back on the recording's frame grid, within the clips. */
  async stepFrames(n: number): Promise<void> {
    const fps = this.media.fps > 0 ? this.media.fps : 60;
    const next = (Math.round(this.time * fps) + n) / fps;
    const segs = this.segments;
    let to = next;
    if (segmentAt(segs, to) < 0) {
      const after = segs.find((s) => s.start > to);
      const before = [...segs].reverse().find((s) => s.end < to);
      to = n > 0 ? (after ? after.start : segs[segs.length - 1].end) : before ? before.end - 1 / fps : segs[0].start;
    }
    await this.seek(to);
  }

  async play(): Promise<void> {
    const v = this.media.screen;
    const segs = this.segments;
    let i = segmentAt(segs, v.currentTime);
    if (i < 0 || v.currentTime >= segs[segs.length - 1].end - 1e-3) {
      const next = segs.findIndex((s) => s.start > v.currentTime);
      i = next >= 0 ? next : 0;
      await this.seek(segs[i].start);
    }
    v.playbackRate = 1 / scaleOf(segs[i]);
    v.volume = Math.min(Math.max(segs[i].volume, 0), 1);
    this.playing = true;
    this.target = null;
    this.lastT = -1;
    this.onPlayState(true);
    try {
      await v.play();
      if (!(await advances(v))) {
        await reloadAndPlay(v);
        if (!this.playing) return;
        if (!(await advances(v))) throw new Error(`the player does not advance: its time stays at ${v.currentTime.toFixed(2)} s (ready state ${v.readyState}, network state ${v.networkState})`);
      }
      if (!this.playing) return;
      if (this.media.webcam) {
        this.syncWebcam(v.currentTime);
        this.media.webcam.playbackRate = v.playbackRate;
        void this.media.webcam.play().catch(() => {});
      }
    } catch (e) {
      this.playing = false;
      v.pause();
      this.media.webcam?.pause();
      this.onPlayState(false);
      this.onError(`The preview could not be played: ${playFailure(e, v)}`);
      return;
    }
    const tick = () => {
      if (!this.playing) return;
      // While the jump to the next clip is under way the player may still tell the old time: wait for
      // it, or every frame would jump again.
      if (v.seeking) {
        this.raf = requestAnimationFrame(tick);
        return;
      }
      const t = v.currentTime;
      const s = this.segments;
      const at = segmentAt(s, t);
      const cur = at >= 0 ? s[at] : null;
      if (!cur || t >= cur.end - 0.5 / (this.media.fps || 60)) {
        const next = s.find((x) => x.start >= (cur ? cur.end : t) - 1e-6 && x !== cur);
        if (!next || v.ended) {
          this.pause();
          void this.seek(s[s.length - 1].end);
          return;
        }
        // The jump is made paused and played again once it is done: a jump made while playing can leave
        // the player's time standing, as the idle start does. A player that still does not move is
        // loaded again where it is.
        v.pause();
        v.currentTime = next.start;
        v.playbackRate = 1 / scaleOf(next);
        v.volume = Math.min(Math.max(next.volume, 0), 1);
        if (this.media.webcam) this.media.webcam.playbackRate = v.playbackRate;
        this.lastT = -1;
        const jumped = ++this.jumps;
        void nextEvent(v, "seeked", 4000).then(async () => {
          if (!this.playing || jumped !== this.jumps) return;
          await v.play().catch(() => {});
          if ((await advances(v)) || !this.playing || jumped !== this.jumps) return;
          await reloadAndPlay(v).catch(() => {});
        });
      }
      this.draw();
      this.onTime(v.currentTime);
      this.raf = requestAnimationFrame(tick);
    };
    this.raf = requestAnimationFrame(tick);
  }

  pause(): void {
    this.playing = false;
    this.target = null;
    cancelAnimationFrame(this.raf);
    this.media.screen.pause();
    this.media.webcam?.pause();
    this.onPlayState(false);
    this.lastT = -1;
    this.draw();
    this.onTime(this.time);
  }

  dispose(): void {
    this.pause();
  }
}
