import { describe, expect, it } from "vitest";
import { missingTrackNotices, pauseFailedText, pauseRefusal, plainError } from "./messages";
import { nextPhase, takeRuns, type Phase, type TakeEvent } from "./take";

function walk(from: Phase, events: TakeEvent[]): Phase | null {
  let phase: Phase | null = from;
  for (const e of events) {
    if (phase === null) return null;
    phase = nextPhase(phase, e);
  }
  return phase;
}

describe("the take's phase", () => {
  it.each<[string, TakeEvent[], Phase | null]>([
    ["a take with two pauses", ["count", "start", "started", "pause", "resume", "pause", "stop", "stopped", "done"], "idle"],
    ["a stop while paused", ["count", "start", "started", "pause", "stop"], "stopping"],
    ["a cancelled countdown", ["count", "cancel"], "idle"],
    ["a start that failed", ["count", "start", "failed"], "idle"],
    ["a stop that failed", ["count", "start", "started", "stop", "done"], "idle"],
    ["a pick, with or without a source", ["pick", "picked"], "idle"],
    // What the bar refuses: every one of these would send a command the take is not ready for.
    ["a pause while starting", ["count", "start", "pause"], null],
    ["a stop while starting", ["count", "start", "stop"], null],
    ["a pause during a stop", ["count", "start", "started", "stop", "pause"], null],
    ["a resume that is not paused", ["count", "start", "started", "resume"], null],
    ["a second pause", ["count", "start", "started", "pause", "pause"], null],
    ["a start without the countdown", ["start"], null],
    ["a second countdown", ["count", "count"], null],
    ["a pick during a take", ["count", "start", "started", "pick"], null],
  ])("%s", (_, events, end) => {
    expect(walk("idle", events)).toBe(end);
  });

  it("runs while recording or paused only", () => {
    const all: Phase[] = ["idle", "picking", "countdown", "starting", "recording", "paused", "stopping", "finalizing"];
    expect(all.filter(takeRuns)).toEqual(["recording", "paused"]);
  });
});

describe("what a refused pause or resume says", () => {
  it.each<[string, unknown, string]>([
    ["pause", "rc_pause failed: code -1", "The recording could not be paused: no recording is running."],
    ["resume", "rc_resume failed: code -1", "The recording could not be resumed: no recording is running."],
    ["pause", new Error("rc_pause failed: code -7"), "The recording could not be paused: the recorder refused it"],
    ["pause", "The disk is full", "The recording could not be paused: The disk is full"],
  ])("%s refused with %s", (action, error, text) => {
    expect(pauseFailedText(action as "pause" | "resume", error)).toBe(text);
  });

  it("tells the refusals apart by their code", () => {
    expect(pauseRefusal("rc_pause failed: code -2")).toBe("already");
    expect(pauseRefusal("rc_resume failed: code -2")).toBe("already");
    expect(pauseRefusal("rc_resume failed: code -1")).toBe("no-recording");
    expect(pauseRefusal("Already recording")).toBe("other");
  });

  it("keeps the core's own texts and words the command layer's refusals plainly", () => {
    expect(plainError("Failed to start screen recording (error: -3): There is no display 7")).toBe(
      "Failed to start screen recording (error: -3): There is no display 7",
    );
    const plain = plainError("invalid args `cropRect` for command `start_multi_track_recording`: invalid length 3");
    expect(plain).not.toMatch(/cropRect|start_multi_track_recording/);
    expect(plainError("Command start_everything not found")).not.toMatch(/start_everything/);
  });
});

describe("a take that started without a track it asked for", () => {
  it.each<[string, { webcamEnabled: boolean; micEnabled: boolean }, { webcamStarted: boolean; micStarted: boolean }, number]>([
    ["the microphone did not start", { webcamEnabled: false, micEnabled: true }, { webcamStarted: false, micStarted: false }, 1],
    ["neither did", { webcamEnabled: true, micEnabled: true }, { webcamStarted: false, micStarted: false }, 2],
    ["both started", { webcamEnabled: true, micEnabled: true }, { webcamStarted: true, micStarted: true }, 0],
    ["none was asked for", { webcamEnabled: false, micEnabled: false }, { webcamStarted: false, micStarted: false }, 0],
  ])("%s", (_, asked, started, count) => {
    const texts = missingTrackNotices(asked, started);
    expect(texts).toHaveLength(count);
    if (asked.micEnabled && !started.micStarted) expect(texts[0]).toMatch(/^The microphone could not be started/);
  });
});
