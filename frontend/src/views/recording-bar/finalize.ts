// After a stop: the core has finished the take as it stopped it (the previews, the sound in the screen
// preview, the manifest and the first cut around the pauses; a recovered take is finished the same
// way). The page reads what was made and tells the user what could not be.
// Without a screen preview the take stays offered for recovery, so a failure on the way loses nothing:
// the user can recover it later from the recording bar.
import { call as defaultCall } from "../../lib/commands";
import type { ProjectManifest } from "../../lib/types";

/** The screen preview with the sound in it, as the core names it (commands/take.hpp). */
export const MUXED_PREVIEW = "media/screen/preview_muxed.mp4";

export type FinalizeStep = "manifest";

export const STEP_TEXT: Record<FinalizeStep, string> = {
  manifest: "Opening the project…",
};

export interface FinalizeResult {
  projectPath: string;
  manifest: ProjectManifest;
  /** Texts of what failed without failing the take (camera, microphone, sound mux). */
  warnings: string[];
}

export class FinalizeError extends Error {
  constructor(
    public readonly step: FinalizeStep | "screen",
    public readonly reason: string,
  ) {
    super(reason);
  }
}

type Call = typeof defaultCall;

export async function finalizeRecording(
  projectPath: string,
  onStep: (step: FinalizeStep) => void = () => {},
  call: Call = defaultCall,
): Promise<FinalizeResult> {
  onStep("manifest");
  let manifest: ProjectManifest;
  try {
    manifest = await call("load_project_manifest", { projectPath });
  } catch (e) {
    throw new FinalizeError("manifest", typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
  }
  const media = manifest.media;
  if (!media.screenPreview) throw new FinalizeError("screen", "the screen recording could not be prepared (the log says why)");
  const warnings: string[] = [];
  if (media.webcamSegmentsDir && !media.webcamPreview) warnings.push("The camera recording could not be prepared.");
  if (media.micSegmentsDir && !media.micPreview) warnings.push("The microphone recording could not be prepared.");
  if (media.micPreview && media.screenPreview !== MUXED_PREVIEW) warnings.push("Audio post-processing failed");
  return { projectPath, manifest, warnings };
}
