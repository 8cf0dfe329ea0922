// Draws one preview frame on a 2D canvas in output pixels, as the export composites it: background,
// shadow, the recording with rounded corners (or inside a device frame), the webcam overlay, the cursor
// with its click effect, the masks and the shortcut badge.
import type { CursorState } from "./animation";
import type { VideoLayout } from "./layout";
import type { ClickEffectType, Mask, VideoStyle, WebcamSettings } from "./model";
import { shortcutPill, type ShortcutShown } from "./keys";

export interface CursorPicture {
  image: CanvasImageSource | null;
  width: number;
  height: number;
  hotSpotX: number; // fraction of the picture
  hotSpotY: number;
}

export interface DevicePicture {
  image: CanvasImageSource;
  mask: CanvasImageSource | null;
  width: number;
  height: number;
  screen: { x: number; y: number; width: number; height: number }; // fractions of the picture
  corner: number;
}

export interface Scene {
  width: number;
  height: number;
  style: VideoStyle;
  background: CanvasImageSource | null; // the wallpaper or image, when loaded
  screen: CanvasImageSource | null;
  screenWidth: number;
  screenHeight: number;
  layout: VideoLayout;
  device: DevicePicture | null;
  cursor: CursorState | null;
  cursorPicture: CursorPicture | null;
  click: { type: ClickEffectType; color: string; size: number };
  webcam: { source: CanvasImageSource | null; sourceWidth: number; sourceHeight: number; settings: WebcamSettings; level: number } | null;
  masks: { mask: Mask; fade: number }[];
  shortcut: ShortcutShown | null;
}

/** Where the recording's own pixels land: the video rectangle, or the device screen cover-fitted. */
export function recordingRect(scene: Pick<Scene, "layout" | "device" | "screenWidth" | "screenHeight">): VideoLayout {
  const v = scene.layout;
  if (!scene.device) return v;
  const d = scene.device.screen;
  const sx = d.x * v.width + v.originX;
  const sy = d.y * v.height + v.originY;
  const sw = d.width * v.width;
  const sh = d.height * v.height;
  const sourceAspect = scene.screenWidth / Math.max(scene.screenHeight, 1);
  const screenAspect = sw / Math.max(sh, 1);
  let rw = sw;
  let rh = sh;
  if (sourceAspect > screenAspect) rw = (sw * sourceAspect) / screenAspect;
  else if (sourceAspect > 0) rh = (sh * screenAspect) / sourceAspect;
  return { ...v, width: rw, height: rh, originX: sx + (sw - rw) / 2, originY: sy + (sh - rh) / 2 };
}

export function parseHex(text: string): [number, number, number] | null {
  const m = /^#?([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})/.exec(text.trim());
  return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : null;
}

export function parseGradient(text: string): { angle: number; from: string; to: string } | null {
  const m = /^linear-gradient\(\s*(?:(-?\d+)(?:deg)?\s*,\s*)?([^,]+),\s*([^)]+)\)/.exec(text.trim());
  if (!m) return null;
  const from = parseHex(m[2]);
  const to = parseHex(m[3]);
  if (!from || !to) return null;
  return { angle: m[1] !== undefined ? Number(m[1]) : 135, from: rgb(from), to: rgb(to) };
}

