// The page's client of the shell: named commands, events, windows, dialogs, shortcuts, updates,
// process control and local-file addresses. The shell injects a small channel (window.__quorvanIpc)
// before the page's scripts run; everything else is here.

const ipc = window.__quorvanIpc;

/** The label of the window this page is shown in (the shell tells it; the page cannot choose it). */
export const windowLabel = ipc ? ipc.meta.windowLabel : "";

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

/**
 * Calls a named command of the core (or "plugin:<name>|<command>" of the shell). Resolves with the
 * command's JSON answer; rejects with its error text.
 */
export async function invoke(cmd, args = {}) {
  if (!ipc) throw "not running inside Quorvan";
  let msg;
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
    const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    msg = { cmd, raw: Array.from(bytes) };
  } else {
    msg = { cmd, args: args ?? {} };
  }
  let text;
  try {
    text = await ipc.post(msg);
  } catch (e) {
    throw errorText(e);
  }
  return JSON.parse(text);
}

// ---- events ----

/** Listens to an event; resolves with a function that stops listening. */
export async function listen(event, handler) {
  const id = ipc.callback((e) => handler(e));
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (e) {
    ipc.drop(id);
    throw e;
  }
  return async () => {
    ipc.drop(id);
    await invoke("plugin:event|unlisten", { event, eventId: id });
  };
}

/** Listens until the first event. */
export async function once(event, handler) {
  let stop = null;
  stop = await listen(event, (e) => {
    if (stop) stop();
    handler(e);
  });
  return stop;
}

export function emit(event, payload = null) {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(label, event, payload = null) {
  return invoke("plugin:event|emit_to", { target: label, event, payload });
}

// ---- windows ----

class AppWindow {
  constructor(label) {
    this.label = label;
  }
  #call(command, args = {}) {
    return invoke(`plugin:window|${command}`, { label: this.label, ...args });
  }
  show() { return this.#call("show"); }
  hide() { return this.#call("hide"); }
  close() { return this.#call("close"); }
  setFocus() { return this.#call("set_focus"); }
  center() { return this.#call("center"); }
  setSize(width, height) { return this.#call("set_size", { width, height }); }
  setPosition(x, y) { return this.#call("set_position", { x, y }); }
  setAlwaysOnTop(value) { return this.#call("set_always_on_top", { value }); }
  setDecorations(value) { return this.#call("set_decorations", { value }); }
  setTitle(value) { return this.#call("set_title", { value }); }
  setIgnoreCursorEvents(value) { return this.#call("set_ignore_cursor_events", { value }); }
  setContentProtected(value) { return this.#call("set_content_protected", { value }); }
  startDragging() { return this.#call("start_dragging"); }
  toggleMaximize() { return this.#call("toggle_maximize"); }
  isVisible() { return this.#call("is_visible"); }
  isFocused() { return this.#call("is_focused"); }
  innerSize() { return this.#call("inner_size"); }
  outerPosition() { return this.#call("outer_position"); }
  scaleFactor() { return this.#call("scale_factor"); }
  currentMonitor() { return this.#call("current_monitor"); }
  title() { return this.#call("title"); }
  /** Listens to events sent to every window or to this one. */
  listen(event, handler) { return listen(event, handler); }
  emitTo(label, event, payload) { return emitTo(label, event, payload); }
}

export function getCurrentWindow() {
  return new AppWindow(windowLabel);
}

export function getWindow(label) {
  return new AppWindow(label);
}

export async function getAllWindows() {
  const labels = await invoke("plugin:window|get_all_windows");
  return labels.map((l) => new AppWindow(l));
}

/**
 * Creates a window at run time (the overlays). `options.url` is a page of the application, with the
 * overlay's parameters in its query ("index.html?displayId=1").
 */
export async function createWindow(label, options = {}) {
  await invoke("plugin:webview|create_webview_window", { label, options });
  return new AppWindow(label);
}

export function availableMonitors() { return invoke("plugin:window|available_monitors"); }
export function primaryMonitor() { return invoke("plugin:window|primary_monitor"); }
export function cursorPosition() { return invoke("plugin:window|cursor_position"); }

// ---- local files ----

/** The address under which the page can load a local file (video, image) through the asset scheme. */
export function convertFileSrc(path) {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

// ---- dialogs, files, opener ----

export const dialog = {
  open: (options = {}) => invoke("plugin:dialog|open", { options }),
  save: (options = {}) => invoke("plugin:dialog|save", { options }),
  message: (message, options = {}) => invoke("plugin:dialog|message", { message, ...options }),
};

export const fs = {
  exists: (path) => invoke("plugin:fs|exists", { path }),
  readTextFile: (path) => invoke("plugin:fs|read_text_file", { path }),
  readFile: async (path) => new Uint8Array(await invoke("plugin:fs|read_file", { path })),
  readDir: (path) => invoke("plugin:fs|read_dir", { path }),
  mkdir: (path, options = {}) => invoke("plugin:fs|mkdir", { path, options }),
  copyFile: (fromPath, toPath) => invoke("plugin:fs|copy_file", { fromPath, toPath }),
  remove: (path, options = {}) => invoke("plugin:fs|remove", { path, options }),
  rename: (fromPath, toPath) => invoke("plugin:fs|rename", { fromPath, toPath }),
  writeTextFile: (path, contents) => invoke("plugin:fs|write", { path, contents }),
  writeFile: (path, data) => invoke("plugin:fs|write", { path, data: Array.from(data) }),
};

export const opener = {
  openUrl: (url) => invoke("plugin:opener|open_url", { url }),
  revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { path }),
};

// ---- global shortcuts ----

export async function registerShortcut(shortcut, handler) {
  const id = ipc.callback((e) => handler(e));
  try {
    await invoke("plugin:global-shortcut|register", { shortcuts: [shortcut], handler: id });
  } catch (e) {
    ipc.drop(id);
    throw e;
  }
}
export function unregisterShortcut(shortcut) {
  return invoke("plugin:global-shortcut|unregister", { shortcuts: [shortcut] });
}
export function isShortcutRegistered(shortcut) {
  return invoke("plugin:global-shortcut|is_registered", { shortcut });
}

// ---- updates and the process ----

export const updater = {
  /** null when there is nothing newer; else {rid, version, currentVersion, body, date}. */
  check: () => invoke("plugin:updater|check"),
  downloadAndInstall: (update) => invoke("plugin:updater|download_and_install", { rid: update.rid }),
};

export const process = {
  exit: (code = 0) => invoke("plugin:process|exit", { code }),
  relaunch: () => invoke("plugin:process|restart"),
};
