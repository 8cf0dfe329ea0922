// The upload dialog: sign in through the browser (or see who is signed in), a title and the caption
// languages, the upload's progress from "quorvan-upload-progress", and the share link, which is copied
// to the clipboard as text. Signing in and the upload itself are `useUpload`'s.
import { useState } from "preact/hooks";
import "./upload-dialog.css";
import { FailureWithRetry } from "../../lib/failure";
import { opener } from "../../lib/shell";
import type { AccountState } from "../../lib/types";
import { copyText, useUpload } from "./upload-run";

export const CAPTION_LANGUAGES: [string, string][] = [
  ["en", "English"],
  ["de", "German"],
  ["fr", "French"],
  ["es", "Spanish"],
  ["it", "Italian"],
  ["pt", "Portuguese"],
  ["nl", "Dutch"],
  ["ja", "Japanese"],
];

export const UPLOAD_PHASE_TEXT: Record<string, string> = { uploading: "Uploading", processing: "Processing on the server" };

/** Only links of the web are shown as links (anything else the service answers stays plain text). */
export function isWebLink(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:";
  } catch {
    return false;
  }
}

function AccountRow({ account, busy, signingIn, onSignIn, onSignOut }: { account: AccountState | null | undefined; busy: boolean; signingIn: boolean; onSignIn(): void; onSignOut(): void }) {
  return (
    <div class="account-row" data-testid="upload-account">
      {account === undefined && <span class="qv-muted">Checking the account…</span>}
      {account === null && (
        <>
          <span class="qv-muted">Sign in to get a share link for this video.</span>
          <button class="qv-btn primary" disabled={busy} onClick={onSignIn} data-testid="sign-in">
            {signingIn ? "Waiting for the browser…" : "Sign in with the browser"}
          </button>
        </>
      )}
      {account && (
        <>
          <span>
            Signed in as <strong>{account.email}</strong>
          </span>
          <button class="qv-btn ghost" disabled={busy} onClick={onSignOut}>
            Sign out
          </button>
        </>
      )}
    </div>
  );
}

interface FormProps {
  title: string;
  languages: string[];
  filePath: string;
  canUpload: boolean;
  onTitle(t: string): void;
  onToggleLanguage(code: string): void;
  onCancel(): void;
  onUpload(): void;
}

function UploadForm(p: FormProps) {
  return (
    <>
      <label class="field">
        <span>Title</span>
        <input class="qv-input" value={p.title} maxLength={200} onInput={(e) => p.onTitle((e.currentTarget as HTMLInputElement).value)} data-testid="upload-title" />
      </label>
      <fieldset class="languages">
        <legend>Captions</legend>
        {CAPTION_LANGUAGES.map(([code, name]) => (
          <label key={code} class="lang">
            <input type="checkbox" checked={p.languages.includes(code)} onChange={() => p.onToggleLanguage(code)} />
            <span>{name}</span>
          </label>
        ))}
      </fieldset>
      <code class="path" title={p.filePath}>
        {p.filePath}
      </code>
      <footer>
        <button class="qv-btn ghost" onClick={p.onCancel} data-testid="upload-cancel">
          Cancel
        </button>
        <button class="qv-btn primary" disabled={!p.canUpload} onClick={p.onUpload} data-testid="upload-start">
          Upload
        </button>
      </footer>
    </>
  );
}

function UploadProgress({ phase, progress }: { phase: string; progress: number }) {
  const processing = phase === "processing";
  return (
    <div aria-live="polite">
      <div class="progress-label">
        <span data-testid="upload-phase">{UPLOAD_PHASE_TEXT[phase] ?? phase}</span>
        <span class="qv-mono">{processing ? "" : `${Math.round(progress * 100)}%`}</span>
      </div>
      <div class={`progress${processing ? " indeterminate" : ""}`} role="progressbar" aria-valuenow={Math.round(progress * 100)}>
        <div class="bar" style={{ width: processing ? "100%" : `${progress * 100}%` }} />
      </div>
    </div>
  );
}

