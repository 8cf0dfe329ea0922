// One take in the library's list, with a frame of its screen preview, its name, date, length and size
// and its actions; a damaged take shows why it cannot be opened and can only be shown or deleted.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { formatClock, formatDateTime, wholeTakeName } from "../../lib/format";
import { IconDisplay, IconArea, IconWindow, IconFolder } from "../../lib/icons";
import { convertFileSrc, opener } from "../../lib/shell";
import type { ProjectManifest, RecentProjectSummary } from "../../lib/types";

export function SourceIcon({ type }: { type: string }) {
  if (type === "window") return <IconWindow />;
  if (type === "area") return <IconArea />;
  return <IconDisplay />;
}

// A frame of the take's screen preview, a second in (or a third of the way into a short take).
// It also hands on the manifest it reads, from which the row shows the length of the edit.
function Thumbnail({ project, onManifest }: { project: RecentProjectSummary; onManifest(m: ProjectManifest): void }) {
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    let live = true;
    call("load_project_manifest", { projectPath: project.path }).then(
      (m) => {
        if (!live) return;
        onManifest(m);
        const rel = m.media.screenPreview;
        if (!rel) return setFailed(true);
        setSrc(convertFileSrc(rel.startsWith("/") ? rel : `${project.path}/${rel}`));
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [project.path]);
  return (
    <div class="thumb" data-testid="thumbnail">
      {src && !failed ? (
        <video
          ref={ref}
          src={src}
          muted
          preload="auto"
          playsInline
          onLoadedMetadata={(e) => {
            const v = e.currentTarget as HTMLVideoElement;
            v.currentTime = Math.min(1, (v.duration || 0) / 3);
          }}
          onError={() => setFailed(true)}
        />
      ) : (
        <SourceIcon type={project.sourceType} />
      )}
    </div>
  );
}
const reveal = (path: string) => void opener.revealItemInDir(path).catch(() => {});

export function DamagedRow({ project: p, reason, busy, onDelete }: { project: RecentProjectSummary; reason: string; busy: boolean; onDelete(): void }) {
  return (
    <li class="project damaged" data-path={p.path} data-testid="damaged-project">
      <div class="thumb">
        <SourceIcon type={p.sourceType} />
      </div>
      <div class="info">
        <div class="name" title={wholeTakeName(p.displayName, p.sourceName)}>
          {p.displayName}
        </div>
        <div class="meta">
          <span class="damaged-reason" title={reason}>{`This take cannot be opened: ${reason}`}</span>
        </div>
      </div>
      <div class="actions">
        <button class="qv-btn ghost" title="Show in the file manager" onClick={() => reveal(p.path)}>
          <IconFolder />
        </button>
        <button class="qv-btn ghost danger-text" disabled={busy} onClick={onDelete} data-testid="delete-project">
          Delete
        </button>
      </div>
    </li>
  );
}

interface RowProps {
  project: RecentProjectSummary;
  /** The take to mark, with its badge's text. */
  badge: string | null;
  selected: boolean;
  busy: boolean;
  /** The length of the edit, once known (the recording's length until then). */
  length: number | undefined;
  onToggle(): void;
  onManifest(m: ProjectManifest): void;
  onOpen(): void;
  onCopy(): void;
  onDelete(): void;
}

export function ProjectRow({ project: p, badge, selected, busy, length, onToggle, onManifest, onOpen, onCopy, onDelete }: RowProps) {
  return (
    <li class={`project${badge !== null ? " current" : ""}${selected ? " selected" : ""}`} data-path={p.path} data-testid="project" onDblClick={onOpen}>
      <input type="checkbox" class="pick" aria-label={`Select ${p.displayName} for merging`} checked={selected} onChange={onToggle} />
      <Thumbnail project={p} onManifest={onManifest} />
      <div class="info">
        <div class="name" title={wholeTakeName(p.displayName, p.sourceName)}>
          {p.displayName}
        </div>
        <div class="meta">
          <span>{formatDateTime(p.createdAt)}</span>
          <span class="qv-mono" data-testid="project-length">
            {formatClock(length ?? p.durationSeconds)}
          </span>
          <span>
            {p.originalWidth} × {p.originalHeight}
          </span>
          {badge !== null && <span class="badge">{badge}</span>}
        </div>
      </div>
      <div class="actions">
        <button class="qv-btn primary" disabled={busy} onClick={onOpen} data-testid="open-project">
          Edit
        </button>
        <button class="qv-btn ghost" title="Show in the file manager" onClick={() => reveal(p.path)}>
          <IconFolder />
        </button>
        <button class="qv-btn ghost" disabled={busy} onClick={onCopy} title="Save a copy">
          Copy…
        </button>
        <button class="qv-btn ghost danger-text" disabled={busy} onClick={onDelete} data-testid="delete-project">
          Delete
        </button>
      </div>
    </li>
  );
}
