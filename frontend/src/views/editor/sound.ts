// The preview's sound: the microphone's preview, decoded once, played through the page's audio graph
// clip by clip at the output times the picture plays them (each at its speed and volume). Nothing has to
// seek at a cut: the next clip's sound is scheduled to start where the one before ends. The web view
// lets a page make sound only after a click or key press, so `wake` is called in the one that starts
// playback.
import { log } from "../../lib/log";
import { outputLength, scaleOf } from "./model";
import type { Segment } from "../../lib/types";

/** When each clip's sound starts and from where, for playback from source time t in clip i. */
export interface SoundPiece {
  clip: number;
  /** Seconds after the start of playback. */
  at: number;
  /** Seconds into the microphone's preview. */
  from: number;
  /** Seconds of the microphone's preview (played at `rate`). */
  length: number;
  rate: number;
  volume: number;
}

/**
 * The pieces of sound that follow the picture from source time t in clip i: the rest of that clip,
 * then every next clip at its place in the output. `offset` is where the microphone starts against
 * the picture (seconds; its sound at picture time p is at p − offset in its own file).
 */
export function soundPieces(segments: readonly Required<Segment>[], i: number, t: number, offset: number): SoundPiece[] {
  const out: SoundPiece[] = [];
  let at = 0;
  for (let j = Math.max(i, 0); j < segments.length; j++) {
    const s = segments[j];
    const start = j === i ? Math.min(Math.max(t, s.start), s.end) : s.start;
    const k = scaleOf(s);
    const rate = 1 / k;
    let from = start - offset;
    let lead = 0;
    // Before the microphone's first sample there is silence: the piece starts later.
    if (from < 0) {
      lead = -from * k;
      from = 0;
    }
    const length = s.end - offset - from;
    if (length > 1e-3) out.push({ clip: j, at: at + lead, from, length, rate, volume: Math.min(Math.max(s.volume, 0), 1) });
    at += j === i ? (s.end - start) * k : outputLength(s);
  }
  return out;
}

// One sound output for the page, made at the first opening of a take and kept, suspended while no take
// is open: the editor's previews come and go with the takes opened, and none has to make a context
// while the last one's is still closing (the likeliest reason a take opened again once played silent).
let pageOutput: AudioContext | null = null;
function soundOutput(): AudioContext {
  if (!pageOutput || pageOutput.state === "closed") pageOutput = new AudioContext();
  return pageOutput;
}

export class PreviewSound {
  #ctx: AudioContext | null = null;
  #buffer: AudioBuffer | null = null;
  #nodes: AudioScheduledSourceNode[] = [];
  #failed = false;
  #changed = () => this.ready && this.onReady();
  #wakes = 0;
  /** Called once the sound becomes ready (decoded, and the page may sound), so that a playback
   * already under way picks it up where it is. */
  onReady: () => void = () => {};
  /** Why the take's sound cannot be heard, once that is known (null: it can, or the take has none). */
  readonly problem: Promise<string | null>;

  constructor(
    readonly url: string | null,
    readonly offset: number,
  ) {
    if (!url) {
      this.problem = Promise.resolve(null);
      return;
    }
    try {
      this.#ctx = soundOutput();
      this.#ctx.addEventListener("statechange", this.#changed);
    } catch (e) {
      log.warn("[Editor] no audio output for the preview:", e);
      this.problem = Promise.resolve("there is no sound output");
      return;
    }
    this.problem = this.#load(url);
  }

  /** Whether the sound is decoded and the page may play it. */
  get ready(): boolean {
    return !!this.#buffer && this.#ctx?.state === "running";
  }

  /** Where the sound stands, in words (what a test tells when it is not ready). */
  get state(): string {
    if (!this.url) return "the take has no sound";
    if (!this.#ctx) return "no sound output";
    return `${this.#failed ? "not decoded" : this.#buffer ? "decoded" : "decoding"}, output ${this.#ctx.state}, ${this.#wakes} wakes`;
  }

  get failed(): boolean {
    return this.#failed;
  }

  async #load(url: string): Promise<string | null> {
    try {
      const r = await fetch(url);
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      const bytes = await r.arrayBuffer();
      this.#buffer = await this.#ctx!.decodeAudioData(bytes);
      if (this.ready) this.onReady();
      return null;
    } catch (e) {
      this.#failed = true;
      log.warn("[Editor] the microphone's preview could not be decoded:", e);
      return "the microphone's recording could not be read";
    }
  }

  /** Lets the page sound: called in the click or key press that starts playback. */
  wake(): void {
    this.#wakes++;
    if (this.#ctx && this.#ctx.state !== "running") void this.#ctx.resume().catch((e) => log.warn("[Editor] the sound output could not be resumed:", e));
  }

  /** Plays from source time t in clip i, now; what was scheduled before stops. False when it cannot sound (yet). */
  start(segments: readonly Required<Segment>[], i: number, t: number): boolean {
    this.stop();
    const ctx = this.#ctx;
    const buffer = this.#buffer;
    if (!ctx || !buffer || ctx.state !== "running") return false;
    const now = ctx.currentTime;
    for (const p of soundPieces(segments, i, t, this.offset)) {
      if (p.from >= buffer.duration) continue;
      const node = ctx.createBufferSource();
      node.buffer = buffer;
      node.playbackRate.value = p.rate;
      const gain = ctx.createGain();
      gain.gain.value = p.volume;
      node.connect(gain).connect(ctx.destination);
      node.start(now + p.at, p.from, Math.min(p.length, buffer.duration - p.from));
      this.#nodes.push(node);
    }
    return true;
  }

  stop(): void {
    for (const n of this.#nodes) {
      try {
        n.stop();
      } catch {
        // not started yet, or already ended
      }
      n.disconnect();
    }
    this.#nodes = [];
  }

  dispose(): void {
    this.stop();
    const ctx = this.#ctx;
    this.#ctx = null;
    if (!ctx) return;
    ctx.removeEventListener("statechange", this.#changed);
    // Also after a resume still under way (they are done in order). The next take's preview wakes it
    // again in the click that plays.
    if (ctx.state !== "closed") void ctx.suspend().catch(() => {});
  }
}
