// The texts the recording bar shows for what went wrong, in plain words. Errors from the core are
// mostly shown as they come; the few that carry the core's own names are said here instead.

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** What a refused pause or resume means, by the core's refusal code. */
export type PauseRefusal = "no-recording" | "already" | "other";

const PAUSE_REFUSAL = /^rc_(pause|resume) failed: code (-?\d+)$/;

export function pauseRefusal(e: unknown): PauseRefusal {
  const m = PAUSE_REFUSAL.exec(errorText(e));
  if (!m) return "other";
  if (m[2] === "-1") return "no-recording";
  if (m[2] === "-2") return "already";
  return "other";
}

/** The notice for a pause (or resume) that the core refused for another reason than that it already is so. */
export function pauseFailedText(action: "pause" | "resume", e: unknown): string {
  const verb = action === "pause" ? "paused" : "resumed";
  if (pauseRefusal(e) === "no-recording") return `The recording could not be ${verb}: no recording is running.`;
  return `The recording could not be ${verb}: ${plainError(e)}`;
}

// The command layer's own refusals name commands and argument keys: the page sent something the
// core could not read, which the user cannot mend.
const INTERNAL = [/^invalid args `/, /^Command \S+ not found$/];

/** The core's error text, or plain words for one that only names the program's insides. */
export function plainError(e: unknown): string {
  const text = errorText(e);
  if (INTERNAL.some((r) => r.test(text))) return "the program could not handle the request (the log has the details)";
  if (PAUSE_REFUSAL.test(text)) return "the recorder refused it";
  return text;
}

/** The controls' short note of the tracks asked for that did not start; null when all did. */
export function missingTrackLabel(
  asked: { webcamEnabled: boolean; micEnabled: boolean },
  started: { webcamStarted: boolean; micStarted: boolean },
): string | null {
  const mic = asked.micEnabled && !started.micStarted;
  const camera = asked.webcamEnabled && !started.webcamStarted;
  if (mic && camera) return "No microphone or camera";
  if (mic) return "No microphone";
  if (camera) return "No camera";
  return null;
}

/**
 * What the user is told about a take that started without a track they asked for: a camera or a
 * microphone that could not be started (the take runs on without it).
 */
export function missingTrackNotices(
  asked: { webcamEnabled: boolean; micEnabled: boolean },
  started: { webcamStarted: boolean; micStarted: boolean },
): string[] {
  const out: string[] = [];
  if (asked.micEnabled && !started.micStarted) {
    out.push("The microphone could not be started: this recording has no sound from it.");
  }
  if (asked.webcamEnabled && !started.webcamStarted) {
    out.push("The camera could not be started: this recording has no camera picture.");
  }
  return out;
}
