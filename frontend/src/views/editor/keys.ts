// The pressed-shortcut overlay, by the export's rule: the newest key press with Super, Ctrl or Alt held
// that is younger than the display duration, fading during its last 0.2 s. A key press is the input
// tap's "keyDown" (older takes may hold "keypress"); Shift alone makes no shortcut.
import type { AnimEvent } from "./animation";
import type { ShortcutOverlaySettings, ShortcutPosition } from "./model";

export interface ShortcutShown {
  hasCommand: boolean;
  hasControl: boolean;
  hasOption: boolean;
  hasShift: boolean;
  key: string;
  opacity: number;
  position: ShortcutPosition;
}

export const isShortcutPress = (e: AnimEvent) => (e.type === "keyDown" || e.type === "keypress") && !!(e.hasCommand || e.hasControl || e.hasOption);

/** The overlay at source time t (seconds), or null; `events` in ascending time (ms). */
export function shortcutAt(o: ShortcutOverlaySettings | null | undefined, events: readonly AnimEvent[], t: number): ShortcutShown | null {
  if (!o || !o.enabled) return null;
  const D = o.displayDuration > 0 ? o.displayDuration : 1.5;
  const A = o.opacity > 0 ? o.opacity : 0.9;
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (!isShortcutPress(e)) continue;
    const age = t - e.timestamp / 1000;
    if (age < 0 || age >= D) continue;
    const fade = age > D - 0.2 ? 1 - (age - (D - 0.2)) / 0.2 : 1;
    return {
      hasCommand: !!e.hasCommand,
      hasControl: !!e.hasControl,
      hasOption: !!e.hasOption,
      hasShift: !!e.hasShift,
      key: e.character ?? "",
      opacity: A * fade,
      position: o.position,
    };
  }
  return null;
}

/** The overlay's pill in output pixels (W × H): 12 px of margin, a 20 px badge every 26 px per held modifier. */
export function shortcutPill(s: ShortcutShown, W: number, H: number) {
  const n = [s.hasCommand, s.hasOption, s.hasControl, s.hasShift].filter(Boolean).length;
  const width = 12 + 26 * n + 12;
  let x = (W - width) / 2;
  let y = H - 76;
  if (s.position === "bottom-left") x = 40;
  else if (s.position === "bottom-right") x = W - width - 40;
  else if (s.position === "top-center") y = 40;
  return { x, y, width, height: 36, radius: 18, badges: n };
}
