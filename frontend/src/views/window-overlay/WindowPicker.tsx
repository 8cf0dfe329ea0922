// The window picker on one display: the window under the cursor (window layout every 250 ms, cursor
// every 30 ms) is outlined with its name; a click picks it, Escape cancels. Only windows that can be
// recorded are offered (the source list's windows: other programs' normal windows). On a Wayland
// desktop no program sees the others' windows: the layout then holds one entry that stands for the
// window the desktop's own dialog asks for when the recording starts, and the picker says so.
import { useEffect, useState } from "preact/hooks";
import "../screen-overlay/picker.css";
import { call } from "../../lib/commands";
import { emit } from "../../lib/events";
import { IconWindow } from "../../lib/icons";
import { overlayParams } from "../../lib/overlay-params";
import { getCurrentWindow } from "../../lib/shell";
import type { WindowLayoutEntry } from "../../lib/types";
import { CancelButton, useEscapeCancels } from "../screen-overlay/ScreenPicker";

export const LAYOUT_POLL_MS = 250;
export const CURSOR_POLL_MS = 30;
export const SOURCES_POLL_MS = 2500;

/**
 * The front-most recordable window under a point (global points); the layout is front-most first.
 * Windows that cannot be recorded (ours, the pickers themselves among them) are looked through.
 */
export function windowAt(layout: readonly WindowLayoutEntry[], allowed: ReadonlySet<string>, x: number, y: number): WindowLayoutEntry | null {
  for (const w of layout) {
    if (w.width <= 0 || w.height <= 0 || !allowed.has(w.id)) continue;
    if (x >= w.x && y >= w.y && x < w.x + w.width && y < w.y + w.height) return w;
  }
  return null;
}

/**
 * Where the picked window's name goes: above the window's top edge when there is room (growing
 * upwards when a long name wraps), else just inside it; never past the display's right edge.
 */
export function labelPlace(left: number, top: number): Record<string, string> {
  const x = Math.max(8, left);
  const place: Record<string, string> = { left: `${x}px`, maxWidth: `min(640px, calc(100vw - ${x + 8}px))` };
  if (top > 40) place.bottom = `calc(100% - ${top - 4}px)`;
  else place.top = `${Math.max(8, top + 8)}px`;
  return place;
}

/** The source id of the window that the desktop's dialog asks for when the recording starts (Wayland). */
export const PORTAL_WINDOW_ID = "window:0:0";

/** The entry that stands for the desktop's own window choice, when the layout has one. */
export function portalWindow(layout: readonly WindowLayoutEntry[]): WindowLayoutEntry | null {
  return layout.find((w) => w.id === PORTAL_WINDOW_ID) ?? null;
}

export default function WindowPicker() {
  const p = overlayParams(location.search);
  const [layout, setLayout] = useState<WindowLayoutEntry[]>([]);
  const [names, setNames] = useState<Map<string, string>>(new Map());
  const [cursor, setCursor] = useState<{ x: number; y: number } | null>(null);
  useEscapeCancels("window-overlay:cancel");

  useEffect(() => {
    let live = true;
    const poll = (ms: number, fn: () => Promise<void>) => {
      let busy = false;
      const tick = async () => {
        if (busy || !live) return;
        busy = true;
        try {
          await fn();
        } catch {
          // The next round asks again.
        } finally {
          busy = false;
        }
      };
      void tick();
      return window.setInterval(tick, ms);
    };
    const timers = [
      poll(SOURCES_POLL_MS, async () => {
        const s = await call("get_sources");
        if (live) setNames(new Map(s.filter((x) => !x.isScreen).map((x) => [x.id, x.name])));
      }),
      poll(LAYOUT_POLL_MS, async () => {
        const l = await call("get_window_layout");
        if (live) setLayout(l);
      }),
      poll(CURSOR_POLL_MS, async () => {
        const c = await call("get_cursor_position");
        if (live) setCursor((old) => (old && old.x === c.x && old.y === c.y ? old : c));
      }),
    ];
    return () => {
      live = false;
      timers.forEach((t) => window.clearInterval(t));
    };
  }, []);

  const allowed = new Set(names.keys());
  const portal = portalWindow(layout);
  if (portal) {
    const portalName = names.get(portal.id) ?? portal.title;
    const pick = () => void emit("window-overlay:pick", { sourceId: portal.id, name: portalName });
    document.body.dataset.hover = "";
    return (
      <div class="picker window portal" data-testid="window-picker" data-portal="true" onClick={pick}>
        <div class="picker-card">
          <IconWindow />
          <span class="title">Your desktop will ask which window</span>
          <span class="hint" data-testid="portal-hint">
            This desktop does not show its windows to other programs. When the recording starts, it asks you which window to
            share.
          </span>
          <button
            class="qv-btn primary picker-continue"
            data-testid="portal-continue"
            onClick={(e) => {
              e.stopPropagation();
              pick();
            }}
          >
            Continue
          </button>
        </div>
        <CancelButton event="window-overlay:cancel" />
      </div>
    );
  }
  const hit = cursor ? windowAt(layout, allowed, cursor.x, cursor.y) : null;
  const name = hit ? (names.get(hit.id) ?? (hit.title || hit.appName || "Window")) : null;
  document.body.dataset.hover = hit ? hit.id : "";

  return (
    <div
      class="picker window"
      data-testid="window-picker"
      onMouseEnter={() => void getCurrentWindow().setFocus().catch(() => {})}
      onClick={() => {
        if (hit && name !== null) void emit("window-overlay:pick", { sourceId: hit.id, name });
      }}
    >
      {hit && name !== null ? (
        <>
          <div
            class="pick-outline"
            style={{ left: `${hit.x - p.x}px`, top: `${hit.y - p.y}px`, width: `${hit.width}px`, height: `${hit.height}px` }}
          />
          <div
            class="pick-label"
            data-testid="window-name"
            style={labelPlace(hit.x - p.x, hit.y - p.y)}
          >
            {name}
          </div>
        </>
      ) : (
        <div class="picker-card">
          <IconWindow />
          <span class="title">Choose a window</span>
          <span class="hint">Point at the window to record and click it</span>
        </div>
      )}
      <CancelButton event="window-overlay:cancel" />
    </div>
  );
}
