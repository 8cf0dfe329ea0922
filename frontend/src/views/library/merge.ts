// Which selected takes can be merged, and in which order they are joined (oldest first).
import type { RecentProjectSummary } from "../../lib/types";

export const MERGE_PHASE_TEXT: Record<string, string> = {
  screen: "Joining the screen recordings",
  webcam: "Joining the camera recordings",
  mic: "Joining the sound",
  events: "Joining the clicks and keys",
  finalize: "Finishing the merged project",
};

/** Why these takes cannot be merged, or null. The core checks again (frame rate, scale, area). */
export function mergeBlocker(takes: readonly Pick<RecentProjectSummary, "originalWidth" | "originalHeight">[]): string | null {
  if (takes.length < 2) return "Select two or more takes to merge them.";
  const [first, ...rest] = takes;
  if (rest.some((t) => t.originalWidth !== first.originalWidth || t.originalHeight !== first.originalHeight))
    return "Only takes of the same size can be merged.";
  return null;
}

export function mergeOrder<T extends Pick<RecentProjectSummary, "createdAt">>(takes: readonly T[]): T[] {
  return [...takes].sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
}
