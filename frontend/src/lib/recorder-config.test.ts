import { describe, expect, it } from "vitest";
import {
  DEFAULT_RECORDER_CONFIG,
  RECORDER_CONFIG_KEY,
  chooseDevice,
  loadRecorderConfig,
  saveRecorderConfig,
  type KeyValueStore,
} from "./recorder-config";

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => (k in data ? data[k] : null), setItem: (k, v) => void (data[k] = v) };
}

const cam = (deviceId: string) => ({ deviceId, name: deviceId, is_default: false });

describe("recorder configuration in local storage", () => {
  it("survives a restart under its key", () => {
    const store = memoryStore();
    const chosen = { sourceKind: "window" as const, webcamEnabled: true, micEnabled: false, webcamId: "cam-2", micId: "mic:é" };
    saveRecorderConfig(store, chosen);
    expect(Object.keys(store.data)).toEqual([RECORDER_CONFIG_KEY]);
    expect(loadRecorderConfig(store)).toEqual(chosen);
  });

  it.each([
    ["nothing stored", undefined],
    ["not JSON", "{oops"],
    ["an array", "[1,2]"],
    ["null", "null"],
    ["wrong types", JSON.stringify({ sourceKind: "iphone", webcamEnabled: "yes", micEnabled: 0, webcamId: 5, micId: {} })],
  ])("falls back to the defaults for %s", (_what, text) => {
    const store = memoryStore(text === undefined ? {} : { [RECORDER_CONFIG_KEY]: text });
    expect(loadRecorderConfig(store)).toEqual(DEFAULT_RECORDER_CONFIG);
  });

  it("keeps the readable members of a partly broken record", () => {
    const store = memoryStore({ [RECORDER_CONFIG_KEY]: JSON.stringify({ micId: "m1", webcamEnabled: "x", sourceKind: "area" }) });
    expect(loadRecorderConfig(store)).toEqual({ ...DEFAULT_RECORDER_CONFIG, micId: "m1", sourceKind: "area" });
  });

  it("loses only the choice when the storage refuses to write", () => {
    const store: KeyValueStore = {
      getItem: () => null,
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    };
    expect(() => saveRecorderConfig(store, DEFAULT_RECORDER_CONFIG)).not.toThrow();
  });
});

describe("device choice", () => {
  it.each([
    ["nothing chosen: the first entry, remembered", null, ["a", "b"], { id: "a", remember: true }],
    ["the stored one when it is listed", "b", ["a", "b"], { id: "b", remember: false }],
    ["an unplugged one: the first for now, the stored one kept", "gone", ["a", "b"], { id: "a", remember: false }],
    ["an empty list", null, [], { id: null, remember: false }],
    ["an empty list with a stored one", "b", [], { id: null, remember: false }],
    ["an empty id is an id", "", ["", "x"], { id: "", remember: false }],
  ])("%s", (_what, stored, ids, expected) => {
    expect(chooseDevice(stored, ids.map(cam))).toEqual(expected);
  });
});
