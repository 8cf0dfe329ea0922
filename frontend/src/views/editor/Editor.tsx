// The editor: the live preview of the take as it will be exported, the transport, the timeline and the
// inspector. Every change is saved one second after the last one (and at once before an export, on
// "menu-save-project" and when leaving).
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import "./editor.css";
import { call } from "../../lib/commands";
import { on, type Unlisten } from "../../lib/events";
import { formatClock } from "../../lib/format";
import { IconBack, IconPause, IconPlay } from "../../lib/icons";
import { convertFileSrc, dialog, fs, getCurrentWindow } from "../../lib/shell";
import { log } from "../../lib/log";
import type { DeviceFrame, ProjectManifest, WallpaperEntry } from "../../lib/types";
import { errorText } from "../../lib/bridge";
import Timeline, { type Selection } from "./Timeline";
import Inspector from "./Inspector";
import { PreviewEngine, playFailure, type EngineMedia } from "./engine";
import type { AnimEvent } from "./animation";
import { cursorConfigs, cursorSamples, processStartMs, readRecords, boundsOf, trackOffsets } from "./inputs";
import { outputSize } from "./layout";
import {
  deleteSegment,
  effectiveSegments,
  newId,
  outputDuration,
  sourceToOutput,
  splitAt,
  toEditDoc,
  toWire,
  trimSegment,
  type EditDoc,
} from "./model";
import { generateClickZooms } from "./zoom-generate";
import ExportDialog from "../export/ExportDialog";
import { MUXED_PREVIEW } from "../recording-bar/finalize";

export const SAVE_DELAY_MS = 1000;

type SaveState = "saved" | "pending" | "saving" | "error";

function join(dir: string, rel: string): string {
  if (rel.startsWith("/")) return rel;
  return `${dir.replace(/\/+$/, "")}/${rel}`;
}

async function readJson(path: string): Promise<unknown> {
  try {
    const bytes = await call("read_file", { path });
    return JSON.parse(new TextDecoder().decode(new Uint8Array(bytes)));
  } catch {
    return null;
  }
}

async function readText(path: string): Promise<string | null> {
  try {
    const bytes = await call("read_file", { path });
    return new TextDecoder().decode(new Uint8Array(bytes));
  } catch {
    return null;
  }
}

/** The disc the export draws when it has no cursor picture. */
function fallbackCursor(n: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = c.height = n;
  const ctx = c.getContext("2d");
  if (!ctx) return c;
  const img = ctx.createImageData(n, n);
  const m = n / 2;
  for (let y = 0; y < n; y++)
    for (let x = 0; x < n; x++) {
      const d = Math.min(Math.max((Math.hypot(x - m, y - m) - (m - 4)) / 2, 0), 1);
      const i = (y * n + x) * 4;
      img.data[i] = img.data[i + 1] = img.data[i + 2] = 255;
      img.data[i + 3] = Math.round(255 * (1 - d * d * (3 - 2 * d)));
    }
  ctx.putImageData(img, 0, 0);
  return c;
}

function loadImage(src: string): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}

interface Loaded {
  manifest: ProjectManifest;
  media: Omit<EngineMedia, "screen" | "webcam" | "output">;
  screenUrl: string;
  webcamUrl: string | null;
  wallpapers: WallpaperEntry[];
  deviceFrames: DeviceFrame[];
}

// The screen preview the editor plays: a take with a microphone whose preview has no sound in it yet
// gets the sound muxed in first (as the stop does); when that fails it plays without sound.
async function withSound(projectPath: string, manifest: ProjectManifest): Promise<string> {
  const screen = manifest.media.screenPreview!;
  const mic = manifest.media.micPreview;
  if (!mic || screen.endsWith(MUXED_PREVIEW.split("/").pop()!)) return screen;
  const t = manifest.recording.trackFirstTimestamps;
  try {
    await call("mux_preview_audio_into_video", {
      videoPath: join(projectPath, screen),
      audioPath: join(projectPath, mic),
      // The microphone's place against the picture, as the stop puts it (none when either is unknown).
      audioOffsetSec: t.mic > 0 && t.screen > 0 ? (t.mic - t.screen) / 1e9 : 0,
      outputPath: join(projectPath, MUXED_PREVIEW),
    });
    return MUXED_PREVIEW;
  } catch (e) {
    log.warn("[Editor] the sound could not be muxed into the preview:", e);
    return screen;
  }
}

