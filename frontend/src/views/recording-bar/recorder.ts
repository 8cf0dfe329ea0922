// The recording flow behind the recording bar, in the main window: source, camera and microphone
// choices, the level meter, the countdown, start, pause and resume, stop and the finalisation of the
// take, the global shortcuts and the menu and tray events. One instance per main window. Where the
// bar is with the take is one phase, moved only through the table in take.ts.
import { call } from "../../lib/commands";
import { on, emitTo } from "../../lib/events";
import { log } from "../../lib/log";
import { formatBytes } from "../../lib/format";
import {
  chooseDevice,
  loadRecorderConfig,
  saveRecorderConfig,
  type RecorderConfig,
  type SourceKind,
} from "../../lib/recorder-config";
import { getCurrentWindow, getWindow, availableMonitors, process, registerShortcut, updater, type UpdateInfo } from "../../lib/shell";
import { Store } from "../../lib/store";
import type { CaptureDeviceInfo, DisplayInfo, RecoverableProject, WindowBounds } from "../../lib/types";
import { CountdownRun } from "./countdown-run";
import { FinalizeError, STEP_TEXT, finalizeRecording, type FinalizeStep } from "./finalize";
import { LevelMeter } from "./level-meter";
import { errorText, missingTrackLabel, missingTrackNotices, pauseFailedText, pauseRefusal, plainError } from "./messages";
import { boundsOf, pickOf, sourceOf, stillThere, type ChosenSource } from "./sources";
import { nextPhase, takeRuns, type Phase, type TakeEvent } from "./take";
import { bubbleInPicture, putBarBack, showBar, showControls, showPaused, showRegionOverlay } from "./take-windows";

export { COUNTDOWN_LIMIT_MS } from "./countdown-run";
export { LEVEL_POLL_MS, levelToMeter } from "./level-meter";
export { UNCOVER_MS, type ChosenSource } from "./sources";
export type { Phase } from "./take";

export const MIN_FREE_BYTES = 1_000_000_000;
export const SOURCES_POLL_MS = 2500;
export const SHORTCUT_RECORD = "CmdOrCtrl+Shift+R";
export const SHORTCUT_PAUSE = "CmdOrCtrl+Shift+P";

export interface Notice {
  kind: "error" | "warning" | "info";
  text: string;
}

export interface RecorderState {
  phase: Phase;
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
  /** `warnings`: what a recovery reports it could not use (the library says so). */
  openLibrary(projectPath?: string, recovered?: boolean, warnings?: string[]): void;
  showBar(): void;
  barVisible(): boolean;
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
  #level = new LevelMeter((level) => this.store.set({ level }));
  #countdown = new CountdownRun();
  #sourcesTimer: number | null = null;
  #micAllowed = true;
  #tracking = false;
  #projectPath: string | null = null;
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

