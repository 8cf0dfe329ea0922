// The export's choices as the dialog offers them: the formats, sizes, frame rates and bit rates with
// the values the export uses when nothing is chosen, the options and file name sent to the export,
// and the texts of its phases.
export type Format = "mp4" | "gif";

export const DEFAULT_FPS = 60;
export const DEFAULT_BITRATE = 10_000_000;
export const RESOLUTION_CHOICES: [string, string][] = [
  ["source", "As recorded"],
  ["4k", "4K (3840 × 2160)"],
  ["1080p", "1080p (1920 × 1080)"],
  ["720p", "720p (1280 × 720)"],
  ["480p", "480p (854 × 480)"],
];
export const FPS_CHOICES = [60, 30, 24, 15];
export const BITRATE_CHOICES: [number, string][] = [
  [4_000_000, "4 Mbit/s"],
  [10_000_000, "10 Mbit/s"],
  [20_000_000, "20 Mbit/s"],
  [40_000_000, "40 Mbit/s"],
];

/** What the export writes for a GIF: at most this wide (never enlarged) and at most this many frames a second. */
export const GIF_MAX_WIDTH = 1024;
export const GIF_MAX_FPS = 24;
export const GIF_FPS_CHOICES = [24, 15, 10];

export interface Size {
  width: number;
  height: number;
}

/** The size of the GIF made from a render of `s`: scaled down to at most 1024 wide, with an even height. */
export function gifSize(s: Size): Size {
  const width = Math.min(GIF_MAX_WIDTH, s.width);
  if (width === s.width) return { width, height: s.height };
  return { width, height: Math.max(2, Math.round((s.height * width) / s.width / 2) * 2) };
}

/** The frame rate choices of a format, the default first. */
export function fpsChoices(format: Format): number[] {
  return format === "gif" ? GIF_FPS_CHOICES : FPS_CHOICES;
}

/**
 * The size choices of a format as [resolution, text], the default first. A GIF offers each size it can
 * have once, made from the smallest render that gives it, and says the GIF's own size.
 */
export function sizeChoices(format: Format, sizeOf: (resolution: string) => Size): [string, string][] {
  if (format === "mp4") {
    return RESOLUTION_CHOICES.map(([v, text]) => {
      if (v !== "source") return [v, text];
      const s = sizeOf(v);
      return [v, `${text} (${s.width} × ${s.height})`];
    });
  }
  const best = new Map<string, { value: string; render: Size; gif: Size }>();
  for (const [value] of RESOLUTION_CHOICES) {
    const render = sizeOf(value);
    const gif = gifSize(render);
    const key = `${gif.width}x${gif.height}`;
    const had = best.get(key);
    if (!had || render.width * render.height < had.render.width * had.render.height) best.set(key, { value, render, gif });
  }
  return [...best.values()]
    .sort((a, b) => b.gif.width - a.gif.width || b.gif.height - a.gif.height)
    .map(({ value, gif }) => [value, `${gif.width} × ${gif.height}`]);
}

/** The options object sent to the export; "source" leaves the resolution out (the recording's own size). */
export function exportOptions(resolution: string, fps: number, bitrate: number): { resolution?: string; fps: number; bitrate: number } {
  const o: { resolution?: string; fps: number; bitrate: number } = { fps, bitrate };
  if (resolution !== "source") o.resolution = resolution;
  return o;
}

/** The output path with the chosen format's extension (a GIF is made only for a ".gif" name). */
export function withExtension(path: string, format: Format): string {
  const slash = path.lastIndexOf("/");
  const dot = path.lastIndexOf(".");
  const stem = dot > slash + 1 ? path.slice(0, dot) : path;
  const ext = dot > slash + 1 ? path.slice(dot + 1).toLowerCase() : "";
  if (ext === format) return path;
  return `${stem}.${format}`;
}

/** A file name from a title: no slashes or control characters, not empty. */
export function safeFileName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const s = name.replace(/[\u0000-\u001f\u007f/\\]+/g, " ").replace(/\s+/g, " ").replace(/^[.\s]+/, "").trim();
  return s.length ? s.slice(0, 120) : "Quorvan export";
}

export const PHASE_TEXT = (phase: string): string => {
  if (phase.startsWith("Frame")) return "Rendering frames";
  if (phase.startsWith("Merging")) return "Adding the sound";
  if (phase.startsWith("Converting")) return "Making the GIF";
  if (phase.startsWith("Export complete")) return "Finishing";
  return phase || "Starting";
};
