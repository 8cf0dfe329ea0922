// The export dialog: where to (the save chooser), MP4 or GIF, size, frame rate and bit rate with the
// values the export uses when nothing is chosen, the progress of the running export with its phase,
// and the result: show it in its folder, copy it, or upload it for a share link.
import { useEffect, useRef, useState } from "preact/hooks";
import "./export-dialog.css";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { errorText } from "../../lib/bridge";
import { dialog, opener } from "../../lib/shell";
import type { ExportResult, RecordingMetadata } from "../../lib/types";
import UploadDialog from "../upload/UploadDialog";
import { outputSize } from "../editor/layout";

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

type Stage = { name: "setup" } | { name: "running"; progress: number; phase: string } | { name: "done"; result: ExportResult } | { name: "failed"; error: string };

interface Props {
  projectPath: string;
  projectName: string;
  recording: RecordingMetadata;
  /** The size of the export at a resolution choice (the edit's aspect and frame applied). */
  sizeOf?(resolution: string): Size;
  beforeExport(): Promise<void>;
  onClose(): void;
}

export default function ExportDialog(p: Props) {
  const [format, setFormat] = useState<Format>("mp4");
  const sizeOf =
    p.sizeOf ?? ((r: string) => outputSize({ width: p.recording.originalWidth, height: p.recording.originalHeight }, r, "auto"));
  const sizes = sizeChoices(format, sizeOf);
  const rates = fpsChoices(format);
  const [resolution, setResolution] = useState("source");
  const [fps, setFps] = useState(DEFAULT_FPS);
  const [bitrate, setBitrate] = useState(DEFAULT_BITRATE);
  const [stage, setStage] = useState<Stage>({ name: "setup" });
  const [copied, setCopied] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Progress comes as events while the command runs.
  useEffect(() => {
    if (stage.name !== "running") return;
    const off: Promise<Unlisten> = on("export-progress", (e) => {
      if (!live.current) return;
      setStage((s) => (s.name === "running" ? { name: "running", progress: Math.max(s.progress, Math.min(1, Math.max(0, e.progress))), phase: e.phase } : s));
    });
    return () => void off.then((f) => f()).catch(() => {});
  }, [stage.name]);

  const running = stage.name === "running";

  // Each format starts at its own defaults: a GIF is never offered more than it can hold.
  const chooseFormat = (f: Format) => {
    setFormat(f);
    setResolution(sizeChoices(f, sizeOf)[0][0]);
    setFps(fpsChoices(f)[0]);
  };

  const start = async () => {
    let dir = "";
    try {
      const s = await call("get_settings");
      dir = s.recordingsDir.replace(/\/[^/]*\/?$/, "");
    } catch {
      /* the chooser starts where it likes */
    }
    const base = safeFileName(p.projectName);
    const picked = await dialog
      .save({
        title: "Export the video",
        defaultPath: dir ? `${dir}/${base}.${format}` : `${base}.${format}`,
        filters: [format === "gif" ? { name: "GIF animation", extensions: ["gif"] } : { name: "MP4 video", extensions: ["mp4"] }],
      })
      .catch((e) => {
        setStage({ name: "failed", error: errorText(e) });
        return null;
      });
    if (!picked) return;
    const outputPath = withExtension(picked, format);
    setStage({ name: "running", progress: 0, phase: "" });
    try {
      await p.beforeExport();
    } catch (e) {
      setStage({ name: "failed", error: `The edit could not be saved first: ${errorText(e)}` });
      return;
    }
    try {
      const result = await call("export_project", { projectPath: p.projectPath, outputPath, options: exportOptions(resolution, fps, bitrate) });
      if (!live.current) return;
      if (result.success) setStage({ name: "done", result });
      else setStage({ name: "failed", error: result.error ?? "The export failed." });
    } catch (e) {
      if (live.current) setStage({ name: "failed", error: errorText(e) });
    }
  };

  const copy = async (path: string) => {
    try {
      await call("copy_file_to_clipboard", { path });
      setCopied("The file is on the clipboard.");
    } catch (e) {
      setCopied(`It could not be copied: ${errorText(e)}`);
    }
  };

  return (
    <div class="qv-modal-scrim" role="presentation">
      <div class="qv-modal export-dialog" role="dialog" aria-modal="true" aria-labelledby="export-title" data-testid="export-dialog" data-stage={stage.name}>
        <header>
          <h2 id="export-title">Export</h2>
          <button class="qv-icon-btn" aria-label="Close" disabled={running} onClick={p.onClose}>
            ×
          </button>
        </header>
        {stage.name === "setup" && (
          <div class="export-body">
            <div class="seg-buttons" role="radiogroup" aria-label="Format">
              {(["mp4", "gif"] as const).map((f) => (
                <button key={f} role="radio" aria-checked={format === f} class={`qv-btn ghost${format === f ? " on" : ""}`} onClick={() => chooseFormat(f)} data-testid={`format-${f}`}>
                  {f === "mp4" ? "MP4 video" : "GIF animation"}
                </button>
              ))}
            </div>
            <label class="field">
              <span>Size</span>
              <select class="qv-select" value={resolution} onChange={(e) => setResolution((e.currentTarget as HTMLSelectElement).value)} data-testid="export-resolution">
                {sizes.map(([v, text], i) => (
                  <option key={v} value={v}>
                    {format === "gif" && i === 0 ? `${text} (default)` : text}
                  </option>
                ))}
              </select>
            </label>
            <label class="field">
              <span>Frame rate</span>
              <select class="qv-select" value={fps} onChange={(e) => setFps(Number((e.currentTarget as HTMLSelectElement).value))} data-testid="export-fps">
                {rates.map((v) => (
                  <option key={v} value={v}>
                    {`${v} frames a second${v === rates[0] ? " (default)" : ""}`}
                  </option>
                ))}
              </select>
            </label>
            {format === "mp4" && (
              <label class="field">
                <span>Quality</span>
                <select class="qv-select" value={bitrate} onChange={(e) => setBitrate(Number((e.currentTarget as HTMLSelectElement).value))} data-testid="export-bitrate">
                  {BITRATE_CHOICES.map(([v, text]) => (
                    <option key={v} value={v}>
                      {`${text}${v === DEFAULT_BITRATE ? " (default)" : ""}`}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {format === "gif" && (
              <p class="qv-muted hint" data-testid="gif-limits">{`A GIF is at most ${GIF_MAX_WIDTH} pixels wide and ${GIF_MAX_FPS} frames a second.`}</p>
            )}
            <p class="qv-muted hint">The edit is saved before the export starts. You choose where the file goes next.</p>
            <footer>
              <button class="qv-btn ghost" onClick={p.onClose}>
                Cancel
              </button>
              <button class="qv-btn primary" onClick={() => void start()} data-testid="export-start">
                Export…
              </button>
            </footer>
          </div>
        )}
        {stage.name === "running" && (
          <div class="export-body" aria-live="polite">
            <div class="progress-label">
              <span data-testid="export-phase">{PHASE_TEXT(stage.phase)}</span>
              <span class="qv-mono">{`${Math.round(stage.progress * 100)}%`}</span>
            </div>
            <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(stage.progress * 100)} data-testid="export-progress">
              <div class="bar" style={{ width: `${stage.progress * 100}%` }} />
            </div>
            <p class="qv-muted hint">{stage.phase.startsWith("Frame") ? stage.phase : "Keep Quorvan open until the export has finished."}</p>
          </div>
        )}
        {stage.name === "done" && (
          <div class="export-body" data-testid="export-done">
            <div class="done-mark">✓</div>
            <strong>The video is ready</strong>
            <code class="path" title={stage.result.outputPath} data-testid="export-path">
              {stage.result.outputPath}
            </code>
            <span class="qv-muted">{`${stage.result.totalFrames} frames · ${stage.result.avgFrameTimeMs.toFixed(1)} ms a frame`}</span>
            {copied && <span class="qv-muted" role="status">{copied}</span>}
            <footer>
              <button class="qv-btn ghost" onClick={() => void opener.revealItemInDir(stage.result.outputPath).catch(() => {})} data-testid="export-reveal">
                Show in folder
              </button>
              <button class="qv-btn ghost" onClick={() => void copy(stage.result.outputPath)} data-testid="export-copy">
                Copy
              </button>
              <button class="qv-btn" onClick={() => setUploading(true)} data-testid="export-upload">
                Upload…
              </button>
              <button class="qv-btn primary" onClick={p.onClose}>
                Done
              </button>
            </footer>
          </div>
        )}
        {stage.name === "failed" && (
          <div class="export-body">
            <div class="qv-message error" role="alert" data-testid="export-error">
              <span class="text">{stage.error}</span>
            </div>
            <footer>
              <button class="qv-btn ghost" onClick={p.onClose}>
                Close
              </button>
              <button class="qv-btn primary" onClick={() => setStage({ name: "setup" })}>
                Try again
              </button>
            </footer>
          </div>
        )}
      </div>
      {uploading && stage.name === "done" && <UploadDialog filePath={stage.result.outputPath} defaultTitle={p.projectName} onClose={() => setUploading(false)} />}
    </div>
  );
}
