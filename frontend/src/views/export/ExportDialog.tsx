// The export dialog: where to (the save chooser), MP4 or GIF, size, frame rate and bit rate with the
// values the export uses when nothing is chosen, the progress of the running export with its phase,
// and the result: show it in its folder, copy it, or upload it for a share link.
import { useState } from "preact/hooks";
import "./export-dialog.css";
import { call } from "../../lib/commands";
import { errorText } from "../../lib/bridge";
import type { RecordingMetadata } from "../../lib/types";
import UploadDialog from "../upload/UploadDialog";
import { outputSize } from "../editor/layout";
import { DEFAULT_BITRATE, DEFAULT_FPS, fpsChoices, sizeChoices, type Format, type Size } from "./choices";
import { useExportRun } from "./export-run";
import { DoneStage, FailedStage, RunningStage, SetupStage } from "./stages";

interface Props {
  projectPath: string;
  projectName: string;
  recording: RecordingMetadata;
  /** The size of the export at a resolution choice (the edit's aspect and frame applied). */
  sizeOf?(resolution: string): Size;
  beforeExport(): Promise<void>;
  onClose(): void;
}

export default function ExportDialog(p: Props) {
  const [format, setFormat] = useState<Format>("mp4");
  const sizeOf =
    p.sizeOf ?? ((r: string) => outputSize({ width: p.recording.originalWidth, height: p.recording.originalHeight }, r, "auto"));
  const [resolution, setResolution] = useState("source");
  const [fps, setFps] = useState(DEFAULT_FPS);
  const [bitrate, setBitrate] = useState(DEFAULT_BITRATE);
  const [copied, setCopied] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const { stage, start, retry } = useExportRun(p.projectPath, p.projectName, p.beforeExport);

  // Each format starts at its own defaults: a GIF is never offered more than it can hold.
  const chooseFormat = (f: Format) => {
    setFormat(f);
    setResolution(sizeChoices(f, sizeOf)[0][0]);
    setFps(fpsChoices(f)[0]);
  };

  const copy = async (path: string) => {
    try {
      await call("copy_file_to_clipboard", { path });
      setCopied("The file is on the clipboard.");
    } catch (e) {
      setCopied(`It could not be copied: ${errorText(e)}`);
    }
  };

  return (
    <div class="qv-modal-scrim" role="presentation">
      <div class="qv-modal export-dialog" role="dialog" aria-modal="true" aria-labelledby="export-title" data-testid="export-dialog" data-stage={stage.name}>
        <header>
          <h2 id="export-title">Export</h2>
          <button class="qv-icon-btn" aria-label="Close" disabled={stage.name === "running"} onClick={p.onClose}>
            ×
          </button>
        </header>
        {stage.name === "setup" && (
          <SetupStage
            format={format}
            sizes={sizeChoices(format, sizeOf)}
            rates={fpsChoices(format)}
            resolution={resolution}
            fps={fps}
            bitrate={bitrate}
            onFormat={chooseFormat}
            onResolution={setResolution}
            onFps={setFps}
            onBitrate={setBitrate}
            onCancel={p.onClose}
            onStart={() => void start({ format, resolution, fps, bitrate })}
          />
        )}
        {stage.name === "running" && <RunningStage progress={stage.progress} phase={stage.phase} />}
        {stage.name === "done" && (
          <DoneStage result={stage.result} copied={copied} onCopy={() => void copy(stage.result.outputPath)} onUpload={() => setUploading(true)} onDone={p.onClose} />
        )}
        {stage.name === "failed" && <FailedStage error={stage.error} onClose={p.onClose} onRetry={retry} />}
      </div>
      {uploading && stage.name === "done" && <UploadDialog filePath={stage.result.outputPath} defaultTitle={p.projectName} onClose={() => setUploading(false)} />}
    </div>
  );
}
