// The timeline: a ruler in recording seconds, the clips (drag an edge to trim, click to select), the
// zoom lane (drag a block to move it, its right edge to change its length; the zooms the export makes
// from the clicks are striped and say so) and the mask lane, with the playhead. Times are on the
// recording's own timeline; a clip's label says its speed. A click or drag on the ruler or the clips
// asks for that time; the preview keeps the playhead on kept time.
import { useRef } from "preact/hooks";
import type { Segment } from "../../lib/types";
import type { Mask } from "./model";
import type { ShownZoom } from "./zoom-generate";

export type Selection = { kind: "segment" | "zoom" | "mask"; id: string } | null;

interface Props {
  duration: number;
  playhead: number;
  segments: Required<Segment>[];
  zooms: ShownZoom[];
  masks: Mask[];
  selection: Selection;
  onSelect(s: Selection): void;
  onSeek(t: number): void;
  onTrim(id: string, edge: "start" | "end", to: number): void;
  onMoveZoom(id: string, timestamp: number, duration: number): void;
  onMoveMask(id: string, start: number, end: number): void;
  onDragEnd(): void;
}

function ticks(duration: number): number[] {
  const steps = [0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600];
  const step = steps.find((s) => duration / s <= 12) ?? 1200;
  const out: number[] = [];
  for (let t = 0; t <= duration + 1e-9; t += step) out.push(t);
  return out;
}

const label = (t: number) => {
  const m = Math.floor(t / 60);
  const s = t - m * 60;
  return `${m}:${s < 10 ? "0" : ""}${Number.isInteger(s) ? s : s.toFixed(1)}`;
};

export default function Timeline(p: Props) {
  const lanes = useRef<HTMLDivElement>(null);
  const D = p.duration > 0 ? p.duration : 1;
  const pct = (t: number) => `${(Math.min(Math.max(t, 0), D) / D) * 100}%`;

  const timeAt = (clientX: number) => {
    const r = lanes.current!.getBoundingClientRect();
    return Math.min(Math.max((clientX - r.left) / Math.max(r.width, 1), 0), 1) * D;
  };

  // Drags follow the pointer while it is down; `move` receives the time under it and the time it started at.
  const drag = (e: PointerEvent, move: (t: number, from: number) => void) => {
    e.preventDefault();
    e.stopPropagation();
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture?.(e.pointerId);
    const from = timeAt(e.clientX);
    const onMove = (ev: PointerEvent) => move(timeAt(ev.clientX), from);
    const onUp = () => {
      target.removeEventListener("pointermove", onMove);
      target.removeEventListener("pointerup", onUp);
      target.removeEventListener("pointercancel", onUp);
      p.onDragEnd();
    };
    target.addEventListener("pointermove", onMove);
    target.addEventListener("pointerup", onUp);
    target.addEventListener("pointercancel", onUp);
  };

  const seekDrag = (e: PointerEvent) => {
    p.onSeek(timeAt(e.clientX));
    drag(e, (t) => p.onSeek(t));
  };

  const selected = (kind: string, id: string) => p.selection?.kind === kind && p.selection.id === id;

  return (
    <div class="timeline" data-testid="timeline">
      <div class="lane-names">
        <div class="ruler-name" />
        <div>Clips</div>
        <div>Zoom</div>
        <div>Masks</div>
      </div>
      <div class="lanes" ref={lanes}>
        <div class="ruler" onPointerDown={seekDrag}>
          {ticks(D).map((t) => (
            <span key={t} class="tick" style={{ left: pct(t) }}>
              {label(t)}
            </span>
          ))}
        </div>
        <div class="lane clips" onPointerDown={seekDrag}>
          {p.segments.map((s) => (
            <div
              key={s.id}
              class={`clip${selected("segment", s.id) ? " selected" : ""}`}
              data-testid="clip"
              data-id={s.id}
              style={{ left: pct(s.start), width: `calc(${pct(s.end - s.start)} - 2px)` }}
              onPointerDown={(e) => {
                e.stopPropagation();
                p.onSelect({ kind: "segment", id: s.id });
                p.onSeek(timeAt(e.clientX));
              }}
            >
              <span class="edge start" onPointerDown={(e) => drag(e, (t) => p.onTrim(s.id, "start", t))} />
              <span class="clip-label">
                {s.timeScale !== 1 ? `${(1 / s.timeScale).toFixed(2).replace(/\.?0+$/, "")}×` : "1×"}
                {s.hideCursor ? " · no cursor" : ""}
                {s.volume === 0 ? " · muted" : ""}
              </span>
              <span class="edge end" onPointerDown={(e) => drag(e, (t) => p.onTrim(s.id, "end", t))} />
            </div>
          ))}
        </div>
        <div class="lane zooms">
          {p.zooms.map((k) => (
            <div
              key={k.id}
              class={`zoom-block${selected("zoom", k.id) ? " selected" : ""}${k.generated ? " generated" : ""}`}
              data-testid="zoom-block"
              data-generated={k.generated ? "true" : undefined}
              title={k.generated ? "Made from the recorded clicks: the export zooms here while the edit has no zoom of its own. Drag it to make it yours, remove it, or turn Zooming off." : undefined}
              style={{ left: pct(k.timestamp), width: pct(k.duration) }}
              onPointerDown={(e) => {
                p.onSelect({ kind: "zoom", id: k.id });
                const start = k.timestamp;
                drag(e, (t, from) => p.onMoveZoom(k.id, Math.min(Math.max(start + t - from, 0), D - k.duration), k.duration));
              }}
            >
              <span class="clip-label">{`${k.zoomLevel.toFixed(1)}×${k.generated ? " · from clicks" : ""}`}</span>
              <span
                class="edge end"
                onPointerDown={(e) => {
                  p.onSelect({ kind: "zoom", id: k.id });
                  drag(e, (t) => p.onMoveZoom(k.id, k.timestamp, Math.max(0.1, Math.min(t, D) - k.timestamp)));
                }}
              />
            </div>
          ))}
        </div>
        <div class="lane masks">
          {p.masks.map((m) => (
            <div
              key={m.id}
              class={`mask-block ${m.type}${selected("mask", m.id) ? " selected" : ""}${m.isDisabled ? " disabled" : ""}`}
              data-testid="mask-block"
              style={{ left: pct(m.startTime), width: pct(m.endTime - m.startTime) }}
              onPointerDown={(e) => {
                p.onSelect({ kind: "mask", id: m.id });
                const s0 = m.startTime;
                const len = m.endTime - m.startTime;
                drag(e, (t, from) => {
                  const s = Math.min(Math.max(s0 + t - from, 0), D - len);
                  p.onMoveMask(m.id, s, s + len);
                });
              }}
            >
              <span class="clip-label">{m.type === "blur" ? "Blur" : "Highlight"}</span>
              <span
                class="edge end"
                onPointerDown={(e) => {
                  p.onSelect({ kind: "mask", id: m.id });
                  drag(e, (t) => p.onMoveMask(m.id, m.startTime, Math.max(m.startTime + 0.1, Math.min(t, D))));
                }}
              />
            </div>
          ))}
        </div>
        <div class="playhead" style={{ left: pct(p.playhead) }} />
      </div>
    </div>
  );
}
