// The editor's header (back to the library, the take's name, whether the edit is saved, the export)
// and the banners under it: a save that failed, with a retry, and the editor's note.
import { IconBack } from "../../lib/icons";
import type { SaveState } from "./autosave";

const SAVE_TEXT: Record<SaveState, string> = { saved: "Saved", pending: "Edited", saving: "Saving…", error: "Not saved" };

interface Props {
  name: string;
  saveState: SaveState;
  saveError: string | null;
  notice: string | null;
  canExport: boolean;
  onBack(): void;
  onExport(): void;
  onRetrySave(): void;
  onDismissNotice(): void;
}

export default function EditorHeader(p: Props) {
  return (
    <>
      <header class="page-header">
        <button class="qv-icon-btn" aria-label="Back to the library" onClick={p.onBack}>
          <IconBack />
        </button>
        <h1 title={p.name}>{p.name}</h1>
        <span class={`save-state ${p.saveState}`} data-testid="save-state" title={p.saveError ?? ""}>
          {SAVE_TEXT[p.saveState]}
        </span>
        <button class="qv-btn primary" disabled={!p.canExport} onClick={p.onExport} data-testid="open-export">
          Export…
        </button>
      </header>
      {p.saveError && (
        <div class="qv-message error editor-banner" role="alert">
          <span class="text">{`The changes could not be saved: ${p.saveError}`}</span>
          <button class="qv-btn ghost" onClick={p.onRetrySave}>
            Try again
          </button>
        </div>
      )}
      {p.notice && (
        <div class="qv-message info editor-banner" role="status" data-testid="editor-notice">
          <span class="text">{p.notice}</span>
          <button class="qv-btn ghost" onClick={p.onDismissNotice}>
            OK
          </button>
        </div>
      )}
    </>
  );
}

/** The page of a take that could not be opened: the reason, and the way back. */
export function EditorError({ error, onBack }: { error: string; onBack(): void }) {
  return (
    <section class="page editor" data-testid="editor">
      <header class="page-header">
        <button class="qv-icon-btn" aria-label="Back to the library" onClick={onBack}>
          <IconBack />
        </button>
        <h1>Editor</h1>
      </header>
      <div class="page-body">
        <div class="qv-message error" role="alert" data-testid="editor-error">
          <span class="text">{`This take could not be opened: ${error}`}</span>
        </div>
      </div>
    </section>
  );
}
