// What the library shows and does: the takes and the interrupted ones, which are selected for a merge,
// the take to mark, the merge's progress, the message of the last action and the row that is busy;
// with the actions (merge, delete, copy, recover), each of which reads the library again when done.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { errorText } from "../../lib/bridge";
import { dialog } from "../../lib/shell";
import type { ProjectManifest, RecentProjectSummary, RecoverableProject } from "../../lib/types";
import { editLength } from "../editor/model";
import { mergeBlocker, mergeOrder } from "./merge";

export type Message = { kind: "info" | "warning" | "error"; text: string };

// A warning of the core as a sentence of a message.
const sentence = (w: string) => (/[.!?]$/.test(w) ? w : `${w}.`);

/** What the library says after a recovery: that it happened, and what it could not use (each segment
 * left out by its path in the take). */
export function recoveredMessage(warnings: string[]): Message {
  const text = "The interrupted take was recovered.";
  if (!warnings.length) return { kind: "info", text };
  return { kind: "warning", text: `${text} ${warnings.map(sentence).join(" ")}` };
}

export type MergeProgress = { phase: string; index: number; total: number };

export function useLibrary(openProject: string | undefined, recoveryWarnings?: string[]) {
  const [projects, setProjects] = useState<RecentProjectSummary[] | null>(null);
  const [recoverable, setRecoverable] = useState<RecoverableProject[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [message, setMessage] = useState<Message | null>(
    // A recovery from the recording bar is told here only for what it could not use.
    recoveryWarnings?.length ? recoveredMessage(recoveryWarnings) : null,
  );
  const [merge, setMerge] = useState<MergeProgress | null>(null);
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

  /** Runs an action on one row: the row is busy meanwhile, and its failure is told after `failed`. */
  const onRow = async (path: string, failed: string, action: () => Promise<void>) => {
    setBusy(path);
    try {
      await action();
      await refresh();
    } catch (e) {
      setMessage({ kind: "error", text: `${failed}${errorText(e)}` });
    } finally {
      setBusy(null);
    }
  };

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

  const doDelete = async (p: RecentProjectSummary) =>
    onRow(p.path, "It could not be deleted: ", async () => {
      await call("delete_project", { projectPath: p.path });
      setMessage({ kind: "info", text: `“${p.displayName}” was deleted.` });
    });

  const doCopy = async (p: RecentProjectSummary) => {
    const parent = p.path.replace(/\/[^/]*\/?$/, "");
    const dest = await dialog.save({ title: "Save a copy of the take", defaultPath: `${parent}/${p.displayName} copy` }).catch((e) => {
      setMessage({ kind: "error", text: errorText(e) });
      return null;
    });
    if (!dest) return;
    await onRow(p.path, "The copy failed: ", async () => {
      const path = await call("copy_project", { sourcePath: p.path, destPath: dest });
      setMessage({ kind: "info", text: `A copy was saved in ${path}.` });
    });
  };

  const doRecover = async (r: RecoverableProject) =>
    onRow(r.path, "The take could not be recovered: ", async () => {
      const { warnings } = await call("recover_project", { projectPath: r.path });
      setCurrent(r.path);
      setMessage(recoveredMessage(warnings));
    });

  const gotManifest = (p: RecentProjectSummary, m: ProjectManifest) =>
    setLengths((l) => ({ ...l, [p.path]: editLength(m.editing, m.recording.durationSeconds || p.durationSeconds) }));

  return {
    projects,
    recoverable,
    error,
    selected,
    chosen,
    blocker,
    message,
    merge,
    busy,
    current,
    lengths,
    toggle,
    dismissMessage: () => setMessage(null),
    doMerge,
    doDelete,
    doCopy,
    doRecover,
    gotManifest,
  };
}
