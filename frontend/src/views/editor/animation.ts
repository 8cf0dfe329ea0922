// The preview's motion: the same cursor curve, click and press state, cursor opacity, zoom lookup and
// the four damped springs (cursor position, press scale, zoom level, zoom centre) as the export, so the
// picture the editor plays moves as the exported file will. Arithmetic is rounded to 32-bit floats at
// the same places as the export's, which keeps the two within a hair of each other over long takes.
//
// Per frame the caller runs, in this order: frameStep, cursorAt, applyCursorSpring, applyClickSpring,
// cursorOpacity, zoomAt, applyZoomLevelSpring, applyZoomCenterSpring (last: it clears the snap of a
// clip's first frame). `stepFrame` does all of it.

const f = Math.fround;

export interface CursorSample {
  x: number; // fraction of the recorded area
  y: number;
  timestamp: number; // ms on the screen track's timeline
  cursorType: string; // "" reads as "arrow"
}

export interface AnimEvent {
  type: string;
  timestamp: number; // ms on the screen track's timeline
  x?: number;
  y?: number;
  character?: string | null;
  hasCommand?: boolean;
  hasControl?: boolean;
  hasOption?: boolean;
  hasShift?: boolean;
}

/** A resolved zoom keyframe; a negative centre follows the cursor. */
export interface AnimKeyframe {
  timestamp: number;
  duration: number;
  zoomLevel: number;
  centerX: number;
  centerY: number;
}

export interface SpringParams {
  stiffness: number;
  damping: number;
  mass: number;
}

export interface Spring2D {
  x: number;
  y: number;
  vx: number;
  vy: number;
  stiffness: number;
  damping: number;
  mass: number;
}

export interface Spring1D {
  value: number;
  velocity: number;
  stiffness: number;
  damping: number;
  mass: number;
}

export const CURSOR_SPRING: SpringParams = { stiffness: 470, damping: 70, mass: 3 };
export const ZOOM_CENTER_SPRING: SpringParams = { stiffness: 200, damping: 40, mass: 2.25 };
export const PRESS_SPRING: SpringParams = { stiffness: 700, damping: 30, mass: 1 };
export const ZOOM_LEVEL_SPRING: SpringParams = { stiffness: 55, damping: 23, mass: 3 };
export const DEFAULT_CLICK_MS = 300;
const MAX_STEP = f(0.1);
const SUB_STEP = f(1 / 60);
const PRESSED_SCALE = f(0.85);

/** One semi-implicit Euler step; a gap longer than 0.1 s moves as 0.1 s, in sub-steps of at most 1/60 s. */
export function springStep1D(s: Spring1D, target: number, dt: number): void {
  dt = f(dt);
  if (!(dt > 0)) return;
  if (!(s.mass > 0)) {
    s.value = f(target);
    s.velocity = 0;
    return;
  }
  let remaining = Math.min(dt, MAX_STEP);
  while (remaining > 0) {
    const h = Math.min(SUB_STEP, remaining);
    const a = f(f(f(-s.damping * s.velocity) - f(s.stiffness * f(s.value - target))) / s.mass);
    s.velocity = f(s.velocity + f(a * h));
    s.value = f(s.value + f(s.velocity * h));
    remaining = f(remaining - h);
  }
}

export function springStep2D(s: Spring2D, tx: number, ty: number, dt: number): void {
  dt = f(dt);
  if (!(dt > 0)) return;
  if (!(s.mass > 0)) {
    s.x = f(tx);
    s.y = f(ty);
    s.vx = 0;
    s.vy = 0;
    return;
  }
  let remaining = Math.min(dt, MAX_STEP);
  while (remaining > 0) {
    const h = Math.min(SUB_STEP, remaining);
    const ax = f(f(f(-s.damping * s.vx) - f(s.stiffness * f(s.x - tx))) / s.mass);
    const ay = f(f(f(-s.damping * s.vy) - f(s.stiffness * f(s.y - ty))) / s.mass);
    s.vx = f(s.vx + f(ax * h));
    s.vy = f(s.vy + f(ay * h));
    s.x = f(s.x + f(s.vx * h));
    s.y = f(s.y + f(s.vy * h));
    remaining = f(remaining - h);
  }
}

