// The preview's stage: the screen and camera previews the engine reads (not shown themselves: two
// players of the screen's picture, one waiting at the next clip, both muted as the sound plays apart)
// and the canvas it draws on, at the output's aspect; a click on the picture plays or pauses. The
// players stay on the page under the canvas: one that is out of view stands still when played.
import type { Ref } from "preact";
import { playFailure } from "./engine";
import type { Size } from "../export/choices";

interface Props {
  output: Size;
  screenUrl: string | undefined;
  webcamUrl: string | null | undefined;
  loading: boolean;
  mediaError: string | null;
  soundError: string | null;
  videoRef: Ref<HTMLVideoElement>;
  spareRef: Ref<HTMLVideoElement>;
  camRef: Ref<HTMLVideoElement>;
  canvasRef: Ref<HTMLCanvasElement>;
  onMediaError(text: string): void;
  onTogglePlay(): void;
}

export default function PreviewStage(p: Props) {
  return (
    <div class="preview-stage">
      <div class="preview-frame" style={{ aspectRatio: `${p.output.width} / ${p.output.height}` }}>
        <video
          ref={p.videoRef}
          class="preview-source"
          src={p.screenUrl}
          preload="auto"
          muted
          playsInline
          onError={(e) => p.onMediaError(`The screen preview could not be played: ${playFailure(null, e.currentTarget as HTMLVideoElement)}`)}
        />
        <video ref={p.spareRef} class="preview-source" src={p.screenUrl} preload="auto" muted playsInline />
        {p.webcamUrl && <video ref={p.camRef} class="preview-source cam" src={p.webcamUrl} preload="auto" muted playsInline />}
        <canvas ref={p.canvasRef} class="preview-canvas" data-testid="preview-canvas" onClick={p.onTogglePlay} />
        {p.loading && <div class="preview-loading">Opening the take…</div>}
        {p.mediaError && <div class="preview-loading error">{p.mediaError}</div>}
        {p.soundError && (
          <div class="preview-sound-error" role="status" data-testid="sound-error">
            {p.soundError}
          </div>
        )}
      </div>
    </div>
  );
}
