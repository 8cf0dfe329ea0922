// What an overlay window reads from its page address: its display and, for the recording overlay,
// the recorded rectangle. Numbers that do not read give 0.
export interface OverlayParams {
  displayId: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  /** The pick starts the recording (the picker was opened by Record), rather than only choosing. */
  thenRecord: boolean;
}

export function overlayParams(search: string): OverlayParams {
  const q = new URLSearchParams(search);
  const num = (k: string) => {
    const v = Number(q.get(k));
    return Number.isFinite(v) ? v : 0;
  };
  return { displayId: q.get("displayId") ?? "", name: q.get("name") ?? "", x: num("x"), y: num("y"), width: num("width"), height: num("height"), thenRecord: q.get("then") === "record" };
}
