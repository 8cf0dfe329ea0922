// Opening a take in the editor: its manifest, the recorded cursor, clicks and keys, the cursor
// pictures, the wallpapers and device frames to choose from, the screen preview to play and the
// microphone's preview to hear. Opening writes nothing.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { convertFileSrc } from "../../lib/shell";
import { log } from "../../lib/log";
import type { DeviceFrame, ProjectManifest, WallpaperEntry } from "../../lib/types";
import { errorText } from "../../lib/bridge";
import type { EngineMedia } from "./engine";
import type { AnimEvent } from "./animation";
import { cursorConfigs, cursorSamples, processStartMs, readRecords, boundsOf, trackOffsets } from "./inputs";
import { MUXED_PREVIEW } from "../recording-bar/finalize";

/** The screen preview as the remux writes it, before the sound is put in (commands/take.hpp). */
export const SCREEN_PREVIEW = "media/screen/preview.mp4";

export function join(dir: string, rel: string): string {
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

export function loadImage(src: string): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}

export interface Loaded {
  manifest: ProjectManifest;
  media: Omit<EngineMedia, "screen" | "spare" | "webcam" | "output">;
  screenUrl: string;
  webcamUrl: string | null;
  wallpapers: WallpaperEntry[];
  deviceFrames: DeviceFrame[];
}

// The picture the editor plays: the screen preview without sound (a file with a sound track makes the
// web view's player stall when it is left waiting or made to jump, muted or not). The stop leaves that
// file beside the preview with the microphone in it; the sound plays from the microphone's own preview.
function pictureOf(manifest: ProjectManifest): string {
  const screen = manifest.media.screenPreview!;
  return screen === MUXED_PREVIEW ? SCREEN_PREVIEW : screen;
}

// Where the microphone starts against the picture, as the stop's mux puts it (0 when either is unknown).
function micOffset(t: ProjectManifest["recording"]["trackFirstTimestamps"]): number {
  return t.mic > 0 && t.screen > 0 ? (t.mic - t.screen) / 1e9 : 0;
}

export async function loadProject(projectPath: string): Promise<Loaded> {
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
      sound: {
        url: manifest.media.micPreview ? convertFileSrc(join(projectPath, manifest.media.micPreview)) : null,
        offset: micOffset(rec.trackFirstTimestamps),
      },
      zoomSource: { events: events as AnimEvent[], fps: rec.fps, durationSeconds: rec.durationSeconds, width: rec.originalWidth, height: rec.originalHeight },
    },
    screenUrl: convertFileSrc(join(projectPath, pictureOf(manifest))),
    webcamUrl: manifest.media.webcamPreview ? convertFileSrc(join(projectPath, manifest.media.webcamPreview)) : null,
    wallpapers,
    deviceFrames,
  };
}
/**
 * Loads the take at `projectPath` (again when the path changes). `onLoad` gets it before it shows, in
 * the same turn; a take that cannot be opened gives the error's text instead.
 */
export function useProjectLoad(projectPath: string, onLoad: (l: Loaded) => void): { loaded: Loaded | null; error: string | null } {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    loadProject(projectPath).then(
      (l) => {
        if (!live) return;
        onLoad(l);
        setLoaded(l);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [projectPath]);
  return { loaded, error };
}
