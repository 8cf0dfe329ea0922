// The first clips of a take: the screen track's timeline with the pauses cut out.
import type { MultiTrackStopResult, Segment } from "./types";

/** Clips shorter than this (seconds) are left out: a pause right at the start or the end. */
export const MIN_SEGMENT_SECONDS = 1 / 60;

type StopTimes = Pick<
  MultiTrackStopResult,
  "sessionStartTimeNs" | "sessionEndTimeNs" | "durationSeconds" | "screenFirstTimestampNs" | "pausedIntervalsNs"
>;

/**
 * Times on the screen track are seconds from its first frame; without one (0), from the session
 * start. The track runs on through the pauses, so each pause is a stretch of it to leave out.
 */
export function trackDurationSeconds(stop: StopTimes): number {
  const origin = stop.screenFirstTimestampNs > 0 ? stop.screenFirstTimestampNs : stop.sessionStartTimeNs;
  if (origin > 0 && stop.sessionEndTimeNs > origin) return (stop.sessionEndTimeNs - origin) / 1e9;
  return Math.max(0, stop.durationSeconds);
}

export function segmentsAroundPauses(stop: StopTimes, makeId: (index: number) => string = (i) => `segment-${i + 1}`): Segment[] {
  const origin = stop.screenFirstTimestampNs > 0 ? stop.screenFirstTimestampNs : stop.sessionStartTimeNs;
  const end = trackDurationSeconds(stop);
  // The pauses in track seconds, inside the track, in time order, overlapping ones joined.
  const cuts = stop.pausedIntervalsNs
    .filter(([a, b]) => Number.isFinite(a) && Number.isFinite(b) && b > a)
    .map(([a, b]) => [Math.min(end, Math.max(0, (a - origin) / 1e9)), Math.min(end, Math.max(0, (b - origin) / 1e9))] as const)
    .filter(([a, b]) => b > a)
    .sort((p, q) => p[0] - q[0]);
  const merged: [number, number][] = [];
  for (const [a, b] of cuts) {
    const last = merged[merged.length - 1];
    if (last && a <= last[1]) last[1] = Math.max(last[1], b);
    else merged.push([a, b]);
  }
  const clips: [number, number][] = [];
  let at = 0;
  for (const [a, b] of merged) {
    clips.push([at, a]);
    at = b;
  }
  clips.push([at, end]);
  const kept = clips.filter(([a, b]) => b - a >= MIN_SEGMENT_SECONDS);
  // A take that was paused from start to end still gets one clip: the editor needs something to show.
  const chosen = kept.length > 0 ? kept : [[0, end] as [number, number]];
  return chosen.map(([start, stopAt], i) => ({
    id: makeId(i),
    start,
    end: stopAt,
    timeScale: 1,
    hideCursor: false,
    disableSmoothMouseMovement: false,
    volume: 1,
    fadeInSec: 0,
    fadeOutSec: 0,
  }));
}

/** Seconds by which the microphone starts after the picture; 0 when either first timestamp is unknown. */
export function micOffsetSeconds(stop: Pick<MultiTrackStopResult, "micFirstTimestampNs" | "screenFirstTimestampNs">): number {
  if (stop.micFirstTimestampNs <= 0 || stop.screenFirstTimestampNs <= 0) return 0;
  return (stop.micFirstTimestampNs - stop.screenFirstTimestampNs) / 1e9;
}
