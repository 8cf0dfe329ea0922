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
  keptTime,
  lastFrameOf,
  outputToSource,
  scaleOf,
  segmentAt,
  sourceToOutput,
  type EditDoc,
} from "./model";
import { drawScene, recordingRect, type CursorPicture, type DevicePicture, type Scene } from "./render";
import { DEFAULT_CURSOR_CONFIG, type CursorConfig } from "./inputs";
import type { Segment } from "../../lib/types";
import { resolvedZooms, type ZoomSource } from "./zoom-generate";
import { PreviewSound } from "./sound";
import { log } from "../../lib/log";
import { shortcutAt } from "./keys";

export interface EngineMedia {
  /** The player shown; `spare` waits at the next clip's start (both play the picture only). */
  screen: HTMLVideoElement;
  spare: HTMLVideoElement | null;
  webcam: HTMLVideoElement | null;
  /** The microphone's preview and where it starts against the picture, seconds. */
  sound: { url: string | null; offset: number };
  /** What the export's zoom resolution reads: the clicks, the recording's rate, length and size. */
  zoomSource: ZoomSource;
  webcamOffset: number; // seconds the camera starts after the screen
  samples: CursorSample[];
  events: AnimEvent[];
  cursorImages: Map<string, CanvasImageSource & { width: number; height: number }>;
  cursorConfigs: Map<string, CursorConfig>;
  duration: number;
  fps: number;
  output: { width: number; height: number };
}

/**
 * Keyframes as the export resolves them: none when zooming is off, those made from the clicks when the
 * document has none; a missing centre follows the cursor.
 */
export function animKeyframes(doc: EditDoc, src: ZoomSource | null): AnimKeyframe[] {
  return resolvedZooms(doc, src).map((k) => ({
    timestamp: k.timestamp,
    duration: k.duration,
    zoomLevel: k.zoomLevel,
    centerX: k.centerX ?? -1,
    centerY: k.centerY ?? -1,
  }));
}

const SETTLE_SECONDS = 10;
// How long before its time the spare's start is woken (milliseconds; it waits out the rest).
const SPARE_EARLY_MS = 15;
// A cut less than this far (seconds of playback) after where Play starts: the spare starts with the
// picture, from as far before the next clip as the rest of the clip lasts.
const TOGETHER_SECONDS = 1.5;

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

/**
 * Whether a playing element's time moves within about half a second (a paused or ended one counts).
 * The time is looked at after every wait, the last one too: on a busy machine a wait can end long after
 * the half second.
 */