async function loadProject(projectPath: string): Promise<Loaded> {
  const manifest = await call("load_project_manifest", { projectPath });
  if (!manifest.media.screenPreview) throw "This take has no screen preview yet. Record it again or recover it from the library.";
  const offsets = trackOffsets(manifest.recording.trackFirstTimestamps);
  const cursorDir = join(projectPath, manifest.media.cursorDir);
  const [moves, bounds, metadata, configs, events, cursorsDir, wallpapers, deviceFrames] = await Promise.all([
    readText(join(cursorDir, "mousemoves.json")),
    readJson(join(cursorDir, "recording_bounds.json")),
    readJson(join(cursorDir, "metadata.json")),
    readJson(join(cursorDir, "cursors.json")),
    call("get_project_input_events", { projectPath, sessionStartTimeMs: offsets.cursorRelativeMs }).catch(() => []),
    call("get_cursors_dir").catch(() => null),
    call("list_wallpapers").catch(() => [] as WallpaperEntry[]),
    call("list_device_frames").catch(() => [] as DeviceFrame[]),
  ]);
  const rec = manifest.recording;
  const b = boundsOf(bounds) ?? { x: 0, y: 0, width: rec.originalWidth, height: rec.originalHeight };
  let samples: ReturnType<typeof cursorSamples> = [];
  try {
    samples = moves ? cursorSamples(readRecords(moves), b, processStartMs(metadata), offsets.cursorRelativeMs) : [];
  } catch (e) {
    log.warn("[Editor] cursor samples unreadable:", e);
  }
  const cfg = cursorConfigs(configs);
  // As the export: the pictures of the cursors that "cursors.json" names, and a drawn disc for the
  // arrow when there is none.
  const cursorImages = new Map<string, CanvasImageSource & { width: number; height: number }>();
  if (cursorsDir) {
    await Promise.all(
      [...cfg.keys()].map(async (id) => {
        const img = await loadImage(convertFileSrc(join(cursorsDir, `${id}.png`)));
        if (img) cursorImages.set(id, img);
      }),
    );
  }
  if (!cursorImages.has("arrow")) cursorImages.set("arrow", fallbackCursor(32));
  return {
    manifest,
    media: {
      webcamOffset: offsets.webcam - offsets.screen,
      samples,
      events: events as AnimEvent[],
      cursorImages,
      cursorConfigs: cfg,
      duration: rec.durationSeconds,
      fps: rec.fps > 0 ? rec.fps : 60,
    },
    screenUrl: convertFileSrc(join(projectPath, await withSound(projectPath, manifest))),
    webcamUrl: manifest.media.webcamPreview ? convertFileSrc(join(projectPath, manifest.media.webcamPreview)) : null,
    wallpapers,
    deviceFrames,
  };
}

declare global {
  interface Window {
    __qvEditor?: {
      engine: PreviewEngine;
      doc(): EditDoc;
      saveState(): SaveState;
      saveNow(): Promise<void>;
      seek(t: number): Promise<void>;
    };
  }
}

