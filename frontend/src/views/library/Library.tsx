// The library: the finished takes, newest first. A take that was just recorded is marked and
// scrolled to. (Opening a take in the editor, thumbnails, copy, delete and merge come with the editor.)
import { useEffect, useState } from "preact/hooks";
import "./library.css";
import { call } from "../../lib/commands";
import { formatClock, formatDateTime } from "../../lib/format";
import { IconBack, IconDisplay, IconArea, IconWindow, IconFolder } from "../../lib/icons";
import { opener } from "../../lib/shell";
import type { RecentProjectSummary } from "../../lib/types";

function SourceIcon({ type }: { type: string }) {
  if (type === "window") return <IconWindow />;
  if (type === "area") return <IconArea />;
  return <IconDisplay />;
}

export default function Library({ openProject, onBack }: { openProject?: string; onBack(): void }) {
  const [projects, setProjects] = useState<RecentProjectSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    call("list_recent_projects").then(
      (p) => live && setProjects(p),
      (e) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!openProject || !projects) return;
    document.querySelector(".project.current")?.scrollIntoView({ block: "nearest" });
  }, [openProject, projects]);

  return (
    <section class="page library" data-testid="library">
      <header class="page-header">
        <button class="qv-icon-btn" aria-label="Back to the recording bar" onClick={onBack}>
          <IconBack />
        </button>
        <h1>Library</h1>
        {projects && <span class="qv-muted">{projects.length === 1 ? "1 recording" : `${projects.length} recordings`}</span>}
      </header>
      <div class="page-body">
        {error && <div class="qv-message error">{`The library could not be read: ${error}`}</div>}
        {!error && projects && projects.length === 0 && (
          <div class="page-empty">
            <strong>No recordings yet</strong>
            <span>Your takes appear here once you have recorded something.</span>
          </div>
        )}
        {projects && projects.length > 0 && (
          <ul class="project-list">
            {projects.map((p) => (
              <li key={p.path} class={`project${p.path === openProject ? " current" : ""}`} data-path={p.path}>
                <div class="thumb">
                  <SourceIcon type={p.sourceType} />
                </div>
                <div class="info">
                  <div class="name" title={p.displayName}>
                    {p.displayName}
                  </div>
                  <div class="meta">
                    <span>{formatDateTime(p.createdAt)}</span>
                    <span class="qv-mono">{formatClock(p.durationSeconds)}</span>
                    <span>
                      {p.originalWidth} × {p.originalHeight}
                    </span>
                    {p.path === openProject && <span class="badge">Just recorded</span>}
                  </div>
                </div>
                <button class="qv-btn ghost" title="Show in the file manager" onClick={() => void opener.revealItemInDir(p.path)}>
                  <IconFolder />
                  <span>Show folder</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
