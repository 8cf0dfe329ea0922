// The live preview: the engine over the page's video and canvas elements once the take is loaded,
// drawn at the edit's output size, with the background and device frame pictures the edit names.
// The engine hears every edit of the store and tells the store where it plays.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { convertFileSrc } from "../../lib/shell";
import type { DeviceFrame } from "../../lib/types";
import type { Size } from "../export/choices";
import { firstFrame, PreviewEngine, type EngineMedia } from "./engine";
import { outputSize } from "./layout";
import type { EditDoc } from "./model";
import type { EditorStore } from "./editor-store";
import { join, loadImage, type Loaded } from "./project-load";

/** The device frame the edit shows, if any. */
function deviceFrameOf(loaded: Loaded, doc: EditDoc | null): DeviceFrame | null {
  const id = doc?.videoStyle.deviceFrame;
  return (id ? loaded.deviceFrames.find((f) => f.id === id) : null) ?? null;
}

/** The size of the edit's picture at a resolution choice (none: the recording's own size), its aspect and frame applied. */
export function editOutputSize(loaded: Loaded, doc: EditDoc | null, resolution?: string): Size {
  const rec = loaded.manifest.recording;
  const frame = deviceFrameOf(loaded, doc);
  return outputSize(
    { width: rec.originalWidth, height: rec.originalHeight },
    resolution,
    doc?.videoStyle.aspectRatio ?? "auto",
    frame ? { width: Number(frame.frameWidth) || 0, height: Number(frame.frameHeight) || 0 } : null,
  );
}

export function usePreview(store: EditorStore, loaded: Loaded | null, doc: EditDoc | null, projectPath: string) {
  const [engine, setEngine] = useState<PreviewEngine | null>(null);
  const [mediaError, setMediaError] = useState<string | null>(null);
  const [soundError, setSoundError] = useState<string | null>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const videoRef = useRef<HTMLVideoElement>(null);
  const spareRef = useRef<HTMLVideoElement>(null);
  const camRef = useRef<HTMLVideoElement>(null);

  const output = useMemo(
    () => (loaded && doc ? editOutputSize(loaded, doc) : { width: 1920, height: 1080 }),
    [loaded, doc?.videoStyle.aspectRatio, doc?.videoStyle.deviceFrame],
  );

  // The engine, once the page elements and the project are there.
  useEffect(() => {
    const d = store.doc;
    if (!loaded || !d || !canvasRef.current || !videoRef.current) return;
    const media: EngineMedia = { ...loaded.media, screen: videoRef.current, spare: spareRef.current, webcam: camRef.current, output };
    const e = new PreviewEngine(canvasRef.current, media, d);
    e.onTime = (t) => store.moved(t);
    e.onPlayState = (on) => {
      store.setPlaying(on);
      if (on) setMediaError(null);
    };
    e.onError = setMediaError;
    // A take whose microphone was recorded plays with its sound, or says why it cannot.
    let live = true;
    const m = loaded.manifest.media;
    if (m.micSegmentsDir && !m.micPreview) setSoundError("This take plays without its sound: the microphone's recording could not be prepared.");
    void e.soundProblem.then((why) => live && why && setSoundError(`This take plays without its sound: ${why}.`));
    // The preview shows each edit; where the playhead rests is not drawn again.
    const off = store.onChange((n, change) => {
      if (change === "edit") e.setDoc(n);
    });
    setEngine(e);
    const v = videoRef.current;
    // The playhead where the edit left it, on kept time; opening changes nothing that is saved.
    // The first seek waits for the first frame: a seek while the player still loads may leave it
    // standing before the take's first frame.
    const start = () =>
      void firstFrame(v, () => live)
        .then(() => (live ? e.seek(d.playheadPosition) : undefined))
        .then(() => live && store.opened(e.time));
    if (spareRef.current) void firstFrame(spareRef.current, () => live);
    start();
    return () => {
      live = false;
      setSoundError(null);
      off();
      e.dispose();
      setEngine(null);
    };
  }, [loaded, !!doc]);

  // The canvas is drawn at the size it shows (in device pixels), never above the output's: every frame
  // of playback is drawn on it, and a smaller one is quicker to draw.
  useEffect(() => {
    if (!engine) return;
    engine.media.output = output;
    const c = canvasRef.current!;
    const fit = () => {
      const shown = c.clientWidth * (window.devicePixelRatio || 1);
      const scale = shown > 0 ? Math.min(1, shown / output.width) : 1;
      const w = Math.max(1, Math.round(output.width * scale));
      const h = Math.max(1, Math.round(output.height * scale));
      if (c.width !== w || c.height !== h) {
        c.width = w;
        c.height = h;
      }
      engine.draw();
    };
    fit();
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    watch?.observe(c);
    return () => watch?.disconnect();
  }, [output, engine]);

  // Background and device frame pictures for the preview.
  useEffect(() => {
    if (!engine || !doc) return;
    const vs = doc.videoStyle;
    let live = true;
    if (vs.backgroundType === "image" || vs.backgroundType === "wallpaper") {
      void loadImage(convertFileSrc(join(projectPath, vs.backgroundValue))).then((img) => {
        if (!live) return;
        engine.background = img;
        engine.draw();
      });
    } else {
      engine.background = null;
      engine.draw();
    }
    return () => {
      live = false;
    };
  }, [doc?.videoStyle.backgroundType, doc?.videoStyle.backgroundValue, engine]);

  useEffect(() => {
    if (!engine || !doc || !loaded) return;
    const frame = deviceFrameOf(loaded, doc);
    if (!frame) {
      engine.device = null;
      engine.draw();
      return;
    }
    let live = true;
    const f = frame as DeviceFrame & { image?: string; screenMask?: string; screen?: { x: number; y: number; width: number; height: number }; screenRadius?: number; frameWidth?: number; frameHeight?: number };
    void Promise.all([loadImage(convertFileSrc(String(f.image ?? ""))), f.screenMask ? loadImage(convertFileSrc(String(f.screenMask))) : Promise.resolve(null)]).then(([img, mask]) => {
      if (!live) return;
      engine.device = img
        ? { image: img, mask, width: img.naturalWidth, height: img.naturalHeight, screen: f.screen ?? { x: 0, y: 0, width: 1, height: 1 }, corner: (f.screenRadius ?? 0) + (f.screen?.x ?? 0) }
        : null;
      engine.draw();
    });
    return () => {
      live = false;
    };
  }, [doc?.videoStyle.deviceFrame, engine]);

  const togglePlay = () => {
    if (!engine) return;
    if (engine.playing) engine.pause();
    else void engine.play();
  };

  return { engine, output, mediaError, setMediaError, soundError, canvasRef, videoRef, spareRef, camRef, togglePlay };
}