async function advances(v: HTMLMediaElement): Promise<boolean> {
  const from = v.currentTime;
  const start = performance.now();
  for (;;) {
    await new Promise((r) => setTimeout(r, 50));
    if (v.paused || v.ended || v.currentTime > from + 0.01) return true;
    if (performance.now() - start >= 600) return false;
  }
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

/**
 * Waits until the player holds the frame at its time. A player whose loading stands still for some
 * seconds (a busy machine's media pipeline now and then never gets past the metadata) is loaded again,
 * twice at most; `current` says whether it is still wanted.
 */
export async function firstFrame(v: HTMLVideoElement, current: () => boolean = () => true): Promise<void> {
  for (let attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) {
      log.warn(`[Editor] the preview's player stood still while loading (ready state ${v.readyState}, network state ${v.networkState}): loading it again`);
      const at = v.currentTime;
      v.load();
      if (at > 0) v.currentTime = at;
    }
    const start = performance.now();
    while (v.readyState < 2 && !v.error && performance.now() - start < 10000) {
      await nextEvent(v, "loadeddata", 200);
      if (!current()) return;
    }
    if (v.readyState >= 2 || v.error) return;
  }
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
  private sound: PreviewSound;
  private clip = -1; // the clip that plays
  private drawnAt = -1; // the player's time of the frame drawn last while playing
  private cutTimer = 0; // the switch to the next clip, when the clock comes to the clip's end
  private spareTimer = 0; // the spare player's start, a moment before the switch
  // When (performance.now() milliseconds) the spare starts and the switch comes, while they are ahead;
  // and how long a drawing of the picture holds the page up: none is begun that would keep them waiting.
  private deadlines: number[] = [];
  private drawCost = 0;
  // How long a player takes from play() to moving (seconds, learned as it plays): the spare starts
  // that much before the cut, so that it moves from the next clip's first frame at the switch. A longer
  // wait is taken at once, a shorter one slowly: a spare a frame early is better than one late.
  private lead = 0.1;
  private learned = 0; // how many times the lead was learned (the first play's own wait sets it)
  private seeks = 0; // counts the seeks, so that only the last one draws and tells its time
  private spareSeeks = 0; // counts the spare's jumps, so that only the last one is asked again
  // The playback clock: output time `out` (seconds) at `wall` (performance.now() milliseconds), running
  // in real time from the moment the picture was seen moving. The playhead, the sound and the switches
  // to the next clips follow it; none while the picture is not known to move.
  private clock: { wall: number; out: number } | null = null;
  // The switch under watch: how far the picture lagged the clock at each look in the moments after it.
  private watched: { clip: number; wall: number; lags: number[] } | null = null;
  playing = false;
  /** How many times the sound was started with the picture (what a test reads to know it was heard). */
  soundStarts = 0;
  /**
   * Each switch to a next clip while playing: how it was made ("spare": the waiting player took over;
   * "jump": the player had to jump, the clock waiting for it; "reload": the spare stood and was loaded
   * again) and, for a spare, how far (seconds of the edit) the picture was behind the clock in the half
   * second after it, the middle of the looks taken every frame (below zero: ahead). What a test reads
   * to know that a cut kept time.
   */
  cuts: { clip: number; how: "spare" | "jump" | "reload"; late: number | null; spare?: string }[] = [];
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
    this.sound = new PreviewSound(media.sound.url, media.sound.offset);
    // Sound that becomes ready while the picture already plays (decoded late, or the page allowed to
    // sound only after the click's first moments) joins it where the clock is.
    this.sound.onReady = () => {
      if (!this.playing || !this.clock) return;
      const segs = this.segments;
      const at = outputToSource(segs, this.clock.out + (performance.now() - this.clock.wall) / 1000);
      if (this.sound.start(segs, at.index, at.time)) this.soundStarts++;
    };
    for (const v of [media.screen, media.spare]) {
      if (!v) continue;
      // A frame of the other player is not this one's to draw.
      v.addEventListener("seeked", () => v === this.media.screen && !this.playing && this.draw());
      v.addEventListener("loadeddata", () => {
        if (v === this.media.screen) this.draw();
        else if (!this.playing) this.spareAfter(this.time);
      });
    }
  }

  get fps(): number {
    return this.media.fps > 0 ? this.media.fps : 60;
  }

  /** Why the take's sound cannot be heard, once known; null when it can (or there is none). */
  get soundProblem(): Promise<string | null> {
    return this.sound.problem;
  }

  /** Where the sound stands, in words. */
  get soundState(): string {
    return this.sound.state;
  }

  /** Whether the sound is decoded and may play (the page sounds only after a click or key press). */
  get soundReady(): boolean {
    return this.sound.ready;
  }

  /** The kept time nearest to t: the playhead never stands in a cut. */
  kept(t: number): number {
    return keptTime(this.segments, Math.min(Math.max(t, 0), this.media.duration), this.fps);
  }

  get segments(): Required<Segment>[] {
    return effectiveSegments(this.doc, this.media.duration);
  }

  /** The playhead: while playing where the clock is, else where the picture is (or goes). */
  get time(): number {
    if (!this.playing && this.target !== null) return this.target;
    if (this.playing && this.clock) return this.clockTime();
    return this.media.screen.currentTime;
  }

  /** The source time the playback clock is at (at `wall`, performance.now() milliseconds). */
  private clockTime(wall = performance.now()): number {
    if (!this.clock) return this.media.screen.currentTime;
    const segs = this.segments;
    const at = outputToSource(segs, this.clock.out + (wall - this.clock.wall) / 1000);
    return Math.min(at.time, lastFrameOf(segs[segs.length - 1], this.fps));
  }

  private makeAnimation(): PreviewAnimation {
    const a = new PreviewAnimation(this.media.samples, animKeyframes(this.doc, this.media.zoomSource), this.media.events);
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
    const key = JSON.stringify([animKeyframes(doc, this.media.zoomSource), doc.cursorSettings.useSpring, doc.cursorSettings.spring, doc.zoomSettings, doc.cursorSettings.clickEffect?.duration, doc.segments]);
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
      shortcut: shortcutAt(this.doc.shortcutOverlay, this.media.events, t),
    };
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
    // While playing, the motion of the frame the player shows.
    const t = this.playing ? this.media.screen.currentTime : this.time;
    const began = performance.now();
    const scene = this.scene(t);
    drawScene(ctx, scene);
    if (this.media.webcam && !this.playing) this.syncWebcam(t);
    // How long a drawing holds the page up: until a timer set now runs, after the painting of the page
    // that follows the drawing. Learned from the drawings while the preview stands too, so that the
    // first ones of a playback are foreseen. A longer one is taken at once, a shorter one slowly.
    // A hold-up of more than half a second is the whole page standing still now and then on a very
    // busy machine, not the drawing's: counted as half a second, or no drawing would be begun again.
    window.setTimeout(() => {
      const took = Math.min(performance.now() - began, 500);
      this.drawCost = took > this.drawCost ? took : 0.9 * this.drawCost + 0.1 * took;
    }, 0);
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

  /**
   * Shows kept time t (the nearest kept frame when t lies in a cut or past the end). A seek ends on its
   * frame: a player that does not answer is asked again and at last loaded again where it should be, and
   * the picture is drawn once the player shows the new frame. Only the last of several seeks draws.
   * A seek while playing goes on playing from there.
   */
  async seek(t: number): Promise<void> {
    if (this.playing) {
      this.pause();
      await this.seek(t);
      await this.play();
      return;
    }
    const v = this.media.screen;
    const to = this.kept(t);
    const serial = ++this.seeks;
    this.lastT = -1;
    this.target = to;
    const current = () => serial === this.seeks && !this.playing;
    if (!(Math.abs(v.currentTime - to) < 1e-4 && v.readyState >= 2 && !v.seeking)) await seekTo(v, to, current);
    if (!current()) return;
    await presented(v);
    if (!current()) return;
    this.draw();
    this.onTime(to);
    this.spareAfter(to);
  }

  /**
   * Makes the spare wait at the start of the clip after the one of source time t while the preview
   * stands: a Play soon before a cut finds it there (on a busy machine its jump takes half a second
   * and more, longer than the rest of the clip may last).
   */
  private spareAfter(t: number): void {
    const spare = this.media.spare;
    const i = segmentAt(this.segments, t);
    if (spare && !this.playing && i >= 0 && spare.readyState >= 2) this.prepareSpare(i + 1, this.spareAhead(i, t));
  }

  /**
   * How far (source seconds) before clip i + 1 the spare waits for a Play at source time t in clip i:
   * when the cut comes soon after, it starts together with the picture and runs through frames no one
   * sees to the next clip's start at the cut. The page is held up most in the first moments of a
   * playback (the players start, the first drawings): a start of the spare by the clock then would
   * come late, one in the same moment as the picture's keeps in step with it.
   */
  private spareAhead(i: number, t: number): number {
    const segs = this.segments;
    const cur = segs[i];
    const next = segs[i + 1];
    if (!cur || !next) return 0;
    const rest = Math.max(0, cur.end - t) * scaleOf(cur); // seconds of playback to the cut
    return rest < TOGETHER_SECONDS ? Math.min(next.start, rest / scaleOf(next)) : 0;
  }

  /** One frame forward or back on the recording's frame grid, within the clips. */
  async stepFrames(n: number): Promise<void> {
    const fps = this.fps;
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
    // In the click or key press that plays: the page may sound from here on.
    this.sound.wake();
    const segs = this.segments;
    let i = segmentAt(segs, this.time);
    if (i < 0 || this.time >= lastFrameOf(segs[segs.length - 1], this.fps) - 1e-3) {
      const next = segs.findIndex((s) => s.start > this.time);
      i = next >= 0 ? next : 0;
      await this.seek(segs[i].start);
    }
    const v = this.media.screen;
    v.playbackRate = 1 / scaleOf(segs[i]);
    this.playing = true;
    this.target = null;
    this.lastT = -1;
    this.clip = i;
    this.clock = null;
    const run = ++this.jumps;
    this.onPlayState(true);
    const ahead = this.spareAhead(i, v.currentTime);
    this.prepareSpare(i + 1, ahead);
    const spare = this.media.spare;
    const together = !!spare && ahead > 0 && !spare.seeking && spare.readyState >= 2 && Math.abs(spare.currentTime - (segs[i + 1].start - ahead)) < 1e-3;
    try {
      const asked = performance.now();
      const from = v.currentTime;
      const playing = v.play();
      if (spare && together) void spare.play().catch(() => {});
      await playing;
      if (!(await advances(v))) {
        // Out of step with the picture now: the spare waits at the clip's start for the clock.
        if (together) this.prepareSpare(i + 1);
        await reloadAndPlay(v);
        if (!this.playing) return;
        if (!(await advances(v))) throw new Error(`the player does not advance: its time stays at ${v.currentTime.toFixed(2)} s (ready state ${v.readyState}, network state ${v.networkState})`);
      } else this.learnLead(asked, from, v);
      if (!this.playing || run !== this.jumps) return;
      this.startClock(this.clip, v.currentTime);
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
      const p = this.media.screen;
      // Near the spare's start and the switch the page does nothing that can be put off: no drawing,
      // and the playhead's parts of the page are not moved (the page is painted again after either).
      const near = this.deadlineNear();
      // While a jump to the next clip is under way the player may still tell the old time: wait for it,
      // or every frame would jump again.
      if (!p.seeking) {
        // The switch comes before the drawing: the picture never shows a frame of a cut. A frame is
        // drawn when the player has moved on (as the export, the motion moves frame by frame).
        if (this.pastClipEnd() && !this.nextClip()) return;
        const now = this.media.screen.currentTime;
        if (now !== this.drawnAt && !near) {
          this.drawnAt = now;
          this.draw();
        }
      }
      if (!near) this.onTime(this.time);
      this.raf = requestAnimationFrame(tick);
    };
    this.raf = requestAnimationFrame(tick);
  }

  /**
   * Whether the spare's start or the switch is due before a drawing begun now would let the page go
   * (with a frame to spare): on a busy machine a drawing and the painting after it hold the page up for
   * a tenth of a second and more, and a start they hold up leaves the picture behind the clock.
   */
  private deadlineNear(): boolean {
    const now = performance.now();
    this.deadlines = this.deadlines.filter((d) => d > now - 1000 / this.fps);
    return this.deadlines.some((d) => d - now < this.drawCost + 1000 / this.fps);
  }

  /** Whether the player has come to the end of its clip before the clock did (it started early). */
  private pastClipEnd(): boolean {
    const p = this.media.screen;
    const cur = this.segments[this.clip];
    return !cur || p.ended || p.currentTime >= cur.end - 0.5 / this.fps;
  }

  /** Goes on to the next clip (at the end of the edit, stops); false when playback stopped. */
  private nextClip(): boolean {
    const s = this.segments;
    const next = this.clip + 1;
    if (next >= s.length || !s[this.clip]) {
      this.pause();
      void this.seek(s[s.length - 1].end);
      return false;
    }
    this.cutTo(next);
    return true;
  }

  /**
   * Sets, by the clock, the switch to the next clip when the clock comes to the end of the clip that
   * plays, and the spare player's start a moment before. Timers and not the page's frames: a busy page
   * draws seldom, and the switch waits for no drawing.
   */
  private schedule(): void {
    clearTimeout(this.cutTimer);
    clearTimeout(this.spareTimer);
    const segs = this.segments;
    const cur = segs[this.clip];
    if (!this.clock || !cur) return;
    const clip = this.clip;
    const endWall = this.clock.wall + (sourceToOutput(segs, cur.end) - this.clock.out) * 1000;
    const now = performance.now();
    const spareWall = endWall - this.lead * 1000;
    this.deadlines = [endWall];
    this.cutTimer = window.setTimeout(() => {
      if (this.playing && this.clip === clip && !this.media.screen.seeking) this.nextClip();
    }, Math.max(0, endWall - now));
    if (clip + 1 < segs.length) {
      this.deadlines.push(spareWall);
      // A timer ends some milliseconds after its time on a busy machine: this one is set a little
      // early and waits out the rest, so that the spare starts when it should.
      this.spareTimer = window.setTimeout(() => {
        while (performance.now() < spareWall && spareWall - performance.now() <= SPARE_EARLY_MS) {
          // the last moments before the start
        }
        if (this.playing && this.clip === clip) this.startSpare(clip + 1);
      }, Math.max(0, spareWall - SPARE_EARLY_MS - now));
    }
  }

  /**
   * Learns how long a player took from play() (at `asked`, from time `from`) to moving: the time since,
   * less how far it has moved (it may be seen moving only some while after it began).
   */
  private learnLead(asked: number, from: number, v: HTMLMediaElement): void {
    const moved = Math.max(0, v.currentTime - from) / (v.playbackRate || 1);
    const took = Math.max(0, (performance.now() - asked) / 1000 - moved);
    const early = took + 0.25 / this.fps;
    this.lead = Math.min(0.6, Math.max(0.005, this.learned++ === 0 || early > this.lead ? early : 0.7 * this.lead + 0.3 * early));
  }

  /** Starts the spare player, paused at clip j's first frame, so that it moves by the switch. */
  private startSpare(j: number): void {
    const spare = this.media.spare;
    const seg = this.segments[j];
    if (!spare || !seg || !spare.paused || spare.seeking || spare.readyState < 2 || Math.abs(spare.currentTime - seg.start) > 0.02) return;
    const asked = performance.now();
    const from = spare.currentTime;
    void spare.play().catch(() => {});
    const watch = () => {
      if (spare.paused || (this.media.spare !== spare && this.media.screen !== spare)) return;
      if (spare.currentTime > from + 1e-3) {
        this.learnLead(asked, from, spare);
        return;
      }
      if (performance.now() - asked < 2000) window.setTimeout(watch, 10);
    };
    window.setTimeout(watch, 10);
  }

  /** Makes the spare player ready at clip j's first frame, or `ahead` seconds before it (paused, at the clip's speed). */
  private prepareSpare(j: number, ahead = 0): void {
    const spare = this.media.spare;
    const seg = this.segments[j];
    if (!spare || !seg) return;
    const to = seg.start - ahead;
    spare.pause();
    spare.playbackRate = 1 / scaleOf(seg);
    // Already there, or on its way (its seekTo asks again when the jump stands still).
    if (Math.abs(spare.currentTime - to) <= 1e-4) return;
    const serial = ++this.spareSeeks;
    void seekTo(spare, to, () => serial === this.spareSeeks && this.media.spare === spare);
  }

  /**
   * Plays clip j: the spare player, which waits at its start or has just started from there, takes
   * over at once and is not made to jump (a player made to jump while it plays stands still for a
   * while); one the page came to too late to start starts now, from the clip's start. Without a ready
   * spare the player jumps (paused, and plays again once the jump is done), and the clock waits for it.
   */
  private cutTo(j: number): void {
    const s = this.segments;
    const next = s[j];
    const old = this.media.screen;
    const spare = this.media.spare;
    const run = ++this.jumps;
    this.clip = j;
    this.lastT = -1;
    const rate = 1 / scaleOf(next);
    const due = this.clock ? Math.min(Math.max(this.clockTime(), next.start), lastFrameOf(next, this.fps)) : next.start;
    // The spare waits at the clip's start, or moves from there (by the clock, or near it), or comes to
    // it (started with the picture).
    const waiting = spare && spare.readyState >= 2 && !spare.seeking && spare.currentTime > next.start - (spare.paused ? 0.02 : 0.1) &&
      spare.currentTime < (spare.paused ? next.start + 0.02 : due + this.lead + 0.25);
    if (spare && waiting) {
      spare.playbackRate = rate;
      if (spare.paused) void spare.play().catch(() => {});
      old.pause();
      this.media.screen = spare;
      this.media.spare = old;
      this.prepareSpare(j + 1);
      if (this.clock) this.watched = { clip: j, wall: performance.now(), lags: [] };
      this.watchLate(spare);
      this.schedule();
      void advances(spare).then(async (moves) => {
        if (!this.playing || run !== this.jumps) return;
        // A cut that came while a jump was still under way (a clip shorter than the jump's restart)
        // finds no clock: it starts once the player moves, with the sound.
        if (moves) {
          if (!this.clock) this.startClock(j, spare.currentTime);
          return;
        }
        // A reload is this switch's note: the look at its lateness ends here.
        this.watched = null;
        this.cuts.push({ clip: j, how: "reload", late: null });
        await reloadAndPlay(spare).catch(() => {});
        if (this.playing && run === this.jumps) this.startClock(j, spare.currentTime);
      });
    } else {
      // Without a ready spare the clock waits for a player: for the spare when it is still on its way
      // to the clip's start (its jump began long before one begun now would end), else for this one,
      // which jumps to where the clock is. The other one goes to wait at the clip after.
      const at = spare ? `ready state ${spare.readyState}, ${spare.seeking ? "seeking" : spare.paused ? "paused" : "playing"} at ${spare.currentTime.toFixed(3)} s` : "none";
      const onItsWay = !!spare && Math.abs(spare.currentTime - next.start) < 1e-3 && (spare.seeking || spare.readyState < 2);
      old.pause();
      this.sound.stop();
      this.clock = null;
      this.cuts.push({ clip: j, how: "jump", late: null, spare: at });
      clearTimeout(this.cutTimer);
      clearTimeout(this.spareTimer);
      let player = old;
      if (spare && onItsWay) {
        player = spare;
        this.media.screen = spare;
        this.media.spare = old;
      } else old.currentTime = due;
      player.playbackRate = rate;
      this.prepareSpare(j + 1);
      void settled(player, 4000).then(async () => {
        if (!this.playing || run !== this.jumps) return;
        await player.play().catch(() => {});
        if (!(await advances(player)) && this.playing && run === this.jumps) await reloadAndPlay(player).catch(() => {});
        if (this.playing && run === this.jumps) this.startClock(j, player.currentTime);
      });
    }
    if (this.media.webcam) {
      this.media.webcam.playbackRate = rate;
      this.syncWebcam(due);
    }
  }

  /**
   * Notes how far the picture lags the clock, on the edit's time, in the half second after a switch,
   * and keeps the middle of the looks in `cuts` (a single look can meet the player's time a moment off).
   */
  private watchLate(v: HTMLMediaElement): void {
    const w = this.watched;
    if (!w || !this.clock || v !== this.media.screen) return;
    const now = performance.now();
    w.lags.push(this.clock.out + (now - this.clock.wall) / 1000 - sourceToOutput(this.segments, v.currentTime));
    if (now - w.wall < 500) {
      window.setTimeout(() => this.playing && this.watched === w && this.watchLate(v), 1000 / this.fps);
      return;
    }
    const sorted = [...w.lags].sort((a, b) => a - b);
    this.cuts.push({ clip: w.clip, how: "spare", late: sorted[Math.floor(sorted.length / 2)] });
    this.watched = null;
  }

  /** Starts the clock, and the sound with it, at source time t in clip `clip` (now). */
  private startClock(clip: number, t: number): void {
    const segs = this.segments;
    this.clock = { wall: performance.now(), out: sourceToOutput(segs, t) };
    if (this.sound.start(segs, clip, t)) this.soundStarts++;
    this.schedule();
  }

  pause(): void {
    this.playing = false;
    this.target = null;
    this.clock = null;
    this.watched = null;
    this.jumps++;
    cancelAnimationFrame(this.raf);
    clearTimeout(this.cutTimer);
    clearTimeout(this.spareTimer);
    this.sound.stop();
    this.media.screen.pause();
    this.media.spare?.pause();
    this.media.webcam?.pause();
    this.onPlayState(false);
    this.lastT = -1;
    this.draw();
    this.onTime(this.time);
  }

  dispose(): void {
    this.pause();
    this.sound.dispose();
  }
}