function spring2(x: number, y: number, p: SpringParams): Spring2D {
  return { x: f(x), y: f(y), vx: 0, vy: 0, stiffness: f(p.stiffness), damping: f(p.damping), mass: f(p.mass) };
}
function spring1(v: number, p: SpringParams): Spring1D {
  return { value: f(v), velocity: 0, stiffness: f(p.stiffness), damping: f(p.damping), mass: f(p.mass) };
}
function jump(s: Spring2D, x: number, y: number) {
  s.x = f(x);
  s.y = f(y);
  s.vx = 0;
  s.vy = 0;
}
const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

export interface CursorState {
  x: number;
  y: number;
  size: number;
  clickScale: number;
  clicking: boolean;
  clickProgress: number;
  cursorType: string;
  opacity: number;
  motion: number;
}

export interface ZoomState {
  level: number;
  centerX: number;
  centerY: number;
}

export interface FrameMotion {
  cursor: CursorState;
  zoom: ZoomState;
}

export interface AnimationConfig {
  cursorSmoothing: boolean;
  zoomSmoothing: boolean;
  cursorSpring: SpringParams;
  zoomSpring: SpringParams;
  clickDurationMs: number;
}

export class PreviewAnimation {
  private cursorSpring: Spring2D | null = null;
  private zoomCenterSpring: Spring2D | null = null;
  private pressSpring: Spring1D | null = null;
  private zoomLevelSpring: Spring1D | null = null;
  private cursorSmoothing = true;
  private zoomSmoothing = true;
  private forceRaw = false;
  snap = false;
  private previousFrameTime = 0;
  private targetX = f(0.5);
  private targetY = f(0.5);
  pressed = false;
  private fixedCenter = false;
  private opacity = 1;
  private lastMovementTime = 0;
  private lastMovedX = f(0.5);
  private lastMovedY = f(0.5);
  clickDurationMs = DEFAULT_CLICK_MS;

  constructor(
    readonly samples: CursorSample[],
    readonly keyframes: AnimKeyframe[],
    readonly events: AnimEvent[],
  ) {
    this.init();
  }

  init(): void {
    this.cursorSpring = spring2(0.5, 0.5, CURSOR_SPRING);
    this.zoomCenterSpring = spring2(0.5, 0.5, ZOOM_CENTER_SPRING);
    this.pressSpring = spring1(1, PRESS_SPRING);
    this.zoomLevelSpring = spring1(1, ZOOM_LEVEL_SPRING);
    this.cursorSmoothing = true;
    this.zoomSmoothing = true;
    this.snap = false;
    this.previousFrameTime = 0;
    this.targetX = this.targetY = f(0.5);
    this.pressed = false;
    this.fixedCenter = false;
    this.opacity = 1;
    this.lastMovementTime = 0;
    this.lastMovedX = this.lastMovedY = f(0.5);
  }

  configure(c: AnimationConfig): void {
    this.cursorSmoothing = c.cursorSmoothing;
    this.zoomSmoothing = c.zoomSmoothing;
    const set = (s: Spring2D | null, p: SpringParams) => {
      if (!s) return;
      s.stiffness = f(p.stiffness);
      s.damping = f(p.damping);
      s.mass = f(p.mass);
    };
    set(this.cursorSpring, c.cursorSpring);
    set(this.zoomCenterSpring, c.zoomSpring);
    if (this.zoomLevelSpring) {
      this.zoomLevelSpring.stiffness = ZOOM_LEVEL_SPRING.stiffness;
      this.zoomLevelSpring.damping = ZOOM_LEVEL_SPRING.damping;
      this.zoomLevelSpring.mass = ZOOM_LEVEL_SPRING.mass;
    }
    this.clickDurationMs = c.clickDurationMs > 0 ? c.clickDurationMs : DEFAULT_CLICK_MS;
  }

  beginSegment(): void {
    this.previousFrameTime = 0;
    this.snap = true;
  }

  frameStep(frameTimeS: number, defaultStepS: number): number {
    const step = this.previousFrameTime > 0 ? frameTimeS - this.previousFrameTime : defaultStepS;
    this.previousFrameTime = frameTimeS;
    return f(step);
  }

  setForceRaw(force: boolean): void {
    this.forceRaw = force;
  }

