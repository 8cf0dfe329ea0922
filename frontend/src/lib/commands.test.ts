// The typed client names the commands of the core's table (it is made from it), and sends each call's
// keys as given.
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { COMMAND_NAMES, COMMAND_RUNS, call, setTransport } from "./commands";
import { CORE_EVENT_NAMES } from "./generated/commands";

// The table's description the client was made from (the build passes its path).
const descriptionPath = process.env.QUORVAN_COMMAND_DESCRIPTION;

describe("command client", () => {
  afterEach(() => setTransport(null));

  it("lists the commands of the core's table, each once, with where each runs", () => {
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    expect(Object.keys(COMMAND_RUNS).sort()).toEqual([...COMMAND_NAMES].sort());
    expect(COMMAND_RUNS.export_project).toBe("task");
    expect(COMMAND_RUNS.get_mic_level).toBe("main");
  });

  it.skipIf(!descriptionPath)("holds what the table describes: its commands, where they run, its events", () => {
    const description = JSON.parse(readFileSync(descriptionPath!, "utf8")) as {
      commands: { name: string; runs: string }[];
      events: { name: string; payload: string }[];
    };
    expect([...COMMAND_NAMES]).toEqual(description.commands.map((c) => c.name));
    expect(description.commands.map((c) => COMMAND_RUNS[c.name as keyof typeof COMMAND_RUNS])).toEqual(
      description.commands.map((c) => c.runs),
    );
    expect([...CORE_EVENT_NAMES]).toEqual(description.events.map((e) => e.name));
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
