// The library: the finished takes, newest first, each with a frame of its screen preview, its name,
// date, length and size; open in the editor, show the folder, save a copy, delete (after asking), and
// merge takes of the same format with the merge's progress. Interrupted takes are offered for recovery.
// A take that was just recorded is marked and scrolled to.
import { useEffect, useRef, useState } from "preact/hooks";
import "./library.css";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { errorText } from "../../lib/bridge";
import { formatClock, formatDateTime } from "../../lib/format";
import { IconBack, IconDisplay, IconArea, IconWindow, IconFolder } from "../../lib/icons";
import { convertFileSrc, dialog, opener } from "../../lib/shell";
import type { ProjectManifest, RecentProjectSummary, RecoverableProject } from "../../lib/types";
import { editLength } from "../editor/model";
import { mergeBlocker, mergeOrder, MERGE_PHASE_TEXT } from "./merge";

function SourceIcon({ type }: { type: string }) {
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

type Confirm = { project: RecentProjectSummary } | null;

export default function Library({
  openProject,
  recovered,
  onBack,
  onOpen,
}: {
  openProject?: string;
  recovered?: boolean;
  onBack(): void;
  onOpen(path: string): void;
}) {
  const [projects, setProjects] = useState<RecentProjectSummary[] | null>(null);
  const [recoverable, setRecoverable] = useState<RecoverableProject[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [message, setMessage] = useState<{ kind: "info" | "error"; text: string } | null>(null);
  const [merge, setMerge] = useState<{ phase: string; index: number; total: number } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [current, setCurrent] = useState<string | undefined>(openProject);
  // The length of each take's edit (what an export gives), by path, once its manifest is read.
  const [lengths, setLengths] = useState<Record<string, number>>({});

  const refresh = async () => {
    try {
      const [p, r] = await Promise.all([call("list_recent_projects"), call("list_recoverable_projects").catch(() => [] as RecoverableProject[])]);
      setProjects(p);
      setRecoverable(r);
      setSelected((s) => s.filter((x) => p.some((q) => q.path === x)));
    } catch (e) {
      setError(errorText(e));
    }
  };

  useEffect(() => {
    void refresh();
  }, []);

  useEffect(() => {
    if (!current || !projects) return;
    document.querySelector(".project.current")?.scrollIntoView({ block: "nearest" });
  }, [current, projects]);

  useEffect(() => {
    if (!merge) return;
    const off: Promise<Unlisten> = on("merge:phase", (e) => setMerge({ phase: e.phase, index: e.index, total: e.total }));
    return () => void off.then((f) => f()).catch(() => {});
  }, [merge !== null]);

  const toggle = (path: string) => setSelected((s) => (s.includes(path) ? s.filter((x) => x !== path) : [...s, path]));
  const chosen = (projects ?? []).filter((p) => selected.includes(p.path));
  const blocker = chosen.length >= 2 ? mergeBlocker(chosen) : null;

  const doMerge = async () => {
    setMessage(null);
    setMerge({ phase: "screen", index: 0, total: chosen.length });
    try {
      const path = await call("merge_projects", { projectPaths: mergeOrder(chosen).map((p) => p.path) });
      setSelected([]);
      setCurrent(path);
      setMessage({ kind: "info", text: `${chosen.length} takes were merged into a new project.` });
      await refresh();
    } catch (e) {
      setMessage({ kind: "error", text: `The takes could not be merged: ${errorText(e)}` });
    } finally {
      setMerge(null);
    }
  };

  const doDelete = async (p: RecentProjectSummary) => {
    setConfirm(null);
    setBusy(p.path);
    try {
      await call("delete_project", { projectPath: p.path });
      setMessage({ kind: "info", text: `“${p.displayName}” was deleted.` });
      await refresh();
    } catch (e) {
      setMessage({ kind: "error", text: `It could not be deleted: ${errorText(e)}` });
    } finally {
      setBusy(null);
    }
  };

  const doCopy = async (p: RecentProjectSummary) => {
    const parent = p.path.replace(/\/[^/]*\/?$/, "");
    const dest = await dialog.save({ title: "Save a copy of the take", defaultPath: `${parent}/${p.displayName} copy` }).catch((e) => {
      setMessage({ kind: "error", text: errorText(e) });
      return null;
    });
    if (!dest) return;
    setBusy(p.path);
    try {
      const path = await call("copy_project", { sourcePath: p.path, destPath: dest });
      setMessage({ kind: "info", text: `A copy was saved in ${path}.` });
      await refresh();
    } catch (e) {
      setMessage({ kind: "error", text: `The copy failed: ${errorText(e)}` });
    } finally {
      setBusy(null);
    }
  };

  const doRecover = async (r: RecoverableProject) => {
    setBusy(r.path);
    try {
      await call("recover_project", { projectPath: r.path });
      setCurrent(r.path);
      setMessage({ kind: "info", text: "The interrupted take was recovered." });
      await refresh();
    } catch (e) {
      setMessage({ kind: "error", text: `The take could not be recovered: ${errorText(e)}` });
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="page library" data-testid="library">
      <header class="page-header">
        <button class="qv-icon-btn" aria-label="Back to the recording bar" onClick={onBack}>
          <IconBack />
        </button>
        <h1>Library</h1>
        {projects && <span class="qv-muted">{projects.length === 1 ? "1 recording" : `${projects.length} recordings`}</span>}
        {chosen.length >= 2 && (
          <button class="qv-btn primary" disabled={!!blocker || merge !== null} title={blocker ?? ""} onClick={() => void doMerge()} data-testid="merge">
            {`Merge ${chosen.length} takes`}
          </button>
        )}
      </header>
      <div class="page-body">
        {merge && (
          <div class="merge-progress" role="status" data-testid="merge-progress">
            <span>{`${MERGE_PHASE_TEXT[merge.phase] ?? merge.phase}…`}</span>
            <div class="progress">
              <div class="bar" style={{ width: `${merge.total > 0 ? (merge.index / merge.total) * 100 : 0}%` }} />
            </div>
          </div>
        )}
        {message && (
          <div class={`qv-message ${message.kind}`} role={message.kind === "error" ? "alert" : "status"} data-testid="library-message">
            <span class="text" title={message.text}>
              {message.text}
            </span>
            <button class="qv-btn ghost" onClick={() => setMessage(null)}>
              OK
            </button>
          </div>
        )}
        {blocker && <div class="qv-message warning">{blocker}</div>}
        {recoverable.length > 0 && (
          <div class="recoverable" data-testid="recoverable">
            <strong>Interrupted recordings</strong>
            <span class="qv-muted">These takes stopped before they were finished. Their recorded parts can be saved as a project.</span>
            {recoverable.map((r) => (
              <div key={r.path} class="recoverable-row">
                <span class="name" title={r.path}>
                  {r.path.split("/").pop()}
                </span>
                <span class="qv-muted">{`${formatDateTime(r.createdAt)} · ${r.screenSegmentCount} parts${r.hasWebcam ? " · camera" : ""}${r.hasMic ? " · sound" : ""}`}</span>
                <button class="qv-btn" disabled={busy !== null} onClick={() => void doRecover(r)}>
                  Recover
                </button>
              </div>
            ))}
          </div>
        )}
        {error && <div class="qv-message error">{`The library could not be read: ${error}`}</div>}
        {!error && projects && projects.length === 0 && (
          <div class="page-empty">
            <strong>No recordings yet</strong>
            <span>Your takes appear here once you have recorded something.</span>
          </div>
        )}
        {projects && projects.length > 0 && (
          <ul class="project-list">
            {projects.map((p) =>
              p.damaged ? (
                <li key={p.path} class="project damaged" data-path={p.path} data-testid="damaged-project">
                  <div class="thumb">
                    <SourceIcon type={p.sourceType} />
                  </div>
                  <div class="info">
                    <div class="name" title={p.displayName}>
                      {p.displayName}
                    </div>
                    <div class="meta">
                      <span class="damaged-reason" title={p.damaged}>{`This take cannot be opened: ${p.damaged}`}</span>
                    </div>
                  </div>
                  <div class="actions">
                    <button class="qv-btn ghost" title="Show in the file manager" onClick={() => void opener.revealItemInDir(p.path).catch(() => {})}>
                      <IconFolder />
                    </button>
                    <button class="qv-btn ghost danger-text" disabled={busy === p.path} onClick={() => setConfirm({ project: p })} data-testid="delete-project">
                      Delete
                    </button>
                  </div>
                </li>
              ) : (
              <li
                key={p.path}
                class={`project${p.path === current ? " current" : ""}${selected.includes(p.path) ? " selected" : ""}`}
                data-path={p.path}
                data-testid="project"
                onDblClick={() => onOpen(p.path)}
              >
                <input type="checkbox" class="pick" aria-label={`Select ${p.displayName} for merging`} checked={selected.includes(p.path)} onChange={() => toggle(p.path)} />
                <Thumbnail
                  project={p}
                  onManifest={(m) => setLengths((l) => ({ ...l, [p.path]: editLength(m.editing, m.recording.durationSeconds || p.durationSeconds) }))}
                />
                <div class="info">
                  <div class="name" title={p.displayName}>
                    {p.displayName}
                  </div>
                  <div class="meta">
                    <span>{formatDateTime(p.createdAt)}</span>
                    <span class="qv-mono" data-testid="project-length">
                      {formatClock(lengths[p.path] ?? p.durationSeconds)}
                    </span>
                    <span>
                      {p.originalWidth} × {p.originalHeight}
                    </span>
                    {p.path === current && <span class="badge">{openProject !== p.path ? "New" : recovered ? "Recovered" : "Just recorded"}</span>}
                  </div>
                </div>
                <div class="actions">
                  <button class="qv-btn primary" disabled={busy === p.path} onClick={() => onOpen(p.path)} data-testid="open-project">
                    Edit
                  </button>
                  <button class="qv-btn ghost" title="Show in the file manager" onClick={() => void opener.revealItemInDir(p.path).catch(() => {})}>
                    <IconFolder />
                  </button>
                  <button class="qv-btn ghost" disabled={busy === p.path} onClick={() => void doCopy(p)} title="Save a copy">
                    Copy…
                  </button>
                  <button class="qv-btn ghost danger-text" disabled={busy === p.path} onClick={() => setConfirm({ project: p })} data-testid="delete-project">
                    Delete
                  </button>
                </div>
              </li>
              ),
            )}
          </ul>
        )}
      </div>
      {confirm && (
        <div class="qv-modal-scrim" role="presentation">
          <div class="qv-modal confirm" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm-delete">
            <header>
              <h2 id="confirm-title">Delete this take?</h2>
            </header>
            <div class="export-body">
              <span>
                <strong>{confirm.project.displayName}</strong> and all of its media will be removed from the disk. This cannot be undone.
              </span>
              <footer>
                <button class="qv-btn ghost" onClick={() => setConfirm(null)} data-testid="confirm-cancel">
                  Keep it
                </button>
                <button class="qv-btn danger" onClick={() => void doDelete(confirm.project)} data-testid="confirm-delete-yes">
                  Delete
                </button>
              </footer>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