  /** Position and kind at a time (ms) without clicks; null without samples. */
  positionAt(t: number): { x: number; y: number; kind: string } | null {
    const s = this.samples;
    const n = s.length;
    if (n === 0) return null;
    const last = n - 1;
    let i = n >= 2 ? n - 2 : 0;
    for (let j = 0; j < last; j++) {
      if (s[j].timestamp <= t && t <= s[j + 1].timestamp) {
        i = j;
        break;
      }
      if (s[j].timestamp > t) {
        i = j > 0 ? j - 1 : 0;
        break;
      }
    }
    const p0 = s[i > 0 ? i - 1 : 0];
    const p1 = s[i];
    const p2 = s[Math.min(i + 1, last)];
    const p3 = s[Math.min(i + 2, last)];
    let x: number;
    let y: number;
    if (p1.timestamp >= t) {
      x = f(p1.x);
      y = f(p1.y);
    } else if (t >= p2.timestamp) {
      x = f(p2.x);
      y = f(p2.y);
    } else {
      const u = f(f(t - p1.timestamp) / f(p2.timestamp - p1.timestamp));
      const u2 = f(u * u);
      const u3 = f(u2 * u);
      const curve = (a: number, b: number, c: number, d: number) => {
        a = f(a);
        b = f(b);
        c = f(c);
        d = f(d);
        const t1 = f(f(2 * b) + f(f(c - a) * u));
        const t2 = f(f(f(f(2 * a) - f(5 * b)) + f(4 * c)) - d);
        const t3 = f(f(f(-a + f(3 * b)) - f(3 * c)) + d);
        return clamp(f(0.5 * f(f(t1 + f(t2 * u2)) + f(t3 * u3))), 0, 1);
      };
      x = curve(p0.x, p1.x, p2.x, p3.x);
      y = curve(p0.y, p1.y, p2.y, p3.y);
    }
    return { x, y, kind: p1.cursorType ? p1.cursorType : "arrow" };
  }

  cursorAt(withClicks: boolean, t: number, size: number): CursorState {
    const out: CursorState = { x: f(0.5), y: f(0.5), size: f(size), clickScale: 1, clicking: false, clickProgress: 0, cursorType: "arrow", opacity: 1, motion: 0 };
    const p = this.positionAt(t);
    if (!p) {
      out.opacity = 0; // no samples: no cursor
      return out;
    }
    out.x = p.x;
    out.y = p.y;
    out.cursorType = p.kind;
    if (withClicks) {
      const duration = this.clickDurationMs > 0 ? this.clickDurationMs : DEFAULT_CLICK_MS;
      for (const e of this.events) {
        if (e.type !== "mouseDown") continue;
        const age = t - e.timestamp;
        if (age >= 0 && age < duration) {
          out.clicking = true;
          out.clickProgress = f(age / duration);
          break;
        }
      }
    }
    let pressed = false;
    for (const e of this.events) {
      if (e.timestamp > t) break;
      if (e.type === "mouseDown") pressed = true;
      else if (e.type === "mouseUp") pressed = false;
    }
    this.pressed = pressed;
    return out;
  }

  applyCursorSpring(r: CursorState, dt: number): void {
    const s = this.cursorSpring;
    if (this.snap && s) {
      jump(s, r.x, r.y);
      this.targetX = r.x;
      this.targetY = r.y;
      r.motion = 0;
      return;
    }
    if (this.cursorSmoothing && s && !this.forceRaw) {
      const dx = f(r.x - this.targetX);
      const dy = f(r.y - this.targetY);
      if (f(f(dx * dx) + f(dy * dy)) > f(0.000009)) {
        this.targetX = r.x;
        this.targetY = r.y;
      }
      springStep2D(s, this.targetX, this.targetY, dt);
      r.x = s.x;
      r.y = s.y;
      r.motion = clamp(f(f(s.vx * 0.5) * 50), -20, 20);
      return;
    }
    if (s) jump(s, r.x, r.y);
    this.targetX = r.x;
    this.targetY = r.y;
    r.motion = 0;
  }

  applyClickSpring(dt: number): number {
    const s = this.pressSpring;
    if (!s) return 1;
    const target = this.pressed ? PRESSED_SCALE : 1;
    if (this.snap) {
      s.value = target;
      s.velocity = 0;
      return target;
    }
    springStep1D(s, target, dt);
    return s.value;
  }

