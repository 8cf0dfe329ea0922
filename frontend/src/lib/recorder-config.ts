// The last recording choices, kept in the page's local storage under "quorvan:recorder-config" so
// that they survive a restart: the source kind, whether camera and microphone are on, and the chosen
// device ids (`webcamId`, `micId`).
import type { CaptureDeviceInfo } from "./types";

export const RECORDER_CONFIG_KEY = "quorvan:recorder-config";

export type SourceKind = "display" | "window" | "area";

export interface RecorderConfig {
  sourceKind: SourceKind;
  webcamEnabled: boolean;
  micEnabled: boolean;
  webcamId: string | null;
  micId: string | null;
}

export const DEFAULT_RECORDER_CONFIG: RecorderConfig = {
  sourceKind: "display",
  webcamEnabled: false,
  micEnabled: true,
  webcamId: null,
  micId: null,
};

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const KINDS: readonly SourceKind[] = ["display", "window", "area"];

/** Reads the stored choices; anything missing, of the wrong type or unreadable takes its default. */
export function loadRecorderConfig(store: KeyValueStore): RecorderConfig {
  let raw: unknown = null;
  try {
    const text = store.getItem(RECORDER_CONFIG_KEY);
    raw = text ? JSON.parse(text) : null;
  } catch {
    raw = null;
  }
  const o = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const flag = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);
  const id = (v: unknown) => (typeof v === "string" ? v : null);
  return {
    sourceKind: KINDS.includes(o.sourceKind as SourceKind) ? (o.sourceKind as SourceKind) : DEFAULT_RECORDER_CONFIG.sourceKind,
    webcamEnabled: flag(o.webcamEnabled, DEFAULT_RECORDER_CONFIG.webcamEnabled),
    micEnabled: flag(o.micEnabled, DEFAULT_RECORDER_CONFIG.micEnabled),
    webcamId: id(o.webcamId),
    micId: id(o.micId),
  };
}

export function saveRecorderConfig(store: KeyValueStore, config: RecorderConfig): void {
  try {
    store.setItem(RECORDER_CONFIG_KEY, JSON.stringify(config));
  } catch {
    // A full or refused storage loses only the remembered choice.
  }
}

/**
 * The device to use from a list: the stored choice when the list still has it, else the first entry
 * (null for an empty list). `remember` tells whether the stored choice should become this one: only
 * when nothing was chosen yet, so that a device that is unplugged for a while is still the choice
 * once it is back.
 */
export function chooseDevice(stored: string | null, devices: readonly CaptureDeviceInfo[]): { id: string | null; remember: boolean } {
  if (stored !== null && devices.some((d) => d.deviceId === stored)) return { id: stored, remember: false };
  const first = devices.length > 0 ? devices[0].deviceId : null;
  return { id: first, remember: stored === null && first !== null };
}