export default function Editor({ projectPath, onClose }: { projectPath: string; onClose(): void }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [doc, setDoc] = useState<EditDoc | null>(null);
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [saveError, setSaveError] = useState<string | null>(null);
  const [playhead, setPlayhead] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [selection, setSelection] = useState<Selection>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [mediaError, setMediaError] = useState<string | null>(null);

  const canvasRef = useRef<HTMLCanvasElement>(null);
  const videoRef = useRef<HTMLVideoElement>(null);
  const camRef = useRef<HTMLVideoElement>(null);
  const engineRef = useRef<PreviewEngine | null>(null);
  const docRef = useRef<EditDoc | null>(null);
  const timer = useRef<number | null>(null);
  const saving = useRef<Promise<void> | null>(null);
  const dirty = useRef(false);
  const playheadRef = useRef(0);
  docRef.current = doc;

  // ---- loading ----
  // The editor look (our title bar with the menu and window buttons) while the editor is open; when
  // the window leaves the editor its decorations go off, which takes the title bar away again.
  useEffect(() => {
    const applied = call("apply_editor_window_chrome").catch((e) => log.warn("[Editor] window chrome:", e));
    return () =>
      void applied.then(() => getCurrentWindow().setDecorations(false)).catch((e) => log.warn("[Editor] window chrome:", e));
  }, []);

  useEffect(() => {
    let live = true;
    loadProject(projectPath).then(
      (l) => {
        if (!live) return;
        setLoaded(l);
        const d = toEditDoc(l.manifest.editing);
        setDoc(d);
        setPlayhead(d.playheadPosition);
        playheadRef.current = d.playheadPosition;
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [projectPath]);

  const output = useMemo(() => {
    if (!loaded || !doc) return { width: 1920, height: 1080 };
    const rec = loaded.manifest.recording;
    const frame = doc.videoStyle.deviceFrame ? loaded.deviceFrames.find((f) => f.id === doc.videoStyle.deviceFrame) : null;
    return outputSize(
      { width: rec.originalWidth, height: rec.originalHeight },
      undefined,
      doc.videoStyle.aspectRatio,
      frame ? { width: Number(frame.frameWidth) || 0, height: Number(frame.frameHeight) || 0 } : null,
    );
  }, [loaded, doc?.videoStyle.aspectRatio, doc?.videoStyle.deviceFrame]);

  // The engine, once the page elements and the project are there.
  useEffect(() => {
    if (!loaded || !doc || !canvasRef.current || !videoRef.current || engineRef.current) return;
    const media: EngineMedia = { ...loaded.media, screen: videoRef.current, webcam: camRef.current, output };
    const engine = new PreviewEngine(canvasRef.current, media, doc);
    engine.onTime = (t) => {
      playheadRef.current = t;
      setPlayhead(t);
    };
    engine.onPlayState = (on) => {
      setPlaying(on);
      if (on) setMediaError(null);
    };
    engine.onError = setMediaError;
    engineRef.current = engine;
    window.__qvEditor = {
      engine,
      doc: () => docRef.current!,
      saveState: () => stateRef.current,
      saveNow: () => saveNow(),
      seek: (t) => engine.seek(t),
    };
    const v = videoRef.current;
    const start = () => void engine.seek(doc.playheadPosition);
    if (v.readyState >= 1) start();
    else v.addEventListener("loadedmetadata", start, { once: true });
    return () => {
      engine.dispose();
      engineRef.current = null;
      delete window.__qvEditor;
    };
  }, [loaded, !!doc]);

  useEffect(() => {
    const e = engineRef.current;
    if (!e) return;
    e.media.output = output;
    const c = canvasRef.current!;
    c.width = output.width;
    c.height = output.height;
    e.draw();
  }, [output, engineRef.current]);

  // Background and device frame pictures for the preview.
  useEffect(() => {
    const e = engineRef.current;
    if (!e || !doc) return;
    const vs = doc.videoStyle;
    let live = true;
    if (vs.backgroundType === "image" || vs.backgroundType === "wallpaper") {
      void loadImage(convertFileSrc(join(projectPath, vs.backgroundValue))).then((img) => {
        if (!live) return;
        e.background = img;
        e.draw();
      });
    } else {
      e.background = null;
      e.draw();
    }
    return () => {
      live = false;
    };
  }, [doc?.videoStyle.backgroundType, doc?.videoStyle.backgroundValue, engineRef.current]);

  useEffect(() => {
    const e = engineRef.current;
    if (!e || !doc || !loaded) return;
    const frame = doc.videoStyle.deviceFrame ? loaded.deviceFrames.find((f) => f.id === doc.videoStyle.deviceFrame) : null;
    if (!frame) {
      e.device = null;
      e.draw();
      return;
    }
    let live = true;
    const f = frame as DeviceFrame & { image?: string; screenMask?: string; screen?: { x: number; y: number; width: number; height: number }; screenRadius?: number; frameWidth?: number; frameHeight?: number };
    void Promise.all([loadImage(convertFileSrc(String(f.image ?? ""))), f.screenMask ? loadImage(convertFileSrc(String(f.screenMask))) : Promise.resolve(null)]).then(([img, mask]) => {
      if (!live) return;
      e.device = img
        ? { image: img, mask, width: img.naturalWidth, height: img.naturalHeight, screen: f.screen ?? { x: 0, y: 0, width: 1, height: 1 }, corner: (f.screenRadius ?? 0) + (f.screen?.x ?? 0) }
        : null;
      e.draw();
    });
    return () => {
      live = false;
    };
  }, [doc?.videoStyle.deviceFrame, engineRef.current]);

  // ---- saving ----
  const stateRef = useRef<SaveState>("saved");
  stateRef.current = saveState;

  const writeNow = useCallback(async (): Promise<void> => {
    const d = docRef.current;
    if (!d) return;
    dirty.current = false;
    setSaveState("saving");
    const editingState = toWire({ ...d, playheadPosition: playheadRef.current });
    try {
      await call("update_project_editing_state", { projectPath, editingState });
      if (!dirty.current) setSaveState("saved");
      setSaveError(null);
    } catch (e) {
      dirty.current = true;
      setSaveState("error");
      setSaveError(errorText(e));
      throw e;
    }
  }, [projectPath]);

  const saveNow = useCallback(async (): Promise<void> => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
    if (saving.current) await saving.current.catch(() => {});
    const p = writeNow();
    saving.current = p;
    try {
      await p;
    } finally {
      if (saving.current === p) saving.current = null;
    }
  }, [writeNow]);

  const schedule = useCallback(() => {
    dirty.current = true;
    setSaveState("pending");
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      void saveNow().catch(() => {});
    }, SAVE_DELAY_MS);
  }, [saveNow]);

  const update = useCallback(
    (fn: (d: EditDoc) => EditDoc) => {
      const d = docRef.current;
      if (!d) return;
      const n = fn(d);
      docRef.current = n;
      setDoc(n);
      engineRef.current?.setDoc(n);
      schedule();
    },
    [schedule],
  );

  // Leaving the editor saves what is pending.
  useEffect(
    () => () => {
      if (dirty.current) void writeNow().catch(() => {});
    },
    [writeNow],
  );

  // The playhead is part of the document: saved (quietly) when it rests somewhere new.
  useEffect(() => {
    if (!doc || playing) return;
    if (Math.abs(doc.playheadPosition - playhead) < 1e-3) return;
    const t = window.setTimeout(() => {
      const d = docRef.current;
      if (d && Math.abs(d.playheadPosition - playheadRef.current) >= 1e-3) {
        const n = { ...d, playheadPosition: playheadRef.current };
        docRef.current = n;
        setDoc(n);
        schedule();
      }
    }, 400);
    return () => clearTimeout(t);
  }, [playhead, playing]);

  // ---- menu events ----
  useEffect(() => {
    const offs: Promise<Unlisten>[] = [
      on("menu-save-project", () => void saveNow().catch(() => {})),
      on("menu-export-video", () => setExporting(true)),
    ];
    return () => offs.forEach((p) => void p.then((off) => off()).catch(() => {}));
  }, [saveNow]);

  // ---- actions ----
  const engine = engineRef.current;
  const duration = loaded?.manifest.recording.durationSeconds ?? 0;
  const segments = doc ? effectiveSegments(doc, duration) : [];

  const togglePlay = () => {
    if (!engine) return;
    if (engine.playing) engine.pause();
    else void engine.play();
  };

  const split = () => {
    update((d) => {
      const base = d.segments.length ? d.segments : effectiveSegments(d, duration).map((s) => ({ ...s, id: newId() }));
      return { ...d, segments: splitAt(base, playheadRef.current, newId) };
    });
  };

  const removeSelection = () => {
    const s = selection;
    if (!s) return;
    if (s.kind === "segment") update((d) => ({ ...d, segments: deleteSegment(d.segments, s.id) }));
    else if (s.kind === "zoom") update((d) => ({ ...d, zoomKeyframes: d.zoomKeyframes.filter((k) => k.id !== s.id) }));
    else update((d) => ({ ...d, masks: d.masks.filter((m) => m.id !== s.id) }));
    setSelection(null);
  };

  const addZoom = () => {
    const id = newId();
    const t = playheadRef.current;
    update((d) => ({
      ...d,
      zoomEnabled: true,
      zoomKeyframes: [...d.zoomKeyframes, { id, timestamp: t, duration: Math.min(3, Math.max(0.5, duration - t)), zoomLevel: 2, centerX: 0.5, centerY: 0.5, mode: "manual" }].sort(
        (a, b) => a.timestamp - b.timestamp,
      ),
    }));
    setSelection({ kind: "zoom", id });
  };

  const addMask = () => {
    const id = newId();
    const t = playheadRef.current;
    update((d) => ({
      ...d,
      masks: [
        ...d.masks,
        { id, type: "blur", startTime: t, endTime: Math.min(duration, t + 3), bounds: { x: 0.3, y: 0.3, width: 0.4, height: 0.3 }, blur: 20, opacity: 0.5, isDisabled: false },
      ],
    }));
    setSelection({ kind: "mask", id });
  };

  const generateZooms = () => {
    if (!loaded) return;
    const rec = loaded.manifest.recording;
    const events = loaded.media.events.map((e) => ({ type: e.type, timestamp: e.timestamp, x: e.x ?? 0.5, y: e.y ?? 0.5 }));
    const made = generateClickZooms(events, rec.fps, rec.durationSeconds, rec.originalWidth, rec.originalHeight, newId);
    if (made.length === 0) {
      setNotice("No clicks were recorded in this take, so there is nothing to zoom to.");
      return;
    }
    const manual = docRef.current?.zoomKeyframes.filter((k) => k.mode === "manual") ?? [];
    update((d) => ({ ...d, zoomEnabled: true, zoomGenerated: true, zoomKeyframes: [...manual, ...made].sort((a, b) => a.timestamp - b.timestamp) }));
    setNotice(made.length === 1 ? "One zoom was made from the clicks." : `${made.length} zooms were made from the clicks.`);
  };

  const pickWallpaper = async (w: WallpaperEntry) => {
    setBusy("wallpaper");
    try {
      const rel = await call("apply_project_wallpaper", { projectPath, wallpaperName: w.name });
      update((d) => ({ ...d, videoStyle: { ...d.videoStyle, backgroundType: "wallpaper", backgroundValue: rel } }));
    } catch (e) {
      setNotice(`The wallpaper could not be used: ${errorText(e)}`);
    } finally {
      setBusy(null);
    }
  };

  const pickImage = async () => {
    try {
      const picked = await dialog.open({ title: "Choose a background picture", filters: [{ name: "Pictures", extensions: ["png", "jpg", "jpeg", "webp"] }] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const name = path.split("/").pop() ?? "background";
      const safe = `image-${Date.now()}-${name.replace(/[^A-Za-z0-9._-]+/g, "_")}`;
      await fs.mkdir(join(projectPath, "backgrounds"), { recursive: true }).catch(() => {});
      const bytes = await call("read_file", { path });
      await call("write_file", { path: join(projectPath, `backgrounds/${safe}`), data: bytes });
      update((d) => ({ ...d, videoStyle: { ...d.videoStyle, backgroundType: "image", backgroundValue: `backgrounds/${safe}` } }));
    } catch (e) {
      setNotice(`The picture could not be used: ${errorText(e)}`);
    }
  };

  // Keyboard: space plays, arrows step frames, S splits, Delete removes the selection.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement;
      if (t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA")) return;
      if (exporting) return;
      if (e.key === " ") {
        e.preventDefault();
        togglePlay();
      } else if (e.key === "ArrowRight") void engineRef.current?.stepFrames(e.shiftKey ? 10 : 1);
      else if (e.key === "ArrowLeft") void engineRef.current?.stepFrames(e.shiftKey ? -10 : -1);
      else if (e.key === "s" && !e.ctrlKey && !e.metaKey) split();
      else if (e.key === "Delete" || e.key === "Backspace") removeSelection();
      else if (e.key === "s" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        void saveNow().catch(() => {});
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const close = async () => {
    engineRef.current?.pause();
    await saveNow().catch(() => {});
    onClose();
  };

  if (error) {
    return (
      <section class="page editor" data-testid="editor">
        <header class="page-header">
          <button class="qv-icon-btn" aria-label="Back to the library" onClick={onClose}>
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

  const name = loaded?.manifest.recording.sourceName || projectPath.split("/").pop() || "";
  const outTotal = outputDuration(segments);
  const saveText =
    saveState === "saved" ? "Saved" : saveState === "pending" ? "Edited" : saveState === "saving" ? "Saving…" : "Not saved";

  return (
    <section class="page editor" data-testid="editor" data-save={saveState}>
      <header class="page-header">
        <button class="qv-icon-btn" aria-label="Back to the library" onClick={() => void close()}>
          <IconBack />
        </button>
        <h1 title={name}>{name}</h1>
        <span class={`save-state ${saveState}`} data-testid="save-state" title={saveError ?? ""}>
          {saveText}
        </span>
        <button class="qv-btn primary" disabled={!loaded} onClick={() => setExporting(true)} data-testid="open-export">
          Export…
        </button>
      </header>
      {saveError && (
        <div class="qv-message error editor-banner" role="alert">
          <span class="text">{`The changes could not be saved: ${saveError}`}</span>
          <button class="qv-btn ghost" onClick={() => void saveNow().catch(() => {})}>
            Try again
          </button>
        </div>
      )}
      {notice && (
        <div class="qv-message info editor-banner" role="status" data-testid="editor-notice">
          <span class="text">{notice}</span>
          <button class="qv-btn ghost" onClick={() => setNotice(null)}>
            OK
          </button>
        </div>
      )}
      <div class="editor-main">
        <div class="editor-left">
          <div class="preview-stage">
            <div class="preview-frame" style={{ aspectRatio: `${output.width} / ${output.height}` }}>
              <video
                ref={videoRef}
                class="preview-source"
                src={loaded?.screenUrl}
                preload="auto"
                muted={false}
                playsInline
                onError={(e) => setMediaError(`The screen preview could not be played: ${playFailure(null, e.currentTarget as HTMLVideoElement)}`)}
              />
              {loaded?.webcamUrl && <video ref={camRef} class="preview-source cam" src={loaded.webcamUrl} preload="auto" muted playsInline />}
              <canvas ref={canvasRef} class="preview-canvas" data-testid="preview-canvas" width={output.width} height={output.height} onClick={togglePlay} />
              {!loaded && <div class="preview-loading">Opening the take…</div>}
              {mediaError && <div class="preview-loading error">{mediaError}</div>}
            </div>
          </div>
          <div class="transport" data-testid="transport">
            <button class="qv-icon-btn" aria-label="Previous frame" onClick={() => void engine?.stepFrames(-1)} data-testid="frame-back">
              ‹
            </button>
            <button class="qv-icon-btn play" aria-label={playing ? "Pause" : "Play"} onClick={togglePlay} data-testid="play">
              {playing ? <IconPause /> : <IconPlay />}
            </button>
            <button class="qv-icon-btn" aria-label="Next frame" onClick={() => void engine?.stepFrames(1)} data-testid="frame-forward">
              ›
            </button>
            <span class="qv-mono time" data-testid="time">
              {`${formatClock(sourceToOutput(segments, playhead))} / ${formatClock(outTotal)}`}
            </span>
            <span class="spacer" />
            <button class="qv-btn" onClick={split} disabled={!doc} data-testid="split" title="Split the clip at the playhead (S)">
              Split
            </button>
            <button class="qv-btn" onClick={removeSelection} disabled={!selection || (selection.kind === "segment" && segments.length <= 1)} data-testid="delete-selection">
              Delete
            </button>
          </div>
          {doc && (
            <Timeline
              duration={duration}
              playhead={playhead}
              segments={doc.segments.length ? doc.segments : segments}
              zooms={doc.zoomKeyframes}
              masks={doc.masks}
              selection={selection}
              onSelect={setSelection}
              onSeek={(t) => void engine?.seek(t)}
              onTrim={(id, edge, to) => update((d) => ({ ...d, segments: trimSegment(d.segments, id, edge, to, duration) }))}
              onMoveZoom={(id, timestamp, len) =>
                update((d) => ({ ...d, zoomKeyframes: d.zoomKeyframes.map((k) => (k.id === id ? { ...k, timestamp, duration: len } : k)) }))
              }
              onMoveMask={(id, startTime, endTime) => update((d) => ({ ...d, masks: d.masks.map((m) => (m.id === id ? { ...m, startTime, endTime } : m)) }))}
              onDragEnd={() => {}}
            />
          )}
        </div>
        {doc && loaded && (
          <Inspector
            doc={doc}
            update={update}
            selection={selection}
            hasWebcam={!!loaded.webcamUrl}
            wallpapers={loaded.wallpapers}
            wallpaperUrl={(w) => convertFileSrc(w.path)}
            deviceFrames={loaded.deviceFrames}
            onPickWallpaper={(w) => void pickWallpaper(w)}
            onPickImage={() => void pickImage()}
            onGenerateZooms={generateZooms}
            onAddZoom={addZoom}
            onAddMask={addMask}
            onDeleteSelection={removeSelection}
            busy={busy}
          />
        )}
      </div>
      {exporting && loaded && (
        <ExportDialog
          projectPath={projectPath}
          recording={loaded.manifest.recording}
          sizeOf={(resolution) => {
            const rec = loaded.manifest.recording;
            const frame = doc?.videoStyle.deviceFrame ? loaded.deviceFrames.find((f) => f.id === doc.videoStyle.deviceFrame) : null;
            return outputSize(
              { width: rec.originalWidth, height: rec.originalHeight },
              resolution === "source" ? undefined : resolution,
              doc?.videoStyle.aspectRatio ?? "auto",
              frame ? { width: Number(frame.frameWidth) || 0, height: Number(frame.frameHeight) || 0 } : null,
            );
          }}
          projectName={name}
          beforeExport={() => saveNow()}
          onClose={() => setExporting(false)}
        />
      )}
    </section>
  );
}
