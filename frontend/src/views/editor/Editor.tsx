// The editor: the live preview of the take as it will be exported, the transport, the timeline and the
// inspector. The page puts together the take's loading (project-load), the edit and its actions
// (editor-store), the preview (preview), the saving (autosave: one second after the last change, and at
// once before an export, on "menu-save-project" and when leaving) and the keys and menu (shortcuts).
import type { ComponentProps } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Segment } from "../../lib/types";
import "./editor.css";
import { convertFileSrc } from "../../lib/shell";
import { useStorePart } from "../../lib/store";
import Timeline from "./Timeline";
import Inspector from "./Inspector";
import type { PreviewEngine } from "./engine";
import { effectiveSegments, outputDuration, sourceToOutput, toEditDoc, type EditDoc } from "./model";
import ExportDialog from "../export/ExportDialog";
import { EditorStore } from "./editor-store";
import { useProjectLoad } from "./project-load";
import { editOutputSize, usePreview } from "./preview";
import { useAutosave, useRestingPlayhead, type SaveState } from "./autosave";
import { useBackgroundPicks } from "./backgrounds";
import { useEditorChrome, useEditorKeys, useMenuEvents } from "./shortcuts";
import EditorHeader, { EditorError } from "./EditorHeader";
import PreviewStage from "./PreviewStage";
import Transport from "./Transport";
import type { ShownZoom } from "./zoom-generate";

declare global {
  interface Window {
    __qvEditor?: {
      engine: PreviewEngine;
      doc(): EditDoc;
      saveState(): SaveState;
      saveNow(): Promise<void>;
      seek(t: number): Promise<void>;
      /** The zooms the export uses, those it makes from the clicks marked. */
      zooms(): ShownZoom[];
    };
  }
}

/** The transport, its readout at the playhead. */
function LiveTransport({ store, segments, ...p }: Omit<ComponentProps<typeof Transport>, "time"> & { store: EditorStore; segments: Segment[] }) {
  const playhead = useStorePart(store, (s) => s.playhead);
  return <Transport {...p} time={sourceToOutput(segments, playhead)} />;
}

/** The timeline with the playhead. */
function LiveTimeline({ store, ...p }: Omit<ComponentProps<typeof Timeline>, "playhead"> & { store: EditorStore }) {
  const playhead = useStorePart(store, (s) => s.playhead);
  return <Timeline {...p} playhead={playhead} />;
}

