// After a stop: turns the recorded tracks into previews and writes what the take is into project.json.
//   1. each recorded track's segments into its preview (screen first; it is required),
//   2. the microphone into a copy of the screen preview, shifted by its offset,
//   3. the manifest: duration, first timestamps and preview paths,
//   4. the first edit document: the clips cut around the pauses.
// Until step 3 has written the screen preview the take stays offered for recovery, so a failure on the
// way loses nothing: the user can recover it later from the recording bar.
import { call as defaultCall } from "../../lib/commands";
import { micOffsetSeconds, segmentsAroundPauses } from "../../lib/segments";
import type { MultiTrackStopResult, ProjectManifest } from "../../lib/types";

export const SCREEN_PREVIEW = "media/screen/preview.mp4";
export const MUXED_PREVIEW = "media/screen/preview_muxed.mp4";
export const WEBCAM_PREVIEW = "media/webcam/preview.mp4";
export const MIC_PREVIEW = "media/mic/preview.m4a";

export type FinalizeStep = "screen" | "webcam" | "mic" | "audio" | "manifest" | "edit";

export const STEP_TEXT: Record<FinalizeStep, string> = {
  screen: "Preparing the screen recording…",
  webcam: "Preparing the camera recording…",
  mic: "Preparing the microphone recording…",
  audio: "Adding the sound to the preview…",
  manifest: "Saving the project…",
  edit: "Saving the first cut…",
};

export interface FinalizeResult {
  projectPath: string;
  manifest: ProjectManifest;
  /** Texts of steps that failed without failing the take (camera, microphone, sound mux). */
  warnings: string[];
}

export class FinalizeError extends Error {
  constructor(
    public readonly step: FinalizeStep,
    public readonly reason: string,
  ) {
    super(reason);
  }
}

type Call = typeof defaultCall;

export async function finalizeRecording(
  projectPath: string,
  stop: MultiTrackStopResult,
  onStep: (step: FinalizeStep) => void = () => {},
  call: Call = defaultCall,
): Promise<FinalizeResult> {
  const warnings: string[] = [];
  const step = async <T,>(name: FinalizeStep, fn: () => Promise<T>): Promise<T> => {
    onStep(name);
    try {
      return await fn();
    } catch (e) {
      throw new FinalizeError(name, typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    }
  };
  const abs = (rel: string) => call("resolve_project_path", { projectPath, relativePath: rel });

  const manifest = await step("manifest", () => call("load_project_manifest", { projectPath }));
  const media = { ...manifest.media };

  // 1. Previews. The screen track is the take; camera and microphone are extras.
  await step("screen", async () =>
    call("remux_segments_to_mp4", { segmentsDir: await abs(media.screenSegmentsDir), outputPath: await abs(SCREEN_PREVIEW) }),
  );
  let screenPreview = SCREEN_PREVIEW;
  let webcamPreview: string | null = null;
  let micPreview: string | null = null;
  if (media.webcamSegmentsDir) {
    try {
      await step("webcam", async () =>
        call("remux_segments_to_mp4", { segmentsDir: await abs(media.webcamSegmentsDir!), outputPath: await abs(WEBCAM_PREVIEW) }),
      );
      webcamPreview = WEBCAM_PREVIEW;
    } catch (e) {
      warnings.push(`The camera recording could not be prepared: ${(e as FinalizeError).reason}`);
    }
  }
  if (media.micSegmentsDir) {
    try {
      await step("mic", async () =>
        call("remux_segments_to_mp4", { segmentsDir: await abs(media.micSegmentsDir!), outputPath: await abs(MIC_PREVIEW) }),
      );
      micPreview = MIC_PREVIEW;
    } catch (e) {
      warnings.push(`The microphone recording could not be prepared: ${(e as FinalizeError).reason}`);
    }
  }

  // 2. The sound in the screen preview.
  if (micPreview) {
    try {
      await step("audio", async () =>
        call("mux_preview_audio_into_video", {
          videoPath: await abs(SCREEN_PREVIEW),
          audioPath: await abs(MIC_PREVIEW),
          audioOffsetSec: micOffsetSeconds(stop),
          outputPath: await abs(MUXED_PREVIEW),
        }),
      );
      screenPreview = MUXED_PREVIEW;
    } catch (e) {
      warnings.push(`Audio post-processing failed: ${(e as FinalizeError).reason}`);
    }
  }

  // 3. The manifest.
  const updated: ProjectManifest = {
    ...manifest,
    recording: {
      ...manifest.recording,
      durationSeconds: stop.durationSeconds,
      trackFirstTimestamps: {
        screen: stop.screenFirstTimestampNs,
        webcam: stop.webcamFirstTimestampNs,
        mic: stop.micFirstTimestampNs,
        cursor: stop.cursorFirstTimestampNs,
      },
    },
    media: { ...media, screenPreview, webcamPreview, micPreview },
  };
  await step("manifest", () => call("update_project_manifest", { projectPath, manifest: updated }));

  // 4. The first cut (the manifest update keeps the stored edit document; this writes it).
  const editing = { ...manifest.editing, segments: segmentsAroundPauses(stop) };
  await step("edit", () => call("update_project_editing_state", { projectPath, editingState: editing }));

  return { projectPath, manifest: { ...updated, editing }, warnings };
}
