// The upload's side of the dialog: who is signed in, signing in through the browser (given up when
// the dialog goes away) and out, and the upload with its progress events and the share link, which
// is copied to the clipboard as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { errorText } from "../../lib/bridge";
import type { AccountState } from "../../lib/types";

export type Stage =
  | { name: "form" }
  | { name: "signing-in" }
  | { name: "running"; phase: string; progress: number }
  | { name: "done"; shareUrl: string; status: string; copied: boolean }
  | { name: "failed"; error: string };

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

export function useUpload(filePath: string) {
  // Not known yet (undefined), nobody (null), or who is signed in.
  const [account, setAccount] = useState<AccountState | null | undefined>(undefined);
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

  const upload = async (title: string, captionLanguages: string[]) => {
    setStage({ name: "running", phase: "uploading", progress: 0 });
    try {
      const r = await call("quorvan_upload", { title, filePath, captionLanguages });
      const copied = await copyText(r.shareUrl);
      if (live.current) setStage({ name: "done", shareUrl: r.shareUrl, status: r.status, copied });
    } catch (e) {
      if (live.current) setStage({ name: "failed", error: errorText(e) });
    }
  };

  return { account, stage, signInError, signIn, signOut, upload, retry: () => setStage({ name: "form" }) };
}
