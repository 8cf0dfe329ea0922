// The export dialog's body at each stage: the choices, the running export's progress, the finished
// file with what can be done with it, and a failure with its reason.
import { FailureWithRetry } from "../../lib/failure";
import { opener } from "../../lib/shell";
import type { ExportResult } from "../../lib/types";
import { BITRATE_CHOICES, DEFAULT_BITRATE, GIF_MAX_FPS, GIF_MAX_WIDTH, PHASE_TEXT, type Format } from "./choices";

interface SetupProps {
  format: Format;
  sizes: [string, string][];
  rates: number[];
  resolution: string;
  fps: number;
  bitrate: number;
  onFormat(f: Format): void;
  onResolution(r: string): void;
  onFps(fps: number): void;
  onBitrate(bitrate: number): void;
  onCancel(): void;
  onStart(): void;
}

export function SetupStage(p: SetupProps) {
  const { format, rates } = p;
  return (
    <div class="export-body">
      <div class="seg-buttons" role="radiogroup" aria-label="Format">
        {(["mp4", "gif"] as const).map((f) => (
          <button key={f} role="radio" aria-checked={format === f} class={`qv-btn ghost${format === f ? " on" : ""}`} onClick={() => p.onFormat(f)} data-testid={`format-${f}`}>
            {f === "mp4" ? "MP4 video" : "GIF animation"}
          </button>
        ))}
      </div>
      <label class="field">
        <span>Size</span>
        <select class="qv-select" value={p.resolution} onChange={(e) => p.onResolution((e.currentTarget as HTMLSelectElement).value)} data-testid="export-resolution">
          {p.sizes.map(([v, text], i) => (
            <option key={v} value={v}>
              {format === "gif" && i === 0 ? `${text} (default)` : text}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>Frame rate</span>
        <select class="qv-select" value={p.fps} onChange={(e) => p.onFps(Number((e.currentTarget as HTMLSelectElement).value))} data-testid="export-fps">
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
          <select class="qv-select" value={p.bitrate} onChange={(e) => p.onBitrate(Number((e.currentTarget as HTMLSelectElement).value))} data-testid="export-bitrate">
            {BITRATE_CHOICES.map(([v, text]) => (
              <option key={v} value={v}>
                {`${text}${v === DEFAULT_BITRATE ? " (default)" : ""}`}
              </option>
            ))}
          </select>
        </label>
      )}
      {format === "gif" && <p class="qv-muted hint" data-testid="gif-limits">{`A GIF is at most ${GIF_MAX_WIDTH} pixels wide and ${GIF_MAX_FPS} frames a second.`}</p>}
      <p class="qv-muted hint">The edit is saved before the export starts. You choose where the file goes next.</p>
      <footer>
        <button class="qv-btn ghost" onClick={p.onCancel}>
          Cancel
        </button>
        <button class="qv-btn primary" onClick={p.onStart} data-testid="export-start">
          Export…
        </button>
      </footer>
    </div>
  );
}

export function RunningStage({ progress, phase }: { progress: number; phase: string }) {
  return (
    <div class="export-body" aria-live="polite">
      <div class="progress-label">
        <span data-testid="export-phase">{PHASE_TEXT(phase)}</span>
        <span class="qv-mono">{`${Math.round(progress * 100)}%`}</span>
      </div>
      <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress * 100)} data-testid="export-progress">
        <div class="bar" style={{ width: `${progress * 100}%` }} />
      </div>
      <p class="qv-muted hint">{phase.startsWith("Frame") ? phase : "Keep Quorvan open until the export has finished."}</p>
    </div>
  );
}

interface DoneProps {
  result: ExportResult;
  /** What became of the last copy to the clipboard. */
  copied: string | null;
  onCopy(): void;
  onUpload(): void;
  onDone(): void;
}

export function DoneStage({ result, copied, onCopy, onUpload, onDone }: DoneProps) {
  return (
    <div class="export-body" data-testid="export-done">
      <div class="done-mark">✓</div>
      <strong>The video is ready</strong>
      <code class="path" title={result.outputPath} data-testid="export-path">
        {result.outputPath}
      </code>
      <span class="qv-muted">{`${result.totalFrames} frames · ${result.avgFrameTimeMs.toFixed(1)} ms a frame`}</span>
      {copied && <span class="qv-muted" role="status">{copied}</span>}
      <footer>
        <button class="qv-btn ghost" onClick={() => void opener.revealItemInDir(result.outputPath).catch(() => {})} data-testid="export-reveal">
          Show in folder
        </button>
        <button class="qv-btn ghost" onClick={onCopy} data-testid="export-copy">
          Copy
        </button>
        <button class="qv-btn" onClick={onUpload} data-testid="export-upload">
          Upload…
        </button>
        <button class="qv-btn primary" onClick={onDone}>
          Done
        </button>
      </footer>
    </div>
  );
}

export function FailedStage({ error, onClose, onRetry }: { error: string; onClose(): void; onRetry(): void }) {
  return (
    <div class="export-body">
      <FailureWithRetry error={error} testid="export-error" onClose={onClose} onRetry={onRetry} />
    </div>
  );
}
