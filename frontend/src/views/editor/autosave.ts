// Saving the edit: each change of the store is written one second after the last one, at once when
// asked (before an export, on "menu-save-project"), and what is pending when the editor is left or
// goes away is written then; a take opened and left unchanged is not written. One write runs at a time; a failed one leaves the edit to save.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { errorText } from "../../lib/bridge";
import { toWire } from "./model";
import type { EditorStore } from "./editor-store";

export const SAVE_DELAY_MS = 1000;

export type SaveState = "saved" | "pending" | "saving" | "error";

export function useAutosave(projectPath: string, store: EditorStore) {
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [saveError, setSaveError] = useState<string | null>(null);
  const timer = useRef<number | null>(null);
  const saving = useRef<Promise<void> | null>(null);
  const dirty = useRef(false);
  // What the page shows, for those who ask between renders.
  const stateRef = useRef<SaveState>("saved");
  stateRef.current = saveState;

  const writeNow = useCallback(async (): Promise<void> => {
    const { doc: d, playhead } = store.state;
    if (!d) return;
    dirty.current = false;
    setSaveState("saving");
    const editingState = toWire({ ...d, playheadPosition: playhead });
    try {
      await call("update_project_editing_state", { projectPath, editingState });
      if (!dirty.current) setSaveState("saved");
      setSaveError(null);
    } catch (e) {
      dirty.current = true;
      setSaveState("error");
      setSaveError(errorText(e));
      throw e;
    }
  }, [projectPath]);

  const saveNow = useCallback(async (): Promise<void> => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
    if (saving.current) await saving.current.catch(() => {});
    const p = writeNow();
    saving.current = p;
    try {
      await p;
    } finally {
      if (saving.current === p) saving.current = null;
    }
  }, [writeNow]);

  /** Saves now when something is waiting to be saved (or being saved); else writes nothing. */
  const saveIfChanged = useCallback(async (): Promise<void> => {
    if (saving.current) await saving.current.catch(() => {});
    if (dirty.current || timer.current !== null) await saveNow();
  }, [saveNow]);

  const schedule = useCallback(() => {
    dirty.current = true;
    setSaveState("pending");
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      void saveNow().catch(() => {});
    }, SAVE_DELAY_MS);
  }, [saveNow]);

  useEffect(() => store.onChange(() => schedule()), [store, schedule]);

  // Leaving the editor saves what is pending.
  useEffect(
    () => () => {
      if (dirty.current) void writeNow().catch(() => {});
    },
    [writeNow],
  );

  return { saveState, saveError, saveNow, saveIfChanged, currentSaveState: () => stateRef.current };
}

/** Where the playhead comes to rest (not playing, 400 ms without moving) is kept in the document. */
export function useRestingPlayhead(store: EditorStore): void {
  useEffect(() => {
    let timer: number | null = null;
    let last = { playhead: store.state.playhead, playing: store.state.playing };
    const off = store.subscribe((s) => {
      if (s.playhead === last.playhead && s.playing === last.playing) return;
      last = { playhead: s.playhead, playing: s.playing };
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (!s.doc || s.playing || Math.abs(s.doc.playheadPosition - s.playhead) < 1e-3) return;
      timer = window.setTimeout(() => store.restPlayhead(), 400);
    });
    return () => {
      off();
      if (timer !== null) clearTimeout(timer);
    };
  }, [store]);
}
