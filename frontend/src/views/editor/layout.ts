// Where the recording sits on the output picture, as the export lays it out: the output size from the
// preset, the device frame and the aspect ratio; the video rectangle fitted into the padded area,
// scaled by the zoom and placed so the zoom centre stays at the middle while the padded area stays covered.

const f = Math.fround;

export interface VideoLayout {
  originX: number;
  originY: number;
  width: number;
  height: number;
  zoomLevel: number;
  centerX: number;
  centerY: number;
}

function place(out: number, avail: number, video: number, centre: number): number {
  if (video <= avail) return f(f(out / 2) - f(video / 2));
  let x = f(f(out / 2) - f(video * centre));
  x = Number.isNaN(x) ? f(f(out / 2) - f(avail / 2)) : Math.min(x, f(f(out / 2) - f(avail / 2)));
  return Math.max(x, f(f(f(out / 2) - video) + f(avail / 2)));
}

/** `padding` is the fraction per side (the document's percent / 100). */
export function videoLayout(
  W: number,
  H: number,
  padding: number,
  contentWidth: number,
  contentHeight: number,
  zoom?: { level: number; centerX: number; centerY: number } | null,
): VideoLayout {
  const p = f(padding);
  const aw = f(f(1 - f(2 * p)) * W);
  const ah = f(f(1 - f(2 * p)) * H);
  const aspect = f(contentWidth / contentHeight);
  let width: number;
  let height: number;
  if (f(aw / ah) < aspect) {
    width = aw;
    height = f(aw / aspect);
  } else {
    width = f(aspect * ah);
    height = ah;
  }
  let level = 1;
  let cx = f(0.5);
  let cy = f(0.5);
  if (zoom) {
    level = f(zoom.level);
    cx = f(zoom.centerX);
    cy = f(zoom.centerY);
    width = f(width * level);
    height = f(height * level);
  }
  return { originX: place(W, aw, width, cx), originY: place(H, ah, height, cy), width, height, zoomLevel: level, centerX: cx, centerY: cy };
}

export const RESOLUTIONS: Record<string, [number, number]> = {
  "4k": [3840, 2160],
  "1080p": [1920, 1080],
  "720p": [1280, 720],
  "480p": [854, 480],
};

const roundHalfAway = (v: number) => (v < 0 ? -Math.round(-v) : Math.round(v));

/**
 * The exported picture's size. `resolution` undefined means the recording's own size (an options
 * object without the key); `frame` is the device frame image's size when one is chosen.
 */
export function outputSize(
  recording: { width: number; height: number },
  resolution: string | null | undefined,
  aspectRatio: string,
  frame?: { width: number; height: number } | null,
): { width: number; height: number } {
  const [bw, bh] = (resolution && RESOLUTIONS[resolution]) || [recording.width, recording.height];
  const m = Math.min(bw, bh);
  let w: number;
  let h: number;
  if (frame) {
    const r = frame.width / (frame.height === 0 ? 1 : frame.height);
    if (r >= 1) {
      w = roundHalfAway(m * r);
      h = m;
    } else {
      w = m;
      h = roundHalfAway(m / r);
    }
  } else {
    switch (aspectRatio) {
      case "16:9": [w, h] = [roundHalfAway((m * 16) / 9), m]; break;
      case "1:1": [w, h] = [m, m]; break;
      case "4:3": [w, h] = [roundHalfAway((m * 4) / 3), m]; break;
      case "9:16": [w, h] = [m, roundHalfAway(m / 0.5625)]; break;
      case "3:4": [w, h] = [m, roundHalfAway(m / 0.75)]; break;
      case "4:5": [w, h] = [m, roundHalfAway(m / 0.8)]; break;
      default:
        return { width: Math.max(0, Math.round(bw)), height: Math.max(0, Math.round(bh)) };
    }
  }
  const even = (v: number) => Math.max(2, Math.max(0, v) & ~1);
  return { width: even(w), height: even(h) };
}
