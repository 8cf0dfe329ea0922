/// <reference types="node" />
// The typed client names exactly the commands the core's table has, and sends each call's keys.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { COMMAND_NAMES, call, setTransport } from "./commands";

const coreList = fileURLToPath(new URL("../../../tests/app/command_names.hpp", import.meta.url));

describe("command client", () => {
  afterEach(() => setTransport(null));

  it("lists the 72 commands of the core's table, each once", () => {
    const text = readFileSync(coreList, "utf8");
    const core = [...text.matchAll(/\{"([a-z0-9_]+)", Runs::/g)].map((m) => m[1]);
    expect(core).toHaveLength(72);
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    expect([...COMMAND_NAMES].sort()).toEqual([...core].sort());
  });

  it("passes the name and the argument object as given, and an empty object for none", async () => {
    const sent: [string, unknown][] = [];
    setTransport(async (cmd, args) => {
      sent.push([cmd, args]);
      return null;
    });
    await call("get_cameras");
    await call("set_recordings_dir", { path: "/home/a/Videos" });
    await call("start_multi_track_recording", { sourceId: "screen:1:0", webcamEnabled: false, micEnabled: true, micDeviceId: null });
    expect(sent).toEqual([
      ["get_cameras", {}],
      ["set_recordings_dir", { path: "/home/a/Videos" }],
      ["start_multi_track_recording", { sourceId: "screen:1:0", webcamEnabled: false, micEnabled: true, micDeviceId: null }],
    ]);
  });

  it("rejects with the command's error text unchanged", async () => {
    setTransport(async () => {
      throw "Already recording";
    });
    await expect(call("stop_multi_track_recording")).rejects.toBe("Already recording");
  });
});
