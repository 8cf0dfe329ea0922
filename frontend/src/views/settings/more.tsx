// The settings beyond the recordings folder: the Quorvan account (sign in through the browser, sign
// out), the licence and end-user agreement shown as plain text, the version and the update check.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { errorText } from "../../lib/bridge";
import { process, updater, type UpdateInfo } from "../../lib/shell";
import type { AccountState } from "../../lib/types";
import { APP_VERSION } from "../../lib/version";

export function AccountSetting() {
  const [account, setAccount] = useState<AccountState | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call("quorvan_account").then(setAccount, (e) => {
      setAccount(null);
      setError(errorText(e));
    });
  }, []);
  const signIn = async () => {
    setBusy(true);
    setError(null);
    try {
      setAccount(await call("quorvan_login"));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const signOut = async () => {
    setBusy(true);
    try {
      await call("quorvan_logout");
      setAccount(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="setting" data-testid="account-setting">
      <div class="setting-label">
        <strong>Quorvan account</strong>
        <span class="qv-muted">Uploads go to this account and get a share link.</span>
      </div>
      <div class="folder-row">
        <span class="account-text">
          {account === undefined ? "…" : account ? (
            <>
              Signed in as <strong>{account.email}</strong>
            </>
          ) : (
            "Not signed in"
          )}
        </span>
        {account ? (
          <button class="qv-btn ghost" disabled={busy} onClick={() => void signOut()}>
            Sign out
          </button>
        ) : (
          <button class="qv-btn" disabled={busy || account === undefined} onClick={() => void signIn()} data-testid="settings-sign-in">
            {busy ? "Waiting for the browser…" : "Sign in…"}
          </button>
        )}
      </div>
      {error && (
        <div class="qv-message error" role="alert">
          <span class="text" title={error}>
            {error}
          </span>
        </div>
      )}
    </div>
  );
}

export function LegalSetting() {
  const [doc, setDoc] = useState<{ title: string; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const show = async (title: string, which: "get_eula_path" | "get_license_path") => {
    setError(null);
    try {
      const path = await call(which);
      const bytes = await call("read_file", { path });
      setDoc({ title, text: new TextDecoder().decode(new Uint8Array(bytes)) });
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div class="setting" data-testid="legal-setting">
      <div class="setting-label">
        <strong>Legal</strong>
      </div>
      <div class="folder-row">
        <button class="qv-btn ghost" onClick={() => void show("End-user licence agreement", "get_eula_path")}>
          End-user licence agreement
        </button>
        <button class="qv-btn ghost" onClick={() => void show("Licence", "get_license_path")}>
          Licence
        </button>
      </div>
      {error && (
        <div class="qv-message error" role="alert">
          <span class="text">{error}</span>
        </div>
      )}
      {doc && (
        <div class="legal-doc">
          <div class="legal-head">
            <strong>{doc.title}</strong>
            <button class="qv-btn ghost" onClick={() => setDoc(null)}>
              Close
            </button>
          </div>
          <pre>{doc.text}</pre>
        </div>
      )}
    </div>
  );
}

export function AboutSetting() {
  const [state, setState] = useState<{ kind: "idle" | "checking" | "none" | "error" | "installing"; text?: string }>({ kind: "idle" });
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const check = async () => {
    setState({ kind: "checking" });
    try {
      const u = await updater.check();
      setUpdate(u);
      setState(u ? { kind: "idle" } : { kind: "none" });
    } catch (e) {
      setState({ kind: "error", text: errorText(e) });
    }
  };
  const install = async () => {
    if (!update) return;
    setState({ kind: "installing" });
    try {
      await updater.downloadAndInstall(update);
      await process.relaunch();
    } catch (e) {
      setState({ kind: "error", text: errorText(e) });
    }
  };
  return (
    <div class="setting" data-testid="about-setting">
      <div class="setting-label">
        <strong>Quorvan {APP_VERSION}</strong>
        <span class="qv-muted">Screen recorder and recording editor.</span>
      </div>
      <div class="folder-row">
        <button class="qv-btn" disabled={state.kind === "checking" || state.kind === "installing"} onClick={() => void check()} data-testid="check-update">
          {state.kind === "checking" ? "Checking…" : "Check for updates"}
        </button>
        {update && (
          <button class="qv-btn primary" disabled={state.kind === "installing"} onClick={() => void install()}>
            {state.kind === "installing" ? "Installing…" : `Install ${update.version} and restart`}
          </button>
        )}
        {state.kind === "none" && <span class="qv-muted" role="status">You have the newest version.</span>}
      </div>
      {state.kind === "error" && (
        <div class="qv-message error" role="alert">
          <span class="text" title={state.text}>{`The update check failed: ${state.text}`}</span>
        </div>
      )}
    </div>
  );
}