  /** Makes the move `event` from the current phase; false (and nothing changes) when there is none. */
  #move(event: TakeEvent, also: Partial<RecorderState> = {}): boolean {
    const phase = nextPhase(this.state.phase, event);
    if (!phase) return false;
    this.store.set({ ...also, phase });
    return true;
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
      on("countdown:finished", () => this.#countdown.settle(true)),
      on("countdown:abort", () => this.#countdown.settle(false)),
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
      // With no camera the camera is off, and is kept off.
      if (cameras.length === 0) config.webcamEnabled = false;
      this.#saveConfig(config);
      this.store.set({ cameras, mics, webcamId: cam.id, micId: mic.id, devicesLoaded: true });
    } catch (e) {
      this.store.set({ devicesLoaded: true });
      this.notify({ kind: "error", text: `Could not list the cameras and microphones: ${plainError(e)}` });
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
      // A window that closed, or a display that went away, is no longer the choice.
      const source = this.state.source && stillThere(this.state.source, displays, this.#names) ? this.state.source : null;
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
    if (on && this.state.devicesLoaded && this.state.cameras.length === 0) return;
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
    if (!this.#move("pick")) return null;
    this.sync();
    try {
      await this.refreshSources();
      const displays = this.state.displays;
      if (displays.length === 0) {
        this.notify({ kind: "error", text: "No display was found to record." });
        return null;
      }
      const p = await pickOf(kind, displays, this.#names, this.#composited, thenRecord);
      if (!p) return null;
      this.setSourceKind(kind);
      const source = await sourceOf(p, displays, this.#names);
      this.store.set({ source });
      return source;
    } finally {
      this.#move("picked");
      this.sync();
    }
  }

  // ---- the level meter and the webcam bubble follow the choices ----

  /** Starts or stops the level monitor and shows or hides the bubble for the current state. */
  sync(): void {
    const s = this.state;
    const barShown = this.#host.barVisible();
    const wantLevel = s.phase === "idle" && barShown && s.config.micEnabled && this.#micAllowed && s.mics.length > 0;
    void this.#level.follow(wantLevel ? s.micId : undefined);
    const starting = s.phase === "countdown" || s.phase === "starting" || takeRuns(s.phase);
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

  // ---- recording ----

  get canRecord(): boolean {
    const s = this.state;
    return s.phase === "idle" && !s.update && !s.installing;
  }

  async recordShortcut(): Promise<void> {
    const phase = this.state.phase;
    if (phase === "idle") await this.record();
    else if (phase === "countdown") await this.cancelCountdown();
    else if (takeRuns(phase)) await this.stop();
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
      this.notify({ kind: "error", text: `Could not check the free space: ${plainError(e)}` });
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
    this.#bubbleOut = this.state.config.webcamEnabled && (await bubbleInPicture(source));

    if (!this.#move("count", { source })) return;
    this.sync();
    const finished = await this.#countdown.run(
      display,
      () => void this.cancelCountdown(),
      (text) => this.notify({ kind: "error", text }),
    );
    if (!finished) {
      this.#move("cancel");
      this.sync();
      return;
    }
    await this.#start(source, display);
  }

  async cancelCountdown(): Promise<void> {
    if (this.state.phase !== "countdown") return;
    await this.#countdown.cancel();
  }

  async #start(source: ChosenSource, display: DisplayInfo | null): Promise<void> {
    if (!this.#move("start")) return;
    this.sync();
    // The bar (and the bubble, when it would be in the picture) get out of it before the first frame.
    await getCurrentWindow().hide().catch(() => {});
    if (this.#bubbleOut) await getWindow("webcam-preview").hide().catch(() => {});
    const fail = (text: string) => {
      this.#move("failed");
      this.notify({ kind: "error", text });
      this.sync();
      showBar();
    };
    if (!(await this.#freeSpaceOk())) return fail("The recording did not start.");
    const s = this.state;
    let windowBounds: WindowBounds | null = null;
    if (source.kind === "window") {
      try {
        windowBounds = await call("get_window_bounds", { sourceId: source.sourceId });
      } catch (e) {
        return fail(`The window cannot be recorded: ${plainError(e)}`);
      }
    }
    const bounds = boundsOf(source, windowBounds, display);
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
      return fail(`The recording did not start: ${plainError(e)}`);
    }
    this.#projectPath = result.projectPath;
    for (const text of missingTrackNotices({ webcamEnabled, micEnabled }, result)) {
      log.warn(text);
      this.notify({ kind: "warning", text });
    }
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
    this.#move("started");
    this.sync();
    await showControls(display, missingTrackLabel({ webcamEnabled, micEnabled }, result));
    if (source.kind !== "display") await showRegionOverlay(source, display, windowBounds, this.#composited);
  }

  async togglePause(): Promise<void> {
    if (this.state.phase === "paused") await this.resume();
    else if (this.state.phase === "recording") await this.pause();
  }

  async pause(): Promise<void> {
    if (this.state.phase !== "recording") return;
    await this.#pauseOrResume("pause");
  }

  async resume(): Promise<void> {
    if (this.state.phase !== "paused") return;
    await this.#pauseOrResume("resume");
  }

  /** Asks the core to pause or resume; the bar follows what the core says the take is. */
  async #pauseOrResume(action: "pause" | "resume"): Promise<void> {
    try {
      await call(action === "pause" ? "pause_multi_track_recording" : "resume_multi_track_recording");
    } catch (e) {
      // Refused because the take already is so (another window or the tray got there first): the bar
      // takes the core's word for it. Any other refusal is told.
      if (pauseRefusal(e) !== "already") {
        this.notify({ kind: "error", text: pauseFailedText(action, e) });
        return;
      }
    }
    if (this.#move(action)) await showPaused(action === "pause");
  }

  async stop(): Promise<void> {
    if (!takeRuns(this.state.phase)) return;
    this.#move("stop", { step: "Stopping and saving the recording…" });
    if (this.#tracking) {
      this.#tracking = false;
      await call("stop_input_tracking").catch((e) => log.warn("stop_input_tracking:", e));
    }
    try {
      // The core stops the tracks and finishes the take (previews, sound, manifest, first cut).
      await call("stop_multi_track_recording");
    } catch (e) {
      await putBarBack();
      this.#move("done", { step: null });
      this.notify({ kind: "error", text: `The recording did not stop cleanly: ${plainError(e)}` });
      void this.refreshRecoverable();
      this.sync();
      return;
    }
    await putBarBack();
    const projectPath = this.#projectPath;
    if (!projectPath) {
      this.#move("done", { step: null });
      this.sync();
      return;
    }
    this.#move("stopped", { step: STEP_TEXT.manifest });
    try {
      const r = await finalizeRecording(projectPath, (step: FinalizeStep) => this.store.set({ step: STEP_TEXT[step] }));
      this.#move("done", { step: null });
      for (const w of r.warnings) this.notify({ kind: "warning", text: w });
      this.#host.openLibrary(projectPath);
    } catch (e) {
      const reason = e instanceof FinalizeError ? e.reason : plainError(e);
      this.#move("done", { step: null });
      this.notify({ kind: "error", text: `The recording could not be finished: ${reason}. The take is kept and can be recovered.` });
      void this.refreshRecoverable();
    }
    this.sync();
  }

  // ---- recovery and updates ----

  async recover(p: RecoverableProject): Promise<void> {
    if (this.state.phase !== "idle" || this.state.recovering) return;
    this.store.set({ recovering: p.path });
    try {
      const { warnings } = await call("recover_project", { projectPath: p.path });
      await this.refreshRecoverable();
      this.#host.openLibrary(p.path, true, warnings);
    } catch (e) {
      this.notify({ kind: "error", text: `The recording could not be recovered: ${plainError(e)}` });
    } finally {
      this.store.set({ recovering: null });
    }
  }

  async discard(p: RecoverableProject): Promise<void> {
    if (this.state.recovering) return;
    try {
      await call("delete_project", { projectPath: p.path });
    } catch (e) {
      this.notify({ kind: "error", text: `The recording could not be discarded: ${plainError(e)}` });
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
    void this.#level.follow(undefined);
  }
}
