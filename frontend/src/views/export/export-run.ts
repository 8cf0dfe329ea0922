// Running an export from the dialog: the save chooser (in the folder above the recordings, named after
// the take), the edit saved first, the command with its progress events, and how it ended.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { errorText } from "../../lib/bridge";
import { dialog } from "../../lib/shell";
import type { ExportResult } from "../../lib/types";
import { exportOptions, safeFileName, withExtension, type Format } from "./choices";

export type Stage = { name: "setup" } | { name: "running"; progress: number; phase: string } | { name: "done"; result: ExportResult } | { name: "failed"; error: string };

export interface Chosen {
  format: Format;
  resolution: string;
  fps: number;
  bitrate: number;
}

export function useExportRun(projectPath: string, projectName: string, beforeExport: () => Promise<void>) {
  const [stage, setStage] = useState<Stage>({ name: "setup" });
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Progress comes as events while the command runs.
  useEffect(() => {
    if (stage.name !== "running") return;
    const off: Promise<Unlisten> = on("export-progress", (e) => {
      if (!live.current) return;
      setStage((s) => (s.name === "running" ? { name: "running", progress: Math.max(s.progress, Math.min(1, Math.max(0, e.progress))), phase: e.phase } : s));
    });
    return () => void off.then((f) => f()).catch(() => {});
  }, [stage.name]);

  const start = async ({ format, resolution, fps, bitrate }: Chosen) => {
    let dir = "";
    try {
      const s = await call("get_settings");
      dir = s.recordingsDir.replace(/\/[^/]*\/?$/, "");
    } catch {
      /* the chooser starts where it likes */
    }
    const base = safeFileName(projectName);
    const picked = await dialog
      .save({
        title: "Export the video",
        defaultPath: dir ? `${dir}/${base}.${format}` : `${base}.${format}`,
        filters: [format === "gif" ? { name: "GIF animation", extensions: ["gif"] } : { name: "MP4 video", extensions: ["mp4"] }],
      })
      .catch((e) => {
        setStage({ name: "failed", error: errorText(e) });
        return null;
      });
    if (!picked) return;
    const outputPath = withExtension(picked, format);
    setStage({ name: "running", progress: 0, phase: "" });
    try {
      await beforeExport();
    } catch (e) {
      setStage({ name: "failed", error: `The edit could not be saved first: ${errorText(e)}` });
      return;
    }
    try {
      const result = await call("export_project", { projectPath, outputPath, options: exportOptions(resolution, fps, bitrate) });
      if (!live.current) return;
      if (result.success) setStage({ name: "done", result });
      else setStage({ name: "failed", error: result.error ?? "The export failed." });
    } catch (e) {
      if (live.current) setStage({ name: "failed", error: errorText(e) });
    }
  };

  return { stage, start, retry: () => setStage({ name: "setup" }) };
}
