// Where the recording bar is with the take, as one table of moves. The core owns the take itself
// (starting, recording, paused, stopping); the bar adds the steps that are its own (picking a source,
// the countdown, opening the finished project) and follows the core: a move the table does not have
// is not made, and the command that would have made it is not sent.

export type Phase = "idle" | "picking" | "countdown" | "starting" | "recording" | "paused" | "stopping" | "finalizing";

export type TakeEvent =
  | "pick" // a picker opens
  | "picked" // the picker closed, with a pick or without one
  | "count" // the countdown starts
  | "cancel" // the countdown was cancelled or did not run
  | "start" // the countdown ended: the start is sent
  | "started" // the core answered the start
  | "failed" // the start did not succeed
  | "pause" // the core paused the take (or says it is paused)
  | "resume" // the core resumed the take (or says it is not paused)
  | "stop" // the stop is sent
  | "stopped" // the core answered the stop: the project is opened next
  | "done"; // back to the bar

const MOVES: Record<Phase, Partial<Record<TakeEvent, Phase>>> = {
  idle: { pick: "picking", count: "countdown" },
  picking: { picked: "idle" },
  countdown: { cancel: "idle", start: "starting" },
  starting: { started: "recording", failed: "idle" },
  recording: { pause: "paused", stop: "stopping" },
  paused: { resume: "recording", stop: "stopping" },
  stopping: { stopped: "finalizing", done: "idle" },
  finalizing: { done: "idle" },
};

/** The phase `event` leads to from `phase`, or null when it is not a move from there. */
export function nextPhase(phase: Phase, event: TakeEvent): Phase | null {
  return MOVES[phase][event] ?? null;
}

/** A take runs (recording or paused): the stop, the pause toggle and the controls apply. */
export function takeRuns(phase: Phase): boolean {
  return phase === "recording" || phase === "paused";
}
