// The recording flow behind the recording bar, in the main window: source, camera and microphone
// choices, the level meter, the countdown, start, pause and resume, stop and the finalisation of the
// take, the global shortcuts and the menu and tray events. One instance per main window.
import { call } from "../../lib/commands";
import { on, emitTo } from "../../lib/events";
import { log } from "../../lib/log";
import { areaSourceId, displayAt, trackingBounds } from "../../lib/bounds";
import { formatBytes } from "../../lib/format";
import {
  chooseDevice,
  loadRecorderConfig,
  saveRecorderConfig,
  type RecorderConfig,
  type SourceKind,
} from "../../lib/recorder-config";
import {
  availableMonitors,
  createWindow,
  getCurrentWindow,
  getWindow,
  process,
  registerShortcut,
  unregisterShortcut,
  updater,
  type UpdateInfo,
} from "../../lib/shell";
import { Store } from "../../lib/store";
import type { CaptureDeviceInfo, CropRect, DisplayInfo, RecoverableProject, WindowBounds } from "../../lib/types";
import { FinalizeError, STEP_TEXT, finalizeRecording, type FinalizeStep } from "./finalize";
import { closeOverlays, pickSource, type Pick } from "./pickers";

export const MIN_FREE_BYTES = 1_000_000_000;
export const LEVEL_POLL_MS = 50;
export const SOURCES_POLL_MS = 2500;
/** How long the windows beneath the bar get to draw themselves before a picker's still is taken. */
export const UNCOVER_MS = 250;
export const SHORTCUT_RECORD = "CmdOrCtrl+Shift+R";
export const SHORTCUT_PAUSE = "CmdOrCtrl+Shift+P";
/** Longest wait for the countdown window's answer (it counts 3 s). */
export const COUNTDOWN_LIMIT_MS = 10_000;

export type ChosenSource =
  | { kind: "display"; sourceId: string; name: string; display: DisplayInfo }
  | { kind: "window"; sourceId: string; name: string; display: DisplayInfo | null }
  | { kind: "area"; sourceId: string; name: string; display: DisplayInfo; rect: CropRect };

export type Phase = "idle" | "picking" | "countdown" | "starting" | "recording" | "stopping" | "finalizing";

export interface Notice {
  kind: "error" | "warning" | "info";
  text: string;
}

export interface RecorderState {
  phase: Phase;
  paused: boolean;
  config: RecorderConfig;
  source: ChosenSource | null;
  displays: DisplayInfo[];
  cameras: CaptureDeviceInfo[];
  mics: CaptureDeviceInfo[];
  /** The devices in use: the stored choice when listed, else the first entry. */
  webcamId: string | null;
  micId: string | null;
  devicesLoaded: boolean;
  level: number;
  notices: Notice[];
  step: string | null;
  update: UpdateInfo | null;
  installing: boolean;
  recoverable: RecoverableProject[];
  recovering: string | null;
}

/** What the recorder needs of the main window's navigation. */
export interface RecorderHost {
  /** `recovered`: the project is a take brought back by recovery, not one that just stopped. */
  openLibrary(projectPath?: string, recovered?: boolean): void;
  showBar(): void;
  barVisible(): boolean;
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export class Recorder {
  readonly store: Store<RecorderState>;
  #host: RecorderHost;
  #levelTimer: number | null = null;
  #levelDevice: string | null | undefined = undefined;
  #sourcesTimer: number | null = null;
  #micAllowed = true;
  #tracking = false;
  #projectPath: string | null = null;
  #countdown: { settle(finished: boolean): void } | null = null;
  #bubble: string | null = null;
  #names = new Map<string, string>();
  #composited = false;
  /** The bubble would be in the take's own picture (X11 cannot keep a window out): hidden for the take. */
  #bubbleOut = false;

  constructor(host: RecorderHost) {
    this.#host = host;
    const storage = localStore();
    this.store = new Store<RecorderState>({
      phase: "idle",
      paused: false,
      config: storage ? loadRecorderConfig(storage) : loadRecorderConfig({ getItem: () => null, setItem: () => {} }),
      source: null,
      displays: [],
      cameras: [],
      mics: [],
      webcamId: null,
      micId: null,
      devicesLoaded: false,
      level: 0,
      notices: [],
      step: null,
      update: null,
      installing: false,
      recoverable: [],
      recovering: null,
    });
  }

  get state(): RecorderState {
    return this.store.state;
  }

  // ---- start-up ----

  async init(): Promise<void> {
    await Promise.all([
      this.#listen(),
      this.#registerShortcuts(),
      this.refreshDevices(),
      this.refreshSources(),
      this.#checkPermissions(),
    ]);
    this.#sourcesTimer = window.setInterval(() => {
      if (this.state.phase === "idle" && this.#host.barVisible()) void this.refreshSources();
    }, SOURCES_POLL_MS);
    document.addEventListener("visibilitychange", () => this.sync());
    window.addEventListener("focus", () => {
      if (this.state.phase === "idle") {
        void this.refreshSources();
        void this.refreshDevices();
      }
    });
    this.sync();
    void this.refreshRecoverable();
    void this.#checkForUpdate();
  }

