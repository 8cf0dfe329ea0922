// The transport under the preview: a frame back, play or pause, a frame on, the time of the edit
// (where the playhead is in the output, of the output's length), and split and delete.
import { formatClock } from "../../lib/format";
import { IconPause, IconPlay } from "../../lib/icons";

interface Props {
  playing: boolean;
  /** Output seconds. */
  time: number;
  total: number;
  canSplit: boolean;
  canDelete: boolean;
  onStep(frames: number): void;
  onTogglePlay(): void;
  onSplit(): void;
  onDelete(): void;
}

export default function Transport(p: Props) {
  return (
    <div class="transport" data-testid="transport">
      <button class="qv-icon-btn" aria-label="Previous frame" onClick={() => p.onStep(-1)} data-testid="frame-back">
        ‹
      </button>
      <button class="qv-icon-btn play" aria-label={p.playing ? "Pause" : "Play"} onClick={p.onTogglePlay} data-testid="play">
        {p.playing ? <IconPause /> : <IconPlay />}
      </button>
      <button class="qv-icon-btn" aria-label="Next frame" onClick={() => p.onStep(1)} data-testid="frame-forward">
        ›
      </button>
      <span class="qv-mono time" data-testid="time">
        {`${formatClock(p.time)} / ${formatClock(p.total)}`}
      </span>
      <span class="spacer" />
      <button class="qv-btn" onClick={p.onSplit} disabled={!p.canSplit} data-testid="split" title="Split the clip at the playhead (S)">
        Split
      </button>
      <button class="qv-btn" onClick={p.onDelete} disabled={!p.canDelete} data-testid="delete-selection">
        Delete
      </button>
    </div>
  );
}