  cursorOpacity(t: number, x: number, y: number): number {
    // A take without cursor samples has no cursor to show (a desktop that did not report it).
    if (this.samples.length === 0) return 0;
    if (Math.abs(f(x - this.lastMovedX)) > f(0.005) || Math.abs(f(y - this.lastMovedY)) > f(0.005)) {
      this.lastMovementTime = t;
      this.lastMovedX = x;
      this.lastMovedY = y;
    }
    let typing = false;
    for (const e of this.events) {
      if (e.timestamp > t) break;
      if (e.timestamp >= t - 100 && (e.type === "keypress" || e.type === "keyDown")) {
        typing = true;
        break;
      }
    }
    const target = typing || t - this.lastMovementTime > 500 ? 0 : 1;
    if (this.opacity < target) this.opacity = Math.min(f(this.opacity + f(0.08)), 1);
    else if (this.opacity > target) this.opacity = Math.max(f(this.opacity - f(0.08)), f(0.3));
    return this.opacity;
  }

  zoomAt(timeS: number, timeMs: number): ZoomState {
    this.fixedCenter = false;
    for (const k of this.keyframes) {
      if (!(k.timestamp <= timeS && timeS <= k.timestamp + k.duration)) continue;
      if (k.centerX >= 0 && k.centerY >= 0) {
        this.fixedCenter = true;
        return { level: f(k.zoomLevel), centerX: f(k.centerX), centerY: f(k.centerY) };
      }
      const p = this.positionAt(timeMs);
      return { level: f(k.zoomLevel), centerX: p ? p.x : f(0.5), centerY: p ? p.y : f(0.5) };
    }
    return { level: 1, centerX: f(0.5), centerY: f(0.5) };
  }

  applyZoomLevelSpring(target: number, dt: number): number {
    const s = this.zoomLevelSpring;
    if (!s) return target;
    if (!this.zoomSmoothing || this.snap) {
      s.value = f(target);
      s.velocity = 0;
      return f(target);
    }
    springStep1D(s, target, dt);
    return s.value;
  }

  applyZoomCenterSpring(z: ZoomState, cx: number, cy: number, dt: number): void {
    const level = z.level;
    const half = f(0.5 / Math.max(level, 1));
    const cc = (v: number) => clamp(v, half, f(1 - half));
    let tx: number;
    let ty: number;
    const s = this.zoomCenterSpring;
    if (level <= f(1.01)) {
      tx = ty = f(0.5);
    } else if (this.fixedCenter) {
      tx = cc(z.centerX);
      ty = cc(z.centerY);
    } else if (this.snap || !this.zoomSmoothing || !s) {
      tx = cc(cx);
      ty = cc(cy);
    } else {
      const m = f(0.7 * half);
      const dead = (c: number, at: number) => (c < f(at - m) ? f(c + m) : c > f(at + m) ? f(c - m) : at);
      tx = cc(dead(cx, s.x));
      ty = cc(dead(cy, s.y));
    }
    if (this.snap) {
      if (s) jump(s, tx, ty);
      z.centerX = tx;
      z.centerY = ty;
      this.snap = false;
      return;
    }
    if (!this.zoomSmoothing || !s) {
      if (s) jump(s, tx, ty);
      z.centerX = tx;
      z.centerY = ty;
      return;
    }
    springStep2D(s, tx, ty, dt);
    z.centerX = s.x;
    z.centerY = s.y;
  }

  /** One frame at source time `t` (seconds), as the export makes it. */
  stepFrame(t: number, defaultStep: number, opts: { withClicks: boolean; size: number; hideCursor: boolean; rawCursor: boolean }): FrameMotion {
    const tMs = t * 1000;
    const dt = this.frameStep(t, defaultStep);
    this.setForceRaw(opts.rawCursor);
    const cursor = this.cursorAt(opts.withClicks && !opts.hideCursor, tMs, opts.size);
    this.applyCursorSpring(cursor, dt);
    cursor.clickScale = this.applyClickSpring(dt);
    cursor.opacity = this.cursorOpacity(tMs, cursor.x, cursor.y);
    if (opts.hideCursor) {
      cursor.opacity = 0;
      cursor.clicking = false;
    }
    const zoom = this.zoomAt(t, tMs);
    zoom.level = this.applyZoomLevelSpring(zoom.level, dt);
    this.applyZoomCenterSpring(zoom, cursor.x, cursor.y, dt);
    return { cursor, zoom };
  }
}
