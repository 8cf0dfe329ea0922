// The page's channel to the shell: named calls, events, windows, dialogs, shortcuts, updates, process
// control and local-file addresses. The shell injects a small channel (window.__quorvanIpc) before the
// page's scripts run; this module is the only one that touches it. Views never import it: they use the
// typed clients in commands.ts, events.ts and shell.ts. (The build also emits it as src/client.js, which
// the gui tests import to drive a page.)

interface Ipc {
  meta: { windowLabel: string };
  post(msg: unknown): Promise<string>;
  callback(fn: (payload: unknown) => void): number;
  drop(id: number): void;
}

declare global {
  interface Window {
    __quorvanIpc?: Ipc;
  }
}

const ipc: Ipc | undefined = typeof window !== "undefined" ? window.__quorvanIpc : undefined;

/** The label of the window this page is shown in (the shell tells it; the page cannot choose it). */
export const windowLabel: string = ipc ? ipc.meta.windowLabel : "";

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
  return String(e);
}

/**
 * Calls a named command of the core (or "plugin:<name>|<command>" of the shell). Resolves with the
 * command's JSON answer; rejects with its error text (a string).
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> | ArrayBuffer | ArrayBufferView = {}): Promise<T> {
  if (!ipc) throw "not running inside Quorvan";
  let msg: unknown;
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
    const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    msg = { cmd, raw: Array.from(bytes) };
  } else {
    msg = { cmd, args: args ?? {} };
  }
  let text: string;
  try {
    text = await ipc.post(msg);
  } catch (e) {
    throw errorText(e);
  }
  return JSON.parse(text) as T;
}

// ---- events ----

export interface EventMessage<P = unknown> {
  event: string;
  id?: number;
  payload: P;
}

/** Listens to an event; resolves with a function that stops listening. */
export async function listen<P = unknown>(event: string, handler: (e: EventMessage<P>) => void): Promise<() => Promise<void>> {
  if (!ipc) throw "not running inside Quorvan";
  const channel = ipc;
  const id = channel.callback((e) => handler(e as EventMessage<P>));
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (e) {
    channel.drop(id);
    throw e;
  }
  return async () => {
    channel.drop(id);
    await invoke("plugin:event|unlisten", { event, eventId: id });
  };
}

/** Listens until the first event. */
export async function once<P = unknown>(event: string, handler: (e: EventMessage<P>) => void): Promise<() => Promise<void>> {
  let stop: (() => Promise<void>) | null = null;
  let done = false;
  stop = await listen<P>(event, (e) => {
    if (done) return;
    done = true;
    if (stop) void stop();
    handler(e);
  });
  return stop;
}

export function emit(event: string, payload: unknown = null): Promise<unknown> {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(label: string, event: string, payload: unknown = null): Promise<unknown> {
  return invoke("plugin:event|emit_to", { target: label, event, payload });
}

// ---- windows ----

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: PhysicalPosition;
  scaleFactor: number;
  workArea?: { x: number; y: number; width: number; height: number };
  primary?: boolean;
  /** See-through parts of windows show what lies below (a compositing manager runs). */
  composited?: boolean;
}