  async #listen(): Promise<void> {
    await Promise.all([
      on("menu-stop-recording", () => void this.stop()),
      on("menu-toggle-pause-recording", () => void this.togglePause()),
      on("menu-pause-recording", () => void this.pause()),
      on("menu-resume-recording", () => void this.resume()),
      on("menu-new-recording", () => {
        if (this.state.phase === "idle") {
          this.#host.showBar();
          void getCurrentWindow().show().then(() => getCurrentWindow().setFocus());
        }
      }),
      on("menu-open-project", () => {
        if (this.state.phase === "idle") this.#host.openLibrary();
      }),
      on("countdown:finished", () => this.#countdown?.settle(true)),
      on("countdown:abort", () => this.#countdown?.settle(false)),
    ]);
  }

  async #registerShortcuts(): Promise<void> {
    const pressed = (fn: () => void) => (e: { state?: string }) => {
      if (e.state === undefined || e.state === "Pressed") fn();
    };
    for (const [key, fn] of [
      [SHORTCUT_RECORD, () => void this.recordShortcut()],
      [SHORTCUT_PAUSE, () => void this.togglePause()],
    ] as const) {
      try {
        await registerShortcut(key, pressed(fn));
      } catch (e) {
        log.warn(`could not register ${key}:`, e);
      }
    }
  }

