import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../../lib/commands";
import type { ProjectManifest } from "../../lib/types";
import { FinalizeError, finalizeRecording } from "./finalize";

type Media = ProjectManifest["media"];

function manifest(media: Partial<Media>): ProjectManifest {
  return {
    version: 3,
    createdAt: "2026-01-01T10:00:00Z",
    modifiedAt: "2026-01-01T10:00:00Z",
    appVersion: "0.1.5",
    recording: {
      durationSeconds: 6.05, originalWidth: 1920, originalHeight: 1080, recordingScale: 1, fps: 60, sourceName: "Main Display",
      sourceType: "screen", sessionStartTimeNs: 0, trackFirstTimestamps: { screen: 0, webcam: 0, mic: 0, cursor: 0 },
    },
    media: {
      screenSegmentsDir: "media/screen/segments", screenPreview: null, webcamSegmentsDir: null, webcamPreview: null,
      micSegmentsDir: null, micPreview: null, cursorDir: "cursor", inputDir: "cursor", ...media,
    },
    editing: { segments: [], zoomKeyframes: [], masks: [], videoStyle: {}, cursorSettings: {}, zoomEnabled: true, playheadPosition: 0 },
  };
}

function fakeCore(m: ProjectManifest | string) {
  const calls: string[] = [];
  setTransport(async (cmd) => {
    calls.push(cmd);
    if (typeof m === "string") throw m;
    return structuredClone(m);
  });
  return calls;
}

const P = "/v/Quorvan/Main Display 2026-01-01 10.00";
const tracks = { webcamSegmentsDir: "media/webcam/segments", micSegmentsDir: "media/mic/segments" };

describe("reading a finished take", () => {
  afterEach(() => setTransport(null));

  it.each([
    ["everything made", { ...tracks, screenPreview: "media/screen/preview_muxed.mp4", webcamPreview: "media/webcam/preview.mp4", micPreview: "media/mic/preview.m4a" }, []],
    ["only the screen recorded", { screenPreview: "media/screen/preview.mp4" }, []],
    ["no camera preview", { ...tracks, screenPreview: "media/screen/preview_muxed.mp4", micPreview: "media/mic/preview.m4a" }, ["The camera recording could not be prepared."]],
    ["no microphone preview", { ...tracks, screenPreview: "media/screen/preview.mp4", webcamPreview: "media/webcam/preview.mp4" }, ["The microphone recording could not be prepared."]],
    ["the sound not muxed", { ...tracks, screenPreview: "media/screen/preview.mp4", webcamPreview: "media/webcam/preview.mp4", micPreview: "media/mic/preview.m4a" }, ["Audio post-processing failed"]],
  ])("%s", async (_what, media, warnings) => {
    const calls = fakeCore(manifest(media as Partial<Media>));
    const steps: string[] = [];
    const r = await finalizeRecording(P, (s) => steps.push(s));
    // Only a read: the core made the take when it stopped it.
    expect(calls).toEqual(["load_project_manifest"]);
    expect(steps).toEqual(["manifest"]);
    expect(r.warnings).toEqual(warnings);
    expect(r.manifest.media.screenPreview).toBe(media.screenPreview);
  });

  it.each([
    ["the manifest does not load", "load failed", "manifest"],
    ["the screen preview was not made", manifest({ ...tracks }), "screen"],
  ])("fails when %s, and the take stays recoverable", async (_what, core, step) => {
    fakeCore(core);
    const err = await finalizeRecording(P).catch((e) => e);
    expect(err).toBeInstanceOf(FinalizeError);
    expect(err).toMatchObject({ step });
  });
});
