// Which view a window shows, by its label: the four configured windows by name, the overlays made at
// run time by their label's prefix ("screen-overlay-0", "window-overlay-1", ...).
export type ViewName =
  | "main"
  | "countdown"
  | "webcam-preview"
  | "recording-controls"
  | "recording-overlay"
  | "screen-overlay"
  | "window-overlay"
  | "area-overlay"
  | "unknown";

export const OVERLAY_PREFIXES = ["screen-overlay-", "window-overlay-", "area-overlay-"] as const;

export function viewOf(label: string): ViewName {
  switch (label) {
    case "main":
    case "countdown":
    case "webcam-preview":
    case "recording-controls":
    case "recording-overlay":
      return label;
  }
  for (const prefix of OVERLAY_PREFIXES)
    if (label.startsWith(prefix) && /^\d+$/.test(label.slice(prefix.length))) return prefix.slice(0, -1) as ViewName;
  return "unknown";
}

/** The overlay's number from its label ("window-overlay-2" gives 2), or null. */
export function overlayIndex(label: string): number | null {
  const m = /-(\d+)$/.exec(label);
  return m ? Number(m[1]) : null;
}