const rgb = (c: [number, number, number]) => `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
const DEFAULT_BACKGROUND = "rgb(26, 26, 38)";

// A blur that does not need the canvas filter (not every web view has it): the region is drawn small
// and scaled back up with smoothing, twice, which spreads each pixel over about `radius` pixels.
let scratch: HTMLCanvasElement | null = null;
export function blurRegion(ctx: CanvasRenderingContext2D, source: CanvasImageSource, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number, radius: number) {
  if (!(radius > 0.5) || !(dw >= 1) || !(dh >= 1)) {
    ctx.drawImage(source, sx, sy, sw, sh, dx, dy, dw, dh);
    return;
  }
  const factor = Math.max(1, radius / 2);
  const w = Math.max(1, Math.round(dw / factor));
  const h = Math.max(1, Math.round(dh / factor));
  scratch ??= document.createElement("canvas");
  scratch.width = w * 2;
  scratch.height = h;
  const s = scratch.getContext("2d");
  if (!s) return;
  s.imageSmoothingEnabled = true;
  s.imageSmoothingQuality = "high";
  s.clearRect(0, 0, w * 2, h);
  s.drawImage(source, sx, sy, sw, sh, 0, 0, w, h);
  // A second, half-size pass softens the blocks of the first.
  const hw = Math.max(1, Math.round(w / 2));
  const hh = Math.max(1, Math.round(h / 2));
  s.drawImage(scratch, 0, 0, w, h, w, 0, hw, hh);
  s.drawImage(scratch, w, 0, hw, hh, 0, 0, w, h);
  ctx.save();
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(scratch, 0, 0, w, h, dx, dy, dw, dh);
  ctx.restore();
}

function roundedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  const rr = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, rr);
}

function drawBackground(ctx: CanvasRenderingContext2D, s: Scene) {
  const { width: W, height: H, style } = s;
  ctx.fillStyle = DEFAULT_BACKGROUND;
  if (style.backgroundType === "color") {
    const c = parseHex(style.backgroundValue);
    ctx.fillStyle = c ? rgb(c) : DEFAULT_BACKGROUND;
    ctx.fillRect(0, 0, W, H);
    return;
  }
  if (style.backgroundType === "gradient") {
    const g = parseGradient(style.backgroundValue);
    if (g) {
      const rad = (g.angle * Math.PI) / 180;
      const dx = Math.sin(rad);
      const dy = -Math.cos(rad);
      // t = dot(uv - 0.5, d) + 0.5 over the unit square, stretched to the output.
      const grad = ctx.createLinearGradient(W * (0.5 - dx * 0.5), H * (0.5 - dy * 0.5), W * (0.5 + dx * 0.5), H * (0.5 + dy * 0.5));
      grad.addColorStop(0, g.from);
      grad.addColorStop(1, g.to);
      ctx.fillStyle = grad;
    }
    ctx.fillRect(0, 0, W, H);
    return;
  }
  const img = s.background;
  const iw = img ? (img as HTMLImageElement).naturalWidth || (img as HTMLCanvasElement).width : 0;
  const ih = img ? (img as HTMLImageElement).naturalHeight || (img as HTMLCanvasElement).height : 0;
  if (!img || !iw || !ih) {
    ctx.fillRect(0, 0, W, H);
    return;
  }
  // Cover: the picture's middle, cut to the output's shape.
  const outAspect = W / H;
  const inAspect = iw / ih;
  let cw = iw;
  let ch = ih;
  if (outAspect > inAspect) ch = iw / outAspect;
  else cw = ih * outAspect;
  blurRegion(ctx, img, (iw - cw) / 2, (ih - ch) / 2, cw, ch, 0, 0, W, H, style.backgroundBlur);
}

function drawClick(ctx: CanvasRenderingContext2D, s: Scene, cx: number, cy: number, scale: number) {
  const c = s.cursor;
  if (!c || !c.clicking) return;
  const R = scale * s.click.size * 30 * c.clickProgress;
  const o = 0.5 * (1 - c.clickProgress);
  if (!(R > 0) || !(o > 0)) return;
  const col = parseHex(s.click.color) ?? [255, 255, 255];
  const colour = (a: number) => `rgba(${col[0]}, ${col[1]}, ${col[2]}, ${a})`;
  ctx.save();
  switch (s.click.type) {
    case "ring":
      ctx.strokeStyle = colour(o);
      ctx.lineWidth = 0.3 * R;
      ctx.beginPath();
      ctx.arc(cx, cy, 0.85 * R, 0, Math.PI * 2);
      ctx.stroke();
      break;
    case "ripple":
      ctx.lineWidth = 2.5;
      ctx.strokeStyle = colour(o);
      ctx.beginPath();
      ctx.arc(cx, cy, R - 2.5, 0, Math.PI * 2);
      ctx.stroke();
      ctx.strokeStyle = colour(0.5 * o);
      ctx.beginPath();
      ctx.arc(cx, cy, 0.5 * R - 2.5, 0, Math.PI * 2);
      ctx.stroke();
      break;
    case "dot":
      ctx.fillStyle = colour(o);
      ctx.beginPath();
      ctx.arc(cx, cy, R * (1 - c.clickProgress * 0.5), 0, Math.PI * 2);
      ctx.fill();
      break;
    case "spotlight": {
      const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, R);
      g.addColorStop(0, colour(0.6 * o));
      g.addColorStop(1, colour(0));
      ctx.fillStyle = g;
      ctx.fillRect(cx - R, cy - R, 2 * R, 2 * R);
      break;
    }
  }
  ctx.restore();
}

function drawWebcam(ctx: CanvasRenderingContext2D, s: Scene) {
  const w = s.webcam;
  if (!w || !w.settings.enabled) return;
  const W = s.width;
  const H = s.height;
  const cfg = w.settings;
  const shrink = cfg.scaleOnZoom > 0 ? Math.min(Math.max(cfg.scaleOnZoom, 0.2), 1) : 0.7;
  const factor = w.level > 1 && shrink < 1 ? 1 - (1 - shrink) * Math.min(w.level - 1, 1) : 1;
  const size = cfg.size * W * factor;
  const mx = cfg.position.marginX;
  const my = cfg.position.marginY;
  let x: number;
  let y: number;
  switch (cfg.position.anchor) {
    case "top-left": [x, y] = [mx, my]; break;
    case "top-right": [x, y] = [W - size - mx, my]; break;
    case "bottom-left": [x, y] = [mx, H - size - my]; break;
    default: [x, y] = [W - size - mx, H - size - my];
  }
  const radius = cfg.shape === "circle" ? size * 0.5 : cfg.shape === "rounded" ? cfg.borderRadius * factor : 0;
  const bw = cfg.border.width * factor;
  ctx.save();
  roundedRect(ctx, x, y, size, size, radius);
  if (bw > 0) {
    const c = parseHex(cfg.border.color) ?? [255, 255, 255];
    ctx.fillStyle = rgb(c);
    ctx.fill();
  }
  roundedRect(ctx, x + bw, y + bw, size - 2 * bw, size - 2 * bw, Math.max(0, radius - bw));
  ctx.clip();
  if (w.source && w.sourceWidth > 0 && w.sourceHeight > 0) {
    const inner = size - 2 * bw;
    const camAspect = w.sourceWidth / w.sourceHeight;
    let sw = w.sourceWidth;
    let sh = w.sourceHeight;
    if (camAspect > 1) sw = sh;
    else sh = sw;
    if (cfg.mirror) {
      ctx.translate(x + bw + inner, y + bw);
      ctx.scale(-1, 1);
      ctx.drawImage(w.source, (w.sourceWidth - sw) / 2, (w.sourceHeight - sh) / 2, sw, sh, 0, 0, inner, inner);
    } else {
      ctx.drawImage(w.source, (w.sourceWidth - sw) / 2, (w.sourceHeight - sh) / 2, sw, sh, x + bw, y + bw, inner, inner);
    }
  } else {
    ctx.fillStyle = "#000";
    ctx.fill();
  }
  ctx.restore();
}

function drawMasks(ctx: CanvasRenderingContext2D, s: Scene, rec: VideoLayout) {
  if (s.masks.length === 0) return;
  const canvas = ctx.canvas as HTMLCanvasElement;
  let dim = 1;
  const highlights: [number, number, number, number][] = [];
  for (const { mask, fade } of s.masks.slice(0, 8)) {
    const x = mask.bounds.x * rec.width + rec.originX;
    const y = mask.bounds.y * rec.height + rec.originY;
    const w = mask.bounds.width * rec.width;
    const h = mask.bounds.height * rec.height;
    if (mask.type === "highlight") {
      // The fade runs from undimmed (1) to the mask's own brightness, never through black.
      dim = Math.min(dim, 1 - (1 - mask.opacity) * fade);
      highlights.push([x, y, w, h]);
    } else {
      const blur = mask.blur * fade * rec.zoomLevel;
      if (blur <= 0.5) continue;
      // The canvas holds device pixels; the region is in output pixels.
      const kx = canvas.width / s.width;
      const ky = canvas.height / s.height;
      const x0 = Math.max(0, x), y0 = Math.max(0, y);
      const x1 = Math.min(s.width, x + w), y1 = Math.min(s.height, y + h);
      if (x1 - x0 < 1 || y1 - y0 < 1) continue;
      blurRegion(ctx, canvas, x0 * kx, y0 * ky, (x1 - x0) * kx, (y1 - y0) * ky, x0, y0, x1 - x0, y1 - y0, blur);
    }
  }
  if (highlights.length && dim < 1) {
    ctx.save();
    ctx.fillStyle = `rgba(0, 0, 0, ${1 - dim})`;
    ctx.beginPath();
    ctx.rect(0, 0, s.width, s.height);
    for (const [x, y, w, h] of highlights) ctx.rect(x + w, y, -w, h);
    ctx.fill("evenodd");
    ctx.restore();
  }
}

// The export's pill: dark, 36 px high with round ends, one white 20 px badge per held modifier (in the
// order Super, Alt, Ctrl, Shift); the badges stay at full strength while the pill fades.
function drawShortcut(ctx: CanvasRenderingContext2D, s: Scene) {
  const o = s.shortcut;
  if (!o || !(o.opacity > 0)) return;
  const pill = shortcutPill(o, s.width, s.height);
  if (pill.badges === 0) return;
  ctx.save();
  ctx.globalAlpha = Math.min(1, 0.9 * o.opacity);
  ctx.fillStyle = "rgb(38, 38, 38)";
  roundedRect(ctx, pill.x, pill.y, pill.width, pill.height, pill.radius);
  ctx.fill();
  ctx.globalAlpha = 0.9;
  ctx.fillStyle = "#fff";
  for (let k = 0; k < pill.badges; k++) ctx.fillRect(pill.x + 12 + 26 * k, pill.y + 8, 20, 20);
  ctx.restore();
}

// The background and the video's shadow change only with the style and the layout (a blurred shadow
// is slow to draw): they are drawn into a canvas of their own and copied while they stay the same.
const backdrops = new WeakMap<HTMLCanvasElement, { key: string; background: CanvasImageSource | null; canvas: HTMLCanvasElement }>();

function drawBackdrop(ctx: CanvasRenderingContext2D, s: Scene, radius: number) {
  const canvas = ctx.canvas as HTMLCanvasElement;
  const v = s.layout;
  const key = JSON.stringify([canvas.width, canvas.height, s.width, s.height, s.style, v.originX, v.originY, v.width, v.height, v.zoomLevel, radius]);
  let b = backdrops.get(canvas);
  if (!b || b.key !== key || b.background !== s.background) {
    const c = b?.canvas ?? document.createElement("canvas");
    c.width = canvas.width;
    c.height = canvas.height;
    const bctx = c.getContext("2d");
    if (!bctx) {
      drawBackground(ctx, s);
      drawShadow(ctx, s, radius);
      return;
    }
    bctx.setTransform(canvas.width / s.width, 0, 0, canvas.height / s.height, 0, 0);
    drawBackground(bctx, s);
    drawShadow(bctx, s, radius);
    b = { key, background: s.background, canvas: c };
    backdrops.set(canvas, b);
  }
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(b.canvas, 0, 0);
  ctx.restore();
}

function drawShadow(ctx: CanvasRenderingContext2D, s: Scene, radius: number) {
  const canvas = ctx.canvas;
  const v = s.layout;
  const zoom = v.zoomLevel;
  if (s.style.shadowIntensity > 0) {
    ctx.save();
    const blur = s.style.shadowBlur * zoom;
    let ox = 0;
    let oy = 0;
    if (s.style.shadowIsDirectional) {
      const th = (s.style.shadowAngle * Math.PI) / 180;
      ox = Math.cos(th) * s.style.shadowDistance * zoom;
      oy = Math.sin(th) * s.style.shadowDistance * zoom;
    }
    // The export darkens by intensity × 0.5 at the edge, fading out over `blur` pixels; a canvas
    // shadow is half its colour at the edge, so its colour is twice that.
    ctx.shadowColor = `rgba(0, 0, 0, ${Math.min(1, s.style.shadowIntensity)})`;
    // Shadow sizes are in canvas pixels, outside the transform. The shape itself is drawn far away;
    // only its shadow lands under the video.
    const k = canvas.width / s.width;
    ctx.shadowBlur = blur * k;
    ctx.shadowOffsetX = (ox + 100000) * k;
    ctx.shadowOffsetY = oy * k;
    ctx.fillStyle = "#000";
    roundedRect(ctx, v.originX - 100000, v.originY, v.width, v.height, radius);
    ctx.fill();
    ctx.restore();
  }
}

/** Draws the frame; the canvas may be of any size (the picture is scaled to it). */
export function drawScene(ctx: CanvasRenderingContext2D, s: Scene): void {
  const canvas = ctx.canvas;
  ctx.save();
  ctx.setTransform(canvas.width / s.width, 0, 0, canvas.height / s.height, 0, 0);
  const v = s.layout;
  const zoom = v.zoomLevel;
  const radius = s.device ? v.width * s.device.corner : zoom * s.style.borderRadius;
  drawBackdrop(ctx, s, radius);

  const rec = recordingRect(s);
  ctx.save();
  if (s.device) {
    const d = s.device.screen;
    ctx.beginPath();
    ctx.rect(d.x * v.width + v.originX, d.y * v.height + v.originY, d.width * v.width, d.height * v.height);
    ctx.clip();
  } else {
    roundedRect(ctx, v.originX, v.originY, v.width, v.height, radius);
    ctx.clip();
  }
  if (s.screen) ctx.drawImage(s.screen, rec.originX, rec.originY, rec.width, rec.height);
  else {
    ctx.fillStyle = "#000";
    ctx.fillRect(rec.originX, rec.originY, rec.width, rec.height);
  }
  ctx.restore();
  if (s.device) ctx.drawImage(s.device.image, v.originX, v.originY, v.width, v.height);

  drawWebcam(ctx, s);

  const c = s.cursor;
  const pic = s.cursorPicture;
  if (c && c.opacity > 0 && pic) {
    const scale = s.screenHeight > 0 ? rec.height / s.screenHeight : 1;
    const px = c.x * rec.width + rec.originX;
    const py = c.y * rec.height + rec.originY;
    const h = c.size * 80 * c.clickScale * scale;
    const aspect = pic.height > 0 ? pic.width / pic.height : 1;
    const w = h * aspect;
    ctx.save();
    ctx.globalAlpha = c.opacity;
    ctx.translate(px, py);
    ctx.rotate((c.motion * Math.PI) / 180);
    if (pic.image) ctx.drawImage(pic.image, -pic.hotSpotX * w, -pic.hotSpotY * h, w, h);
    else {
      ctx.fillStyle = "#fff";
      ctx.strokeStyle = "#000";
      ctx.beginPath();
      ctx.arc(0, 0, h / 4, 0, Math.PI * 2);
      ctx.fill();
      ctx.stroke();
    }
    ctx.restore();
    drawClick(ctx, s, px, py, scale);
  }
  drawMasks(ctx, s, rec);
  drawShortcut(ctx, s);
  ctx.restore();
}
