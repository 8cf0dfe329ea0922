import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../../lib/commands";
import type { MultiTrackStopResult, ProjectManifest } from "../../lib/types";
import { FinalizeError, finalizeRecording } from "./finalize";

const S = 1e9;
const stop: MultiTrackStopResult = {
  success: true,
  sessionStartTimeNs: 100 * S,
  sessionEndTimeNs: 106.05 * S,
  durationSeconds: 6.05,
  screenFrameCount: 360,
  webcamFrameCount: 0,
  screenFirstTimestampNs: 100.05 * S,
  webcamFirstTimestampNs: 100.2 * S,
  micFirstTimestampNs: 100.3 * S,
  cursorFirstTimestampNs: 100.01 * S,
  pausedIntervalsNs: [[102.05 * S, 103.05 * S]],
  error: null,
};

function manifest(withWebcam: boolean, withMic: boolean): ProjectManifest {
  return {
    version: 3,
    createdAt: "2026-01-01T10:00:00Z",
    modifiedAt: "2026-01-01T10:00:00Z",
    appVersion: "0.1.5",
    recording: {
      durationSeconds: 0, originalWidth: 1920, originalHeight: 1080, recordingScale: 1, fps: 60, sourceName: "Main Display",
      sourceType: "screen", sessionStartTimeNs: 100 * S, trackFirstTimestamps: { screen: 0, webcam: 0, mic: 0, cursor: 0 },
    },
    media: {
      screenSegmentsDir: "media/screen/segments", screenPreview: null,
      webcamSegmentsDir: withWebcam ? "media/webcam/segments" : null, webcamPreview: null,
      micSegmentsDir: withMic ? "media/mic/segments" : null, micPreview: null, cursorDir: "cursor", inputDir: "cursor",
    },
    editing: { segments: [], zoomKeyframes: [], masks: [], videoStyle: {}, cursorSettings: {}, zoomEnabled: true, playheadPosition: 0 },
  };
}

/** A core that records the calls and fails the ones named in `failing` (by command and, for remux, track). */
function fakeCore(m: ProjectManifest, failing: string[] = []) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setTransport(async (cmd, args) => {
    calls.push({ cmd, args });
    const key = cmd === "remux_segments_to_mp4" ? `remux:${String(args.segmentsDir).split("/").slice(-2, -1)[0]}` : cmd;
    if (failing.includes(key)) throw `${key} failed`;
    switch (cmd) {
      case "load_project_manifest": return structuredClone(m);
      case "resolve_project_path": return `${args.projectPath}/${args.relativePath}`;
      case "remux_segments_to_mp4": return args.outputPath;
      case "mux_preview_audio_into_video": return args.outputPath;
      default: return null;
    }
  });
  return calls;
}

const P = "/v/Quorvan/Main Display 2026-01-01 10.00";
const names = (calls: { cmd: string }[]) => calls.map((c) => c.cmd).filter((c) => c !== "resolve_project_path");

describe("finalising a take", () => {
  afterEach(() => setTransport(null));

  it("makes every preview, muxes the sound with the microphone's offset, then saves manifest and first cut", async () => {
    const calls = fakeCore(manifest(true, true));
    const steps: string[] = [];
    const r = await finalizeRecording(P, stop, (s) => steps.push(s));
    expect(names(calls)).toEqual([
      "load_project_manifest", "remux_segments_to_mp4", "remux_segments_to_mp4", "remux_segments_to_mp4",
      "mux_preview_audio_into_video", "update_project_manifest", "update_project_editing_state",
    ]);
    expect(steps).toEqual(["manifest", "screen", "webcam", "mic", "audio", "manifest", "edit"]);
    const mux = calls.find((c) => c.cmd === "mux_preview_audio_into_video")!.args;
    expect(mux.audioOffsetSec).toBeCloseTo(0.25, 6);
    expect(mux).toMatchObject({ videoPath: `${P}/media/screen/preview.mp4`, audioPath: `${P}/media/mic/preview.m4a`, outputPath: `${P}/media/screen/preview_muxed.mp4` });
    const saved = calls.find((c) => c.cmd === "update_project_manifest")!.args.manifest as ProjectManifest;
    expect(saved.recording.durationSeconds).toBe(6.05);
    expect(saved.recording.trackFirstTimestamps).toEqual({ screen: 100.05 * S, webcam: 100.2 * S, mic: 100.3 * S, cursor: 100.01 * S });
    expect(saved.media).toMatchObject({ screenPreview: "media/screen/preview_muxed.mp4", webcamPreview: "media/webcam/preview.mp4", micPreview: "media/mic/preview.m4a" });
    const cut = calls.find((c) => c.cmd === "update_project_editing_state")!.args.editingState as ProjectManifest["editing"];
    expect(cut.segments.map((s) => [+s.start.toFixed(3), +s.end.toFixed(3)])).toEqual([[0, 2], [3, 6]]);
    expect(r.warnings).toEqual([]);
  });

  it("records only the screen when nothing else was recorded", async () => {
    const calls = fakeCore(manifest(false, false));
    const r = await finalizeRecording(P, stop);
    expect(names(calls)).toEqual(["load_project_manifest", "remux_segments_to_mp4", "update_project_manifest", "update_project_editing_state"]);
    expect(r.manifest.media).toMatchObject({ screenPreview: "media/screen/preview.mp4", webcamPreview: null, micPreview: null });
  });

  it.each([
    ["the manifest does not load", "load_project_manifest", "manifest"],
    ["the screen remux fails", "remux:screen", "screen"],
    ["the manifest is not saved", "update_project_manifest", "manifest"],
    ["the first cut is not saved", "update_project_editing_state", "edit"],
  ])("stops with the command's text when %s", async (_what, failing, step) => {
    const calls = fakeCore(manifest(true, true), [failing]);
    const err = await finalizeRecording(P, stop).catch((e) => e);
    expect(err).toBeInstanceOf(FinalizeError);
    expect(err).toMatchObject({ step, reason: `${failing} failed` });
    // Nothing after the failed step: a take whose screen preview was never written stays recoverable.
    if (failing !== "update_project_manifest" && failing !== "update_project_editing_state")
      expect(names(calls)).not.toContain("update_project_manifest");
  });

  it.each([
    ["camera remux", "remux:webcam", "The camera recording could not be prepared: remux:webcam failed", { webcamPreview: null, screenPreview: "media/screen/preview_muxed.mp4" }],
    ["microphone remux", "remux:mic", "The microphone recording could not be prepared: remux:mic failed", { micPreview: null, screenPreview: "media/screen/preview.mp4" }],
    ["sound mux", "mux_preview_audio_into_video", "Audio post-processing failed: mux_preview_audio_into_video failed", { micPreview: "media/mic/preview.m4a", screenPreview: "media/screen/preview.mp4" }],
  ])("keeps the take when the %s fails, with a warning", async (_what, failing, warning, media) => {
    const calls = fakeCore(manifest(true, true), [failing]);
    const r = await finalizeRecording(P, stop);
    expect(r.warnings).toEqual([warning]);
    expect(r.manifest.media).toMatchObject(media);
    expect(names(calls)).toContain("update_project_editing_state");
  });
});
