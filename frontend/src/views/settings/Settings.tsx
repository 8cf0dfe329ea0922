// Settings: the recordings folder (chosen through the folder chooser; the core's refusal is shown as it
// comes), the Quorvan account, the legal documents, the version and the update check.
import { useEffect, useState } from "preact/hooks";
import "./settings.css";
import { call } from "../../lib/commands";
import { IconBack, IconFolder } from "../../lib/icons";
import { dialog, opener } from "../../lib/shell";
import { AccountSetting, AboutSetting, LegalSetting } from "./more";

export default function Settings({ onBack }: { onBack(): void }) {
  const [dir, setDir] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [choosing, setChoosing] = useState(false);

  useEffect(() => {
    call("get_settings").then(
      (s) => setDir(s.recordingsDir),
      (e) => setError(String(e)),
    );
  }, []);

  async function choose() {
    setChoosing(true);
    setError(null);
    setSaved(false);
    try {
      const picked = await dialog.open({ title: "Choose the recordings folder", directory: true, defaultPath: dir ?? undefined });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const s = await call("set_recordings_dir", { path });
      setDir(s.recordingsDir);
      setSaved(true);
    } catch (e) {
      setError(String(e));
    } finally {
      setChoosing(false);
    }
  }

  return (
    <section class="page settings" data-testid="settings">
      <header class="page-header">
        <button class="qv-icon-btn" aria-label="Back to the recording bar" onClick={onBack}>
          <IconBack />
        </button>
        <h1>Settings</h1>
      </header>
      <div class="page-body">
        <div class="setting">
          <div class="setting-label">
            <strong>Recordings folder</strong>
            <span class="qv-muted">New recordings are saved here, one folder per take.</span>
          </div>
          <div class="folder-row">
            <code class="folder" data-testid="recordings-dir" title={dir ?? ""}>
              {dir ?? "…"}
            </code>
            <button class="qv-btn" disabled={choosing} onClick={() => void choose()} data-testid="choose-folder">
              <IconFolder />
              <span>Change…</span>
            </button>
            <button class="qv-btn ghost" disabled={!dir} onClick={() => dir && void opener.revealItemInDir(dir)}>
              Show
            </button>
          </div>
          {error && (
            <div class="qv-message error" role="alert" data-testid="settings-error">
              <span class="text" title={error}>
                {error}
              </span>
            </div>
          )}
          {saved && !error && (
            <div class="qv-message info" role="status">
              <span class="text">The folder is saved; the next recording goes there.</span>
            </div>
          )}
        </div>
        <AccountSetting />
        <LegalSetting />
        <AboutSetting />
      </div>
    </section>
  );
}