function UploadDone({ shareUrl, status, copied, onDone }: { shareUrl: string; status: string; copied: boolean; onDone(): void }) {
  // Whether the link is on the clipboard: put there when the upload ended, and again with Copy.
  const [onClipboard, setOnClipboard] = useState(copied);
  const [copyFailed, setCopyFailed] = useState(false);
  // Whether the last press of Copy put it there: the button answers the press.
  const [copiedByPress, setCopiedByPress] = useState(false);
  const copy = async () => {
    const ok = await copyText(shareUrl);
    setOnClipboard(ok);
    setCopyFailed(!ok);
    setCopiedByPress(ok);
  };
  return (
    <div class="upload-done" data-testid="upload-done">
      <strong>{status === "ready" ? "The video is ready to share" : "The video is still being processed; the link works once it is done"}</strong>
      <div class="share-row">
        <code class="path" data-testid="share-url">
          {shareUrl}
        </code>
        <button class="qv-btn" onClick={() => void copy()} data-testid="copy-share-url">
          {copiedByPress ? "Copied" : "Copy"}
        </button>
      </div>
      <span class="qv-muted" data-testid="share-url-copied" role="status">
        {onClipboard ? "The link is on the clipboard." : copyFailed ? "The link could not be put on the clipboard." : "Copy puts the link on the clipboard."}
      </span>
      <footer>
        {isWebLink(shareUrl) && (
          <button class="qv-btn ghost" onClick={() => void opener.openUrl(shareUrl).catch(() => {})}>
            Open in the browser
          </button>
        )}
        <button class="qv-btn primary" onClick={onDone}>
          Done
        </button>
      </footer>
    </div>
  );
}

export default function UploadDialog({ filePath, defaultTitle, onClose }: { filePath: string; defaultTitle: string; onClose(): void }) {
  const [title, setTitle] = useState(defaultTitle);
  const [languages, setLanguages] = useState<string[]>(["en"]);
  const { account, stage, signInError, signIn, signOut, upload, retry } = useUpload(filePath);

  const toggleLanguage = (code: string) => setLanguages((l) => (l.includes(code) ? l.filter((x) => x !== code) : [...l, code]));
  const busy = stage.name === "running" || stage.name === "signing-in";

  return (
    <div class="qv-modal-scrim upload-scrim" role="presentation">
      <div class="qv-modal upload-dialog" role="dialog" aria-modal="true" aria-labelledby="upload-title" data-testid="upload-dialog" data-stage={stage.name}>
        <header>
          <h2 id="upload-title">Upload to Quorvan</h2>
          <button class="qv-icon-btn" aria-label="Close" disabled={stage.name === "running"} onClick={onClose}>
            ×
          </button>
        </header>
        <div class="upload-body">
          <AccountRow account={account} busy={busy} signingIn={stage.name === "signing-in"} onSignIn={() => void signIn()} onSignOut={() => void signOut()} />
          {signInError && (
            <div class="qv-message error" role="alert">
              <span class="text">{signInError}</span>
            </div>
          )}
          {(stage.name === "form" || stage.name === "signing-in") && (
            <UploadForm
              title={title}
              languages={languages}
              filePath={filePath}
              canUpload={!!account && !busy}
              onTitle={setTitle}
              onToggleLanguage={toggleLanguage}
              onCancel={onClose}
              onUpload={() => void upload(title.trim() || defaultTitle, languages)}
            />
          )}
          {stage.name === "running" && <UploadProgress phase={stage.phase} progress={stage.progress} />}
          {stage.name === "done" && <UploadDone shareUrl={stage.shareUrl} status={stage.status} copied={stage.copied} onDone={onClose} />}
          {stage.name === "failed" && <FailureWithRetry error={stage.error} testid="upload-error" onClose={onClose} onRetry={retry} />}
        </div>
      </div>
    </div>
  );
}
