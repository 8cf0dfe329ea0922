// What reaches the editor from outside its controls: the keyboard, the window menu's "save" and
// "export" items, and the editor look of the window while the editor is open.
import { useEffect } from "preact/hooks";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { getCurrentWindow } from "../../lib/shell";
import { log } from "../../lib/log";

export interface KeyActions {
  togglePlay(): void;
  step(frames: number): void;
  split(): void;
  removeSelection(): void;
  save(): void;
}

/**
 * Space plays, the arrows step a frame (ten with Shift), S splits, Delete removes the selection and
 * Ctrl+S saves; not while a text field or choice has the keys, nor while the export dialog is open.
 */
export function useEditorKeys(actions: KeyActions, exporting: boolean): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement;
      if (t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA")) return;
      if (exporting) return;
      if (e.key === " ") {
        e.preventDefault();
        actions.togglePlay();
      } else if (e.key === "ArrowRight") actions.step(e.shiftKey ? 10 : 1);
      else if (e.key === "ArrowLeft") actions.step(e.shiftKey ? -10 : -1);
      else if (e.key === "s" && !e.ctrlKey && !e.metaKey) actions.split();
      else if (e.key === "Delete" || e.key === "Backspace") actions.removeSelection();
      else if (e.key === "s" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        actions.save();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
}

/** The menu's "save" and "export" while the editor is open. */
export function useMenuEvents(saveNow: () => Promise<void>, openExport: () => void): void {
  useEffect(() => {
    const offs: Promise<Unlisten>[] = [
      on("menu-save-project", () => void saveNow().catch(() => {})),
      on("menu-export-video", () => openExport()),
    ];
    return () => offs.forEach((p) => void p.then((off) => off()).catch(() => {}));
  }, [saveNow]);
}

/**
 * The editor look (our title bar with the menu and window buttons) while the editor is open; when
 * the window leaves the editor its decorations go off, which takes the title bar away again.
 */
export function useEditorChrome(): void {
  useEffect(() => {
    const applied = call("apply_editor_window_chrome").catch((e) => log.warn("[Editor] window chrome:", e));
    return () =>
      void applied.then(() => getCurrentWindow().setDecorations(false)).catch((e) => log.warn("[Editor] window chrome:", e));
  }, []);
}