/**
 * Sets the player to t and waits for it to get there; a player that does not answer in 3 s is asked
 * again, then loaded again. `current` says whether the seek is still wanted (a later one replaces it).
 */
async function seekTo(v: HTMLVideoElement, t: number, current: () => boolean): Promise<void> {
  for (let attempt = 0; attempt < 3; attempt++) {
    if (attempt === 2) {
      v.load();
      await nextEvent(v, "loadeddata", 10000);
      if (!current()) return;
    }
    const seeked = nextEvent(v, "seeked", 3000);
    v.currentTime = t;
    await seeked;
    if (!current() || (!v.seeking && Math.abs(v.currentTime - t) < 0.01)) return;
  }
}

/** Resolves once the player has ended its jump and holds the frame at its time, or after `ms`. */
async function settled(v: HTMLMediaElement, ms: number): Promise<void> {
  const start = performance.now();
  while ((v.seeking || v.readyState < 2) && !v.error && performance.now() - start < ms) await nextEvent(v, v.seeking ? "seeked" : "loadeddata", 50);
}

/** Resolves once the player shows its newest frame (or after a short wait where it cannot tell). */
function presented(v: HTMLVideoElement): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const end = () => {
      if (!done) {
        done = true;
        resolve();
      }
    };
    const rvfc = (v as HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number }).requestVideoFrameCallback;
    if (typeof rvfc === "function") rvfc.call(v, end);
    setTimeout(end, 150);
  });
}