export class AppWindow {
  constructor(public readonly label: string) {}
  #call<T = null>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...args });
  }
  show() { return this.#call("show"); }
  hide() { return this.#call("hide"); }
  close() { return this.#call("close"); }
  setFocus() { return this.#call("set_focus"); }
  center() { return this.#call("center"); }
  setSize(width: number, height: number) { return this.#call("set_size", { width, height }); }
  setPosition(x: number, y: number) { return this.#call("set_position", { x, y }); }
  setAlwaysOnTop(value: boolean) { return this.#call("set_always_on_top", { value }); }
  setDecorations(value: boolean) { return this.#call("set_decorations", { value }); }
  setTitle(value: string) { return this.#call("set_title", { value }); }
  setIgnoreCursorEvents(value: boolean) { return this.#call("set_ignore_cursor_events", { value }); }
  setContentProtected(value: boolean) { return this.#call("set_content_protected", { value }); }
  startDragging() { return this.#call("start_dragging"); }
  toggleMaximize() { return this.#call("toggle_maximize"); }
  isVisible() { return this.#call<boolean>("is_visible"); }
  isFocused() { return this.#call<boolean>("is_focused"); }
  innerSize() { return this.#call<PhysicalSize>("inner_size"); }
  outerPosition() { return this.#call<PhysicalPosition>("outer_position"); }
  scaleFactor() { return this.#call<number>("scale_factor"); }
  currentMonitor() { return this.#call<Monitor | null>("current_monitor"); }
  title() { return this.#call<string>("title"); }
  /** Listens to events sent to every window or to this one. */
  listen<P = unknown>(event: string, handler: (e: EventMessage<P>) => void) { return listen<P>(event, handler); }
  emitTo(label: string, event: string, payload?: unknown) { return emitTo(label, event, payload); }
}

export function getCurrentWindow(): AppWindow {
  return new AppWindow(windowLabel);
}

export function getWindow(label: string): AppWindow {
  return new AppWindow(label);
}

export async function getAllWindows(): Promise<AppWindow[]> {
  const labels = await invoke<string[]>("plugin:window|get_all_windows");
  return labels.map((l) => new AppWindow(l));
}

export interface WindowOptions {
  url?: string;
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  transparent?: boolean;
  decorations?: boolean;
  alwaysOnTop?: boolean;
  skipTaskbar?: boolean;
  resizable?: boolean;
  focus?: boolean;
  visible?: boolean;
  shadow?: boolean;
  title?: string;
  [key: string]: unknown;
}

/**
 * Creates a window at run time (the overlays). `options.url` is a page of the application, with the
 * overlay's parameters in its query ("index.html?displayId=1").
 */
export async function createWindow(label: string, options: WindowOptions = {}): Promise<AppWindow> {
  await invoke("plugin:webview|create_webview_window", { label, options });
  return new AppWindow(label);
}

export function availableMonitors() { return invoke<Monitor[]>("plugin:window|available_monitors"); }
export function primaryMonitor() { return invoke<Monitor | null>("plugin:window|primary_monitor"); }
export function cursorPosition() { return invoke<PhysicalPosition>("plugin:window|cursor_position"); }

// ---- local files ----

/** The address under which the page can load a local file (video, image) through the asset scheme. */
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

// ---- dialogs, files, opener ----

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface MessageDialogOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
  buttons?: unknown;
}

export const dialog = {
  open: (options: OpenDialogOptions = {}) => invoke<string | string[] | null>("plugin:dialog|open", { options }),
  save: (options: SaveDialogOptions = {}) => invoke<string | null>("plugin:dialog|save", { options }),
  message: (message: string, options: MessageDialogOptions = {}) => invoke<unknown>("plugin:dialog|message", { message, ...options }),
};

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export const fs = {
  exists: (path: string) => invoke<boolean>("plugin:fs|exists", { path }),
  readTextFile: (path: string) => invoke<string>("plugin:fs|read_text_file", { path }),
  readFile: async (path: string) => new Uint8Array(await invoke<number[]>("plugin:fs|read_file", { path })),
  readDir: (path: string) => invoke<DirEntry[]>("plugin:fs|read_dir", { path }),
  mkdir: (path: string, options: Record<string, unknown> = {}) => invoke("plugin:fs|mkdir", { path, options }),
  copyFile: (fromPath: string, toPath: string) => invoke("plugin:fs|copy_file", { fromPath, toPath }),
  remove: (path: string, options: Record<string, unknown> = {}) => invoke("plugin:fs|remove", { path, options }),
  rename: (fromPath: string, toPath: string) => invoke("plugin:fs|rename", { fromPath, toPath }),
  writeTextFile: (path: string, contents: string) => invoke("plugin:fs|write", { path, contents }),
  writeFile: (path: string, data: Uint8Array) => invoke("plugin:fs|write", { path, data: Array.from(data) }),
};

export const opener = {
  openUrl: (url: string) => invoke("plugin:opener|open_url", { url }),
  revealItemInDir: (path: string) => invoke("plugin:opener|reveal_item_in_dir", { path }),
};

// ---- global shortcuts ----

export interface ShortcutEvent {
  shortcut: string;
  id?: number;
  state?: "Pressed" | "Released";
}

export async function registerShortcut(shortcut: string, handler: (e: ShortcutEvent) => void): Promise<void> {
  if (!ipc) throw "not running inside Quorvan";
  const channel = ipc;
  const id = channel.callback((e) => handler(e as ShortcutEvent));
  try {
    await invoke("plugin:global-shortcut|register", { shortcuts: [shortcut], handler: id });
  } catch (e) {
    channel.drop(id);
    throw e;
  }
}
export function unregisterShortcut(shortcut: string) {
  return invoke("plugin:global-shortcut|unregister", { shortcuts: [shortcut] });
}
export function isShortcutRegistered(shortcut: string) {
  return invoke<boolean>("plugin:global-shortcut|is_registered", { shortcut });
}

// ---- updates and the process ----

export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

export const updater = {
  /** null when there is nothing newer. */
  check: () => invoke<UpdateInfo | null>("plugin:updater|check"),
  downloadAndInstall: (update: UpdateInfo) => invoke("plugin:updater|download_and_install", { rid: update.rid }),
};

export const process = {
  exit: (code = 0) => invoke("plugin:process|exit", { code }),
  relaunch: () => invoke("plugin:process|restart"),
};
