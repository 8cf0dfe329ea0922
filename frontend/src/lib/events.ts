// The one typed client of the events: from the core (menu bar, tray, export, merge, upload) and
// between the windows of the page (countdown, webcam bubble, recording controls, pickers).
import { emit as rawEmit, emitTo as rawEmitTo, listen as rawListen } from "./bridge";
import type { CoreEventMap } from "./generated/commands";
import type { CropRect } from "./types";

// The core's events (menu bar, tray, export, merge, upload) come from its command table; the page's own
// events between its windows are named here.
export interface PageEventMap {
  // from the recording controls to the main window
  "menu-pause-recording": null;
  "menu-resume-recording": null;
  // countdown
  "countdown:start": { seconds?: number } | null;
  "countdown:abort": null;
  "countdown:finished": null;
  // webcam bubble
  "webcam-preview:show": { deviceId: string | null; mode: "idle" | "recording" };
  "webcam-preview:hide": null;
  // recording controls
  // `missing`: a short note of the tracks asked for that did not start ("No microphone"), or null
  "recording-controls:show": { missing: string | null };
  "recording-controls:hide": null;
  "recording-controls:set-paused": boolean;
  // pickers
  "screen-overlay:pick": { sourceId: string };
  "window-overlay:pick": { sourceId: string; name: string };
  "area-overlay:pick": { displayId: string; rect: CropRect };
  "screen-overlay:cancel": null;
  "window-overlay:cancel": null;
  "area-overlay:cancel": null;
}

export interface EventMap extends CoreEventMap, PageEventMap {}

export type EventName = keyof EventMap;

export const MENU_EVENTS = [
  "menu-new-recording",
  "menu-open-project",
  "menu-save-project",
  "menu-export-video",
  "menu-stop-recording",
  "menu-toggle-pause-recording",
] as const satisfies readonly EventName[];

export type Unlisten = () => Promise<void>;

/** Listens to one event; resolves with the function that stops listening. */
export function on<K extends EventName>(name: K, handler: (payload: EventMap[K]) => void): Promise<Unlisten> {
  return rawListen<EventMap[K]>(name, (e) => handler(e.payload));
}

/** Sends an event to every window. */
export function emit<K extends EventName>(name: K, payload: EventMap[K]): Promise<unknown> {
  return rawEmit(name, payload);
}

/** Sends an event to one window. */
export function emitTo<K extends EventName>(label: string, name: K, payload: EventMap[K]): Promise<unknown> {
  return rawEmitTo(label, name, payload);
}
