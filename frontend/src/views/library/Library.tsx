// The library: the finished takes, newest first, each with a frame of its screen preview, its name,
// date, length and size; open in the editor, show the folder, save a copy, delete (after asking), and
// merge takes of the same format with the merge's progress. Interrupted takes are offered for recovery.
// A take that was just recorded is marked and scrolled to. What it holds and does is `useLibrary`'s.
import { useState } from "preact/hooks";
import "./library.css";
import { formatDateTime } from "../../lib/format";
import { IconBack } from "../../lib/icons";
import type { RecentProjectSummary, RecoverableProject } from "../../lib/types";
import { MERGE_PHASE_TEXT } from "./merge";
import { useLibrary, type Message, type MergeProgress } from "./library-state";
import { DamagedRow, ProjectRow } from "./ProjectRow";

function MergeBar({ merge }: { merge: MergeProgress }) {
  return (
    <div class="merge-progress" role="status" data-testid="merge-progress">
      <span>{`${MERGE_PHASE_TEXT[merge.phase] ?? merge.phase}…`}</span>
      <div class="progress">
        <div class="bar" style={{ width: `${merge.total > 0 ? (merge.index / merge.total) * 100 : 0}%` }} />
      </div>
    </div>
  );
}

function LibraryMessage({ message, onDismiss }: { message: Message; onDismiss(): void }) {
  return (
    <div class={`qv-message ${message.kind}`} role={message.kind === "error" ? "alert" : "status"} data-testid="library-message">
      <span class="text" title={message.text}>
        {message.text}
      </span>
      <button class="qv-btn ghost" onClick={onDismiss}>
        OK
      </button>
    </div>
  );
}

function Recoverable({ takes, busy, onRecover }: { takes: RecoverableProject[]; busy: boolean; onRecover(r: RecoverableProject): void }) {
  return (
    <div class="recoverable" data-testid="recoverable">
      <strong>Interrupted recordings</strong>
      <span class="qv-muted">These takes stopped before they were finished. Their recorded parts can be saved as a project.</span>
      {takes.map((r) => (
        <div key={r.path} class="recoverable-row">
          <span class="name" title={r.path}>
            {r.path.split("/").pop()}
          </span>
          <span class="qv-muted">{`${formatDateTime(r.createdAt)} · ${r.screenSegmentCount} parts${r.hasWebcam ? " · camera" : ""}${r.hasMic ? " · sound" : ""}`}</span>
          <button class="qv-btn" disabled={busy} onClick={() => onRecover(r)}>
            Recover
          </button>
        </div>
      ))}
    </div>
  );
}

function ConfirmDelete({ project, onKeep, onDelete }: { project: RecentProjectSummary; onKeep(): void; onDelete(): void }) {
  return (
    <div class="qv-modal-scrim" role="presentation">
      <div class="qv-modal confirm" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm-delete">
        <header>
          <h2 id="confirm-title">Delete this take?</h2>
        </header>
        <div class="export-body">
          <span>
            <strong>{project.displayName}</strong> and all of its media will be removed from the disk. This cannot be undone.
          </span>
          <footer>
            <button class="qv-btn ghost" onClick={onKeep} data-testid="confirm-cancel">
              Keep it
            </button>
            <button class="qv-btn danger" onClick={onDelete} data-testid="confirm-delete-yes">
              Delete
            </button>
          </footer>
        </div>
      </div>
    </div>
  );
}

export default function Library({
  openProject,
  recovered,
  warnings,
  onBack,
  onOpen,
}: {
  openProject?: string;
  recovered?: boolean;
  warnings?: string[];
  onBack(): void;
  onOpen(path: string): void;
}) {
  const lib = useLibrary(openProject, recovered ? warnings : undefined);
  // The take whose deletion is being asked about.
  const [confirm, setConfirm] = useState<RecentProjectSummary | null>(null);
  const { projects, chosen, blocker, merge, busy, current } = lib;
  const badge = (p: RecentProjectSummary) => (p.path !== current ? null : openProject !== p.path ? "New" : recovered ? "Recovered" : "Just recorded");

  return (
    <section class="page library" data-testid="library">
      <header class="page-header">
        <button class="qv-icon-btn" aria-label="Back to the recording bar" onClick={onBack}>
          <IconBack />
        </button>
        <h1>Library</h1>
        {projects && <span class="qv-muted">{projects.length === 1 ? "1 recording" : `${projects.length} recordings`}</span>}
        {chosen.length >= 2 && (
          <button class="qv-btn primary" disabled={!!blocker || merge !== null} title={blocker ?? ""} onClick={() => void lib.doMerge()} data-testid="merge">
            {`Merge ${chosen.length} takes`}
          </button>
        )}
      </header>
      <div class="page-body">
        {merge && <MergeBar merge={merge} />}
        {lib.message && <LibraryMessage message={lib.message} onDismiss={lib.dismissMessage} />}
        {blocker && <div class="qv-message warning">{blocker}</div>}
        {lib.recoverable.length > 0 && <Recoverable takes={lib.recoverable} busy={busy !== null} onRecover={(r) => void lib.doRecover(r)} />}
        {lib.error && <div class="qv-message error">{`The library could not be read: ${lib.error}`}</div>}
        {!lib.error && projects && projects.length === 0 && (
          <div class="page-empty">
            <strong>No recordings yet</strong>
            <span>Your takes appear here once you have recorded something.</span>
          </div>
        )}
        {projects && projects.length > 0 && (
          <ul class="project-list">
            {projects.map((p) =>
              p.damaged ? (
                <DamagedRow key={p.path} project={p} reason={p.damaged} busy={busy === p.path} onDelete={() => setConfirm(p)} />
              ) : (
                <ProjectRow
                  key={p.path}
                  project={p}
                  badge={badge(p)}
                  selected={lib.selected.includes(p.path)}
                  busy={busy === p.path}
                  length={lib.lengths[p.path]}
                  onToggle={() => lib.toggle(p.path)}
                  onManifest={(m) => lib.gotManifest(p, m)}
                  onOpen={() => onOpen(p.path)}
                  onCopy={() => void lib.doCopy(p)}
                  onDelete={() => setConfirm(p)}
                />
              ),
            )}
          </ul>
        )}
      </div>
      {confirm && (
        <ConfirmDelete
          project={confirm}
          onKeep={() => setConfirm(null)}
          onDelete={() => {
            setConfirm(null);
            void lib.doDelete(confirm);
          }}
        />
      )}
    </section>
  );
}