  async #checkPermissions(): Promise<void> {
    try {
      this.#micAllowed = await call("check_microphone_permission");
    } catch (e) {
      log.warn("microphone permission check failed:", e);
    }
  }

  async #checkForUpdate(): Promise<void> {
    try {
      const update = await updater.check();
      if (update) this.store.set({ update });
    } catch (e) {
      log.info("update check failed:", e);
    }
  }

  async refreshDevices(): Promise<void> {
    try {
      const [cameras, mics] = await Promise.all([call("get_cameras"), call("get_microphones")]);
      const config = { ...this.state.config };
      const cam = chooseDevice(config.webcamId, cameras);
      const mic = chooseDevice(config.micId, mics);
      if (cam.remember) config.webcamId = cam.id;
      if (mic.remember) config.micId = mic.id;
      this.#saveConfig(config);
      this.store.set({ cameras, mics, webcamId: cam.id, micId: mic.id, devicesLoaded: true });
    } catch (e) {
      this.store.set({ devicesLoaded: true });
      this.notify({ kind: "error", text: `Could not list the cameras and microphones: ${errorText(e)}` });
    }
    this.sync();
  }

  async refreshSources(): Promise<void> {
    try {
      const [displays, sources, monitors] = await Promise.all([
        call("get_screen_displays"),
        call("get_sources"),
        availableMonitors().catch(() => []),
      ]);
      this.#names = new Map(sources.map((s) => [s.id, s.name]));
      this.#composited = monitors.some((m) => m.composited === true);
      let source = this.state.source;
      // A window that closed, or a display that went away, is no longer the choice.
      if (source && source.kind !== "area" && !this.#names.has(source.sourceId)) source = null;
      if (source && source.kind === "area") {
        const id = source.display.id;
        if (!displays.some((d) => d.id === id)) source = null;
      }
      this.store.set({ displays, source });
    } catch (e) {
      log.warn("could not list the sources:", e);
    }
  }

  async refreshRecoverable(): Promise<void> {
    try {
      this.store.set({ recoverable: await call("list_recoverable_projects") });
    } catch (e) {
      log.warn("could not list recoverable projects:", e);
    }
  }

  // ---- choices ----

  #saveConfig(config: RecorderConfig): void {
    const storage = localStore();
    if (storage) saveRecorderConfig(storage, config);
    this.store.set({ config });
  }

  setSourceKind(kind: SourceKind): void {
    this.#saveConfig({ ...this.state.config, sourceKind: kind });
  }

  setWebcamEnabled(on: boolean): void {
    this.#saveConfig({ ...this.state.config, webcamEnabled: on });
    this.sync();
  }

  setMicEnabled(on: boolean): void {
    this.#saveConfig({ ...this.state.config, micEnabled: on });
    this.sync();
  }

  chooseWebcam(id: string): void {
    this.#saveConfig({ ...this.state.config, webcamId: id });
    this.store.set({ webcamId: id });
    this.sync();
  }

  chooseMic(id: string): void {
    this.#saveConfig({ ...this.state.config, micId: id });
    this.store.set({ micId: id });
    this.sync();
  }

  notify(n: Notice): void {
    this.store.set((s) => ({ notices: [...s.notices.filter((x) => x.text !== n.text), n].slice(-3) }));
  }

  dismiss(n: Notice): void {
    this.store.set((s) => ({ notices: s.notices.filter((x) => x !== n) }));
  }

  clearNotices(): void {
    this.store.set({ notices: [] });
  }

  /**
   * Opens the picker of a kind and keeps what was picked; the kind becomes the choice only with a
   * pick (a cancelled picker leaves the choice as it was). With one display, Display takes it at once.
   * `thenRecord`: the picker was opened by Record, so its pick starts the countdown.
   */
  async pick(kind: SourceKind, thenRecord = false): Promise<ChosenSource | null> {
    if (this.state.phase !== "idle") return null;
    this.store.set({ phase: "picking" });
    this.sync();
    try {
      await this.refreshSources();
      const displays = this.state.displays;
      if (displays.length === 0) {
        this.notify({ kind: "error", text: "No display was found to record." });
        return null;
      }
      let p: Pick | null;
      if (kind === "display" && displays.length === 1) {
        p = { kind: "display", sourceId: displays[0].id };
      } else {
        // The bar steps aside while picking, so that every window beneath can be pointed at.
        const main = getCurrentWindow();
        await main.hide().catch(() => {});
        // Without a compositing manager the overlays show a still of the desktop: the windows the bar
        // uncovered get a moment to draw themselves first.
        if (!this.#composited) await new Promise((r) => window.setTimeout(r, UNCOVER_MS));
        p = await pickSource(kind, displays, this.#names, thenRecord).finally(() => main.show().then(() => main.setFocus()).catch(() => {}));
      }
      if (!p) return null;
      this.setSourceKind(kind);
      let source: ChosenSource | null = null;
      if (p.kind === "display") {
        const display = displays.find((d) => d.id === p.sourceId) ?? displays[0];
        source = { kind: "display", sourceId: p.sourceId, name: this.#names.get(p.sourceId) ?? "Display", display };
      } else if (p.kind === "window") {
        let display: DisplayInfo | null = null;
        try {
          const b = await call("get_window_bounds", { sourceId: p.sourceId });
          if (b) display = displayAt(displays, b.x + b.width / 2, b.y + b.height / 2);
        } catch (e) {
          log.warn("window bounds:", e);
        }
        source = { kind: "window", sourceId: p.sourceId, name: p.name || this.#names.get(p.sourceId) || "Window", display };
      } else {
        const display = displays.find((d) => d.id === p.displayId);
        if (display)
          source = { kind: "area", sourceId: areaSourceId(display.id), name: `Area ${p.rect.width} × ${p.rect.height}`, display, rect: p.rect };
      }
      this.store.set({ source });
      return source;
    } finally {
      this.store.set((s) => ({ phase: s.phase === "picking" ? "idle" : s.phase }));
      this.sync();
    }
  }

  // ---- the level meter and the webcam bubble follow the choices ----

  /** Starts or stops the level monitor and shows or hides the bubble for the current state. */
  sync(): void {
    const s = this.state;
    const barShown = this.#host.barVisible();
    const wantLevel = s.phase === "idle" && barShown && s.config.micEnabled && this.#micAllowed && s.mics.length > 0;
    void this.#setLevelMonitor(wantLevel ? s.micId : undefined);
    const starting = s.phase === "countdown" || s.phase === "starting" || s.phase === "recording";
    // While idle the bubble goes with the bar: not over the library or the editor, and not when the
    // main window has been closed (its page is then hidden).
    const idle = (s.phase === "picking" || (s.phase === "idle" && document.visibilityState !== "hidden")) && barShown;
    const mode = starting ? (this.#bubbleOut ? null : "recording") : idle ? "idle" : null;
    const want = s.config.webcamEnabled && s.cameras.length > 0 && mode ? `${mode}|${s.webcamId ?? ""}` : null;
    if (want !== this.#bubble) {
      this.#bubble = want;
      if (want && mode) void emitTo("webcam-preview", "webcam-preview:show", { deviceId: s.webcamId, mode });
      else void emitTo("webcam-preview", "webcam-preview:hide", null);
    }
  }

  async #setLevelMonitor(device: string | null | undefined): Promise<void> {
    if (device === this.#levelDevice) return;
    const had = this.#levelDevice !== undefined;
    this.#levelDevice = device;
    if (this.#levelTimer !== null) {
      window.clearInterval(this.#levelTimer);
      this.#levelTimer = null;
    }
    this.store.set({ level: 0 });
    if (had) await call("stop_mic_level_monitor").catch((e) => log.warn("stop_mic_level_monitor:", e));
    if (device === undefined) return;
    try {
      await call("start_mic_level_monitor", { deviceId: device });
    } catch (e) {
      log.warn("start_mic_level_monitor failed:", e);
    }
    if (this.#levelDevice !== device) return;
    let busy = false;
    this.#levelTimer = window.setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        const v = await call("get_mic_level");
        if (this.#levelDevice === device) this.store.set({ level: levelToMeter(v) });
      } catch {
        // A missed sample is simply not shown.
      } finally {
        busy = false;
      }
    }, LEVEL_POLL_MS);
  }

  // ---- recording ----

  get canRecord(): boolean {
    const s = this.state;
    return s.phase === "idle" && !s.update && !s.installing;
  }

  async recordShortcut(): Promise<void> {
    const phase = this.state.phase;
    if (phase === "idle") await this.record();
    else if (phase === "countdown") await this.cancelCountdown();
    else if (phase === "recording") await this.stop();
  }

  async #freeSpaceOk(): Promise<boolean> {
    try {
      const space = await call("get_projects_disk_space");
      if (space.availableBytes < MIN_FREE_BYTES) {
        this.notify({
          kind: "error",
          text: `Not enough free space to record: ${formatBytes(space.availableBytes)} free in the recordings folder, at least ${formatBytes(MIN_FREE_BYTES)} needed. Free some space or choose another folder in the settings.`,
        });
        return false;
      }
      return true;
    } catch (e) {
      this.notify({ kind: "error", text: `Could not check the free space: ${errorText(e)}` });
      return false;
    }
  }

  async #defaultSource(kind: SourceKind): Promise<ChosenSource | null> {
    const current = this.state.source;
    if (current && current.kind === kind) return current;
    if (kind === "display") {
      if (this.state.displays.length === 0) await this.refreshSources();
      const d = this.state.displays[0];
      if (d) return { kind: "display", sourceId: d.id, name: this.#names.get(d.id) ?? "Main Display", display: d };
      this.notify({ kind: "error", text: "No display was found to record." });
      return null;
    }
    return this.pick(kind, true);
  }

  /** The Record button: picks the source if needed, counts down, starts. */
  async record(): Promise<void> {
    if (!this.canRecord) return;
    this.clearNotices();
    const source = await this.#defaultSource(this.state.config.sourceKind);
    if (!source || !this.canRecord) return;
    if (!(await this.#freeSpaceOk())) return;
    const display = source.display ?? this.state.displays[0] ?? null;
    this.#bubbleOut = this.state.config.webcamEnabled && (await this.#bubbleInPicture(source));

    this.store.set({ phase: "countdown", source });
    this.sync();
    const finished = await this.#runCountdown(display);
    if (!finished) {
      this.store.set({ phase: "idle" });
      this.sync();
      return;
    }
    await this.#start(source, display);
  }

  /**
   * Whether the camera bubble lies in what the take records: a display or an area records the
   * screen's pixels, our windows among them; a window is taken from its own pixels.
   */
  async #bubbleInPicture(source: ChosenSource): Promise<boolean> {
    if (source.kind === "window") return false;
    const d = source.display;
    const r = source.kind === "area" ? { x: d.x + source.rect.x, y: d.y + source.rect.y, width: source.rect.width, height: source.rect.height } : d;
    try {
      const bubble = getWindow("webcam-preview");
      const [at, size] = await Promise.all([bubble.outerPosition(), bubble.innerSize()]);
      return at.x < r.x + r.width && r.x < at.x + size.width && at.y < r.y + r.height && r.y < at.y + size.height;
    } catch (e) {
      log.warn("bubble bounds:", e);
      return true;
    }
  }

  async #runCountdown(display: DisplayInfo | null): Promise<boolean> {
    const w = getWindow("countdown");
    const size = 400;
    if (display) await w.setPosition(display.x + Math.round((display.width - size) / 2), display.y + Math.round((display.height - size) / 2)).catch(() => {});
    const result = new Promise<boolean>((resolve) => {
      this.#countdown = {
        settle: (finished) => {
          this.#countdown = null;
          resolve(finished);
        },
      };
    });
    try {
      await registerShortcut("Escape", () => void this.cancelCountdown());
    } catch (e) {
      log.warn("could not register Escape:", e);
    }
    // A countdown window that does not answer must not leave the bar waiting for ever.
    const guard = window.setTimeout(() => {
      if (!this.#countdown) return;
      this.notify({ kind: "error", text: "The countdown did not run; the recording was not started." });
      this.#countdown.settle(false);
    }, COUNTDOWN_LIMIT_MS);
    try {
      await emitTo("countdown", "countdown:start", { seconds: 3 });
    } catch (e) {
      this.notify({ kind: "error", text: `The countdown could not start: ${errorText(e)}` });
      this.#countdown?.settle(false);
    }
    const finished = await result;
    window.clearTimeout(guard);
    await unregisterShortcut("Escape").catch(() => {});
    await w.hide().catch(() => {});
    return finished;
  }

  async cancelCountdown(): Promise<void> {
    if (this.state.phase !== "countdown") return;
    await emitTo("countdown", "countdown:abort", null);
    this.#countdown?.settle(false);
  }

  async #start(source: ChosenSource, display: DisplayInfo | null): Promise<void> {
    this.store.set({ phase: "starting" });
    this.sync();
    // The bar (and the bubble, when it would be in the picture) get out of it before the first frame.
    const main = getCurrentWindow();
    await main.hide().catch(() => {});
    if (this.#bubbleOut) await getWindow("webcam-preview").hide().catch(() => {});
    const fail = (text: string) => {
      this.store.set({ phase: "idle" });
      this.notify({ kind: "error", text });
      this.sync();
      void main.show().then(() => main.setFocus()).catch(() => {});
    };
    if (!(await this.#freeSpaceOk())) return fail("The recording did not start.");
    const s = this.state;
    let windowBounds: WindowBounds | null = null;
    if (source.kind === "window") {
      try {
        windowBounds = await call("get_window_bounds", { sourceId: source.sourceId });
      } catch (e) {
        return fail(`The window cannot be recorded: ${errorText(e)}`);
      }
    }
    const bounds =
      source.kind === "display"
        ? trackingBounds({ kind: "display", display: source.display })
        : source.kind === "window"
          ? trackingBounds({ kind: "window", windowBounds, display })
          : trackingBounds({ kind: "area", display: source.display, rect: source.rect });

    const webcamEnabled = s.config.webcamEnabled && s.cameras.length > 0;
    const micEnabled = s.config.micEnabled && s.mics.length > 0;
    let result;
    try {
      result = await call("start_multi_track_recording", {
        sourceId: source.sourceId,
        sourceName: source.kind === "area" ? "Area" : source.name,
        webcamEnabled,
        webcamDeviceId: webcamEnabled ? s.webcamId : null,
        micEnabled,
        micDeviceId: micEnabled ? s.micId : null,
        cursorEnabled: true,
        cropRect: source.kind === "area" ? source.rect : null,
      });
    } catch (e) {
      return fail(`The recording did not start: ${errorText(e)}`);
    }
    this.#projectPath = result.projectPath;
    this.#tracking = false;
    try {
      if (await call("check_accessibility")) {
        await call("start_input_tracking", { bounds });
        this.#tracking = true;
      }
    } catch (e) {
      log.warn("input tracking did not start:", e);
    }
    await call("recording_started").catch((e) => log.warn("recording_started:", e));
    this.store.set({ phase: "recording", paused: false });
    this.sync();
    await this.#showControls(display);
    if (source.kind !== "display") await this.#showRegionOverlay(source, display, windowBounds);
  }

  async #showControls(display: DisplayInfo | null): Promise<void> {
    const w = getWindow("recording-controls");
    if (display) await w.setPosition(display.x + Math.round((display.width - 220) / 2), display.y + display.height - 80 - 40).catch(() => {});
    await emitTo("recording-controls", "recording-controls:set-paused", false);
    await emitTo("recording-controls", "recording-controls:show", null);
  }

  async #showRegionOverlay(source: ChosenSource, display: DisplayInfo | null, windowBounds: WindowBounds | null): Promise<void> {
    // Without a compositing manager the overlay's clear middle would be black, and an area recording
    // would record that black: then there is no dimming.
    if (!this.#composited || !display) {
      log.info("no recording overlay: the screen is not composited");
      return;
    }
    const hole =
      source.kind === "area"
        ? source.rect
        : windowBounds
          ? { x: windowBounds.x - display.x, y: windowBounds.y - display.y, width: windowBounds.width, height: windowBounds.height }
          : null;
    if (!hole) return;
    const q = new URLSearchParams({ x: String(hole.x), y: String(hole.y), width: String(hole.width), height: String(hole.height) });
    try {
      await closeOverlays("recording-overlay");
      await createWindow("recording-overlay", {
        url: `index.html?${q.toString()}`,
        title: "Quorvan recording",
        x: display.x,
        y: display.y,
        width: display.width,
        height: display.height,
        transparent: true,
        decorations: false,
        alwaysOnTop: true,
        skipTaskbar: true,
        resizable: false,
        shadow: false,
        focus: false,
      });
    } catch (e) {
      log.warn("recording overlay:", e);
    }
  }

  async togglePause(): Promise<void> {
    if (this.state.phase !== "recording") return;
    if (this.state.paused) await this.resume();
    else await this.pause();
  }

  async pause(): Promise<void> {
    if (this.state.phase !== "recording" || this.state.paused) return;
    try {
      await call("pause_multi_track_recording");
    } catch (e) {
      this.notify({ kind: "error", text: errorText(e) });
      return;
    }
    await this.#pausedChanged(true);
  }

  async resume(): Promise<void> {
    if (this.state.phase !== "recording" || !this.state.paused) return;
    try {
      await call("resume_multi_track_recording");
    } catch (e) {
      this.notify({ kind: "error", text: errorText(e) });
      return;
    }
    await this.#pausedChanged(false);
  }

  async #pausedChanged(paused: boolean): Promise<void> {
    this.store.set({ paused });
    await call("pause_state_changed", { paused }).catch((e) => log.warn("pause_state_changed:", e));
    await emitTo("recording-controls", "recording-controls:set-paused", paused);
  }

  async stop(): Promise<void> {
    if (this.state.phase !== "recording") return;
    this.store.set({ phase: "stopping", step: "Stopping and saving the recording…" });
    if (this.#tracking) {
      this.#tracking = false;
      await call("stop_input_tracking").catch((e) => log.warn("stop_input_tracking:", e));
    }
    try {
      // The core stops the tracks and finishes the take (previews, sound, manifest, first cut).
      await call("stop_multi_track_recording");
    } catch (e) {
      await this.#afterRecording();
      this.store.set({ phase: "idle", step: null, paused: false });
      this.notify({ kind: "error", text: `The recording did not stop cleanly: ${errorText(e)}` });
      void this.refreshRecoverable();
      this.sync();
      return;
    }
    await this.#afterRecording();
    const projectPath = this.#projectPath;
    if (!projectPath) {
      this.store.set({ phase: "idle", step: null });
      this.sync();
      return;
    }
    this.store.set({ phase: "finalizing", paused: false, step: STEP_TEXT.manifest });
    try {
      const r = await finalizeRecording(projectPath, (step: FinalizeStep) => this.store.set({ step: STEP_TEXT[step] }));
      this.store.set({ phase: "idle", step: null });
      for (const w of r.warnings) this.notify({ kind: "warning", text: w });
      this.#host.openLibrary(projectPath);
    } catch (e) {
      const reason = e instanceof FinalizeError ? e.reason : errorText(e);
      this.store.set({ phase: "idle", step: null });
      this.notify({ kind: "error", text: `The recording could not be finished: ${reason}. The take is kept and can be recovered.` });
      void this.refreshRecoverable();
    }
    this.sync();
  }

  /** Puts the windows back after a recording: controls and overlay away, the bar in front. */
  async #afterRecording(): Promise<void> {
    await call("recording_stopped").catch((e) => log.warn("recording_stopped:", e));
    await emitTo("recording-controls", "recording-controls:hide", null).catch(() => {});
    await closeOverlays("recording-overlay");
    const main = getCurrentWindow();
    await main.show().catch(() => {});
    await main.setFocus().catch(() => {});
  }

  // ---- recovery and updates ----

  async recover(p: RecoverableProject): Promise<void> {
    if (this.state.phase !== "idle" || this.state.recovering) return;
    this.store.set({ recovering: p.path });
    try {
      await call("recover_project", { projectPath: p.path });
      await this.refreshRecoverable();
      this.#host.openLibrary(p.path, true);
    } catch (e) {
      this.notify({ kind: "error", text: `The recording could not be recovered: ${errorText(e)}` });
    } finally {
      this.store.set({ recovering: null });
    }
  }

  async discard(p: RecoverableProject): Promise<void> {
    if (this.state.recovering) return;
    try {
      await call("delete_project", { projectPath: p.path });
    } catch (e) {
      this.notify({ kind: "error", text: `The recording could not be discarded: ${errorText(e)}` });
    }
    await this.refreshRecoverable();
  }

  async installUpdate(): Promise<void> {
    const update = this.state.update;
    if (!update || this.state.installing || this.state.phase !== "idle") return;
    this.store.set({ installing: true });
    try {
      await updater.downloadAndInstall(update);
      await process.relaunch();
    } catch (e) {
      this.store.set({ installing: false });
      this.notify({ kind: "error", text: `The update could not be installed: ${errorText(e)}` });
    }
  }

  async quit(): Promise<void> {
    await process.exit(0);
  }

  dispose(): void {
    if (this.#sourcesTimer !== null) window.clearInterval(this.#sourcesTimer);
    void this.#setLevelMonitor(undefined);
  }
}

/** The meter shows the level × 6, held to 0..1; no reading shows 0. */
export function levelToMeter(v: number | null): number {
  if (v === null || !Number.isFinite(v)) return 0;
  return Math.min(1, Math.max(0, v * 6));
}
