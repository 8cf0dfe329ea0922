// The upload dialog: sign in through the browser (or see who is signed in), a title and the caption
// languages, the upload's progress from "quorvan-upload-progress", and the share link, which is copied
// to the clipboard as text.
import { useEffect, useRef, useState } from "preact/hooks";
import "./upload-dialog.css";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { errorText } from "../../lib/bridge";
import { opener } from "../../lib/shell";
import type { AccountState } from "../../lib/types";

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

/** Copies a text; the page's clipboard first, a hidden text field as the fallback. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    /* fall through */
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

/** Only links of the web are shown as links (anything else the service answers stays plain text). */
export function isWebLink(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:";
  } catch {
    return false;
  }
}

type Stage =
  | { name: "form" }
  | { name: "signing-in" }
  | { name: "running"; phase: string; progress: number }
  | { name: "done"; shareUrl: string; status: string; copied: boolean }
  | { name: "failed"; error: string };

export default function UploadDialog({ filePath, defaultTitle, onClose }: { filePath: string; defaultTitle: string; onClose(): void }) {
  const [account, setAccount] = useState<AccountState | null | undefined>(undefined);
  const [title, setTitle] = useState(defaultTitle);
  const [languages, setLanguages] = useState<string[]>(["en"]);
  const [stage, setStage] = useState<Stage>({ name: "form" });
  const [signInError, setSignInError] = useState<string | null>(null);
  const live = useRef(true);

  const signingIn = useRef(false);

  useEffect(() => {
    live.current = true;
    call("quorvan_account").then(
      (a) => live.current && setAccount(a),
      () => live.current && setAccount(null),
    );
    return () => {
      live.current = false;
      // A dialog that goes away takes its wait for the browser with it (and the port it listens on).
      if (signingIn.current) void call("quorvan_login_cancel").catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (stage.name !== "running") return;
    const off: Promise<Unlisten> = on("quorvan-upload-progress", (e) => {
      if (!live.current) return;
      setStage((s) => (s.name === "running" ? { name: "running", phase: e.phase, progress: Math.min(1, Math.max(0, e.progress)) } : s));
    });
    return () => void off.then((f) => f()).catch(() => {});
  }, [stage.name]);

  const signIn = async () => {
    setSignInError(null);
    setStage({ name: "signing-in" });
    signingIn.current = true;
    try {
      const a = await call("quorvan_login");
      if (live.current) setAccount(a);
    } catch (e) {
      const text = errorText(e);
      // A cancel was asked for here: nothing to tell.
      if (live.current && text !== "Sign-in cancelled") setSignInError(text);
    } finally {
      signingIn.current = false;
      if (live.current) setStage({ name: "form" });
    }
  };

  const signOut = async () => {
    try {
      await call("quorvan_logout");
      setAccount(null);
    } catch (e) {
      setSignInError(errorText(e));
    }
  };

  const upload = async () => {
    setStage({ name: "running", phase: "uploading", progress: 0 });
    try {
      const r = await call("quorvan_upload", { title: title.trim() || defaultTitle, filePath, captionLanguages: languages });
      const copied = await copyText(r.shareUrl);
      if (live.current) setStage({ name: "done", shareUrl: r.shareUrl, status: r.status, copied });
    } catch (e) {
      if (live.current) setStage({ name: "failed", error: errorText(e) });
    }
  };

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
          <div class="account-row" data-testid="upload-account">
            {account === undefined && <span class="qv-muted">Checking the account…</span>}
            {account === null && (
              <>
                <span class="qv-muted">Sign in to get a share link for this video.</span>
                <button class="qv-btn primary" disabled={busy} onClick={() => void signIn()} data-testid="sign-in">
                  {stage.name === "signing-in" ? "Waiting for the browser…" : "Sign in with the browser"}
                </button>
              </>
            )}
            {account && (
              <>
                <span>
                  Signed in as <strong>{account.email}</strong>
                </span>
                <button class="qv-btn ghost" disabled={busy} onClick={() => void signOut()}>
                  Sign out
                </button>
              </>
            )}
          </div>
          {signInError && (
            <div class="qv-message error" role="alert">
              <span class="text">{signInError}</span>
            </div>
          )}
          {(stage.name === "form" || stage.name === "signing-in") && (
            <>
              <label class="field">
                <span>Title</span>
                <input class="qv-input" value={title} maxLength={200} onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)} data-testid="upload-title" />
              </label>
              <fieldset class="languages">
                <legend>Captions</legend>
                {CAPTION_LANGUAGES.map(([code, name]) => (
                  <label key={code} class="lang">
                    <input type="checkbox" checked={languages.includes(code)} onChange={() => toggleLanguage(code)} />
                    <span>{name}</span>
                  </label>
                ))}
              </fieldset>
              <code class="path" title={filePath}>
                {filePath}
              </code>
              <footer>
                <button class="qv-btn ghost" onClick={onClose} data-testid="upload-cancel">
                  Cancel
                </button>
                <button class="qv-btn primary" disabled={!account || busy} onClick={() => void upload()} data-testid="upload-start">
                  Upload
                </button>
              </footer>
            </>
          )}
          {stage.name === "running" && (
            <div aria-live="polite">
              <div class="progress-label">
                <span data-testid="upload-phase">{UPLOAD_PHASE_TEXT[stage.phase] ?? stage.phase}</span>
                <span class="qv-mono">{stage.phase === "processing" ? "" : `${Math.round(stage.progress * 100)}%`}</span>
              </div>
              <div class={`progress${stage.phase === "processing" ? " indeterminate" : ""}`} role="progressbar" aria-valuenow={Math.round(stage.progress * 100)}>
                <div class="bar" style={{ width: stage.phase === "processing" ? "100%" : `${stage.progress * 100}%` }} />
              </div>
            </div>
          )}
          {stage.name === "done" && (
            <div class="upload-done" data-testid="upload-done">
              <strong>{stage.status === "ready" ? "The video is ready to share" : "The video is still being processed; the link works once it is done"}</strong>
              <code class="path" data-testid="share-url">
                {stage.shareUrl}
              </code>
              <span class="qv-muted">{stage.copied ? "The link is on the clipboard." : "Copy the link from above."}</span>
              <footer>
                {isWebLink(stage.shareUrl) && (
                  <button class="qv-btn ghost" onClick={() => void opener.openUrl(stage.shareUrl).catch(() => {})}>
                    Open in the browser
                  </button>
                )}
                <button class="qv-btn primary" onClick={onClose}>
                  Done
                </button>
              </footer>
            </div>
          )}
          {stage.name === "failed" && (
            <>
              <div class="qv-message error" role="alert" data-testid="upload-error">
                <span class="text">{stage.error}</span>
              </div>
              <footer>
                <button class="qv-btn ghost" onClick={onClose}>
                  Close
                </button>
                <button class="qv-btn primary" onClick={() => setStage({ name: "form" })}>
                  Try again
                </button>
              </footer>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