export default function Editor({ projectPath, onClose }: { projectPath: string; onClose(): void }) {
  const store = useMemo(() => new EditorStore(), []);
  // The playhead moves every frame while playing: only the parts that show it follow it.
  const doc = useStorePart(store, (s) => s.doc);
  const selection = useStorePart(store, (s) => s.selection);
  const notice = useStorePart(store, (s) => s.notice);
  const playing = useStorePart(store, (s) => s.playing);
  const [exporting, setExporting] = useState(false);

  useEditorChrome();
  const { loaded, error } = useProjectLoad(projectPath, (l) =>
    store.open(toEditDoc(l.manifest.editing), l.manifest.recording.durationSeconds, l.media.zoomSource),
  );
  const { engine, output, mediaError, setMediaError, soundError, canvasRef, videoRef, spareRef, camRef, togglePlay } = usePreview(store, loaded, doc, projectPath);
  const { saveState, saveError, saveNow, saveIfChanged, currentSaveState } = useAutosave(projectPath, store);
  useRestingPlayhead(store);
  const backgrounds = useBackgroundPicks(projectPath, store);
  const save = () => void saveNow().catch(() => {});
  useMenuEvents(saveNow, () => setExporting(true));
  useEditorKeys(
    { togglePlay, step: (n) => void engine?.stepFrames(n), split: () => store.split(), removeSelection: () => store.removeSelection(), save },
    exporting,
  );

  // What the tests drive and read the editor by.
  useEffect(() => {
    if (!engine) return;
    window.__qvEditor = {
      engine,
      doc: () => store.doc!,
      saveState: currentSaveState,
      saveNow: () => saveNow(),
      seek: (t) => engine.seek(t),
      zooms: () => store.zooms(),
    };
    return () => {
      delete window.__qvEditor;
    };
  }, [engine]);

  if (error) return <EditorError error={error} onBack={onClose} />;

  // Leaving writes only what changed: a take opened and left as it was is not saved again.
  const close = async () => {
    engine?.pause();
    await saveIfChanged().catch(() => {});
    onClose();
  };

  const duration = loaded?.manifest.recording.durationSeconds ?? 0;
  const segments = doc ? effectiveSegments(doc, duration) : [];
  const name = loaded?.manifest.recording.sourceName || projectPath.split("/").pop() || "";

  return (
    <section class="page editor" data-testid="editor" data-save={saveState}>
      <EditorHeader
        name={name}
        saveState={saveState}
        saveError={saveError}
        notice={notice}
        canExport={!!loaded}
        onBack={() => void close()}
        onExport={() => setExporting(true)}
        onRetrySave={save}
        onDismissNotice={() => store.tell(null)}
      />
      <div class="editor-main">
        <div class="editor-left">
          <PreviewStage
            output={output}
            screenUrl={loaded?.screenUrl}
            webcamUrl={loaded?.webcamUrl}
            loading={!loaded}
            mediaError={mediaError}
            soundError={soundError}
            videoRef={videoRef}
            spareRef={spareRef}
            camRef={camRef}
            canvasRef={canvasRef}
            onMediaError={setMediaError}
            onTogglePlay={togglePlay}
          />
          <LiveTransport
            store={store}
            segments={segments}
            playing={playing}
            total={outputDuration(segments)}
            canSplit={!!doc}
            canDelete={!!selection && !(selection.kind === "segment" && segments.length <= 1)}
            onStep={(n) => void engine?.stepFrames(n)}
            onTogglePlay={togglePlay}
            onSplit={() => store.split()}
            onDelete={() => store.removeSelection()}
          />
          {doc && (
            <LiveTimeline
              store={store}
              duration={duration}
              segments={doc.segments.length ? doc.segments : segments}
              zooms={store.zooms(doc)}
              masks={doc.masks}
              selection={selection}
              onSelect={(s) => store.select(s)}
              onSeek={(t) => void engine?.seek(t)}
              onTrim={(id, edge, to) => store.trim(id, edge, to)}
              onMoveZoom={(id, timestamp, len) => store.moveZoom(id, timestamp, len)}
              onMoveMask={(id, startTime, endTime) => store.moveMask(id, startTime, endTime)}
              onDragEnd={() => {}}
            />
          )}
        </div>
        {doc && loaded && (
          <Inspector
            doc={doc}
            update={(fn) => store.edit(fn)}
            selection={selection}
            hasWebcam={!!loaded.webcamUrl}
            wallpapers={loaded.wallpapers}
            wallpaperUrl={(w) => convertFileSrc(w.path)}
            deviceFrames={loaded.deviceFrames}
            onPickWallpaper={(w) => void backgrounds.pickWallpaper(w)}
            onPickImage={() => void backgrounds.pickImage()}
            onGenerateZooms={() => store.generateZooms(loaded.manifest.recording, loaded.media.events)}
            onAddZoom={() => store.addZoom()}
            onAddMask={() => store.addMask()}
            onDeleteSelection={() => store.removeSelection()}
            zooms={store.zooms(doc)}
            busy={backgrounds.busy}
          />
        )}
      </div>
      {exporting && loaded && (
        <ExportDialog
          projectPath={projectPath}
          recording={loaded.manifest.recording}
          sizeOf={(resolution) => editOutputSize(loaded, doc, resolution === "source" ? undefined : resolution)}
          projectName={name}
          beforeExport={() => saveNow()}
          onClose={() => setExporting(false)}
        />
      )}
    </section>
  );
}
