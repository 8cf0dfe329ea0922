import { describe, expect, it } from "vitest";
import { countdownReducer, type CountdownAction, type CountdownState } from "./countdown";

const run = (actions: CountdownAction[], from: CountdownState = { phase: "idle" }) => actions.reduce(countdownReducer, from);

describe("countdown", () => {
  it("counts 3, 2, 1 and then finishes once", () => {
    const seen: CountdownState[] = [];
    let s: CountdownState = { phase: "idle" };
    for (const a of [{ type: "start" }, { type: "tick" }, { type: "tick" }, { type: "tick" }, { type: "tick" }] as CountdownAction[]) {
      s = countdownReducer(s, a);
      seen.push(s);
    }
    expect(seen).toEqual([
      { phase: "counting", remaining: 3 },
      { phase: "counting", remaining: 2 },
      { phase: "counting", remaining: 1 },
      { phase: "finished" },
      { phase: "finished" },
    ]);
  });

  it.each([
    ["abort while counting", [{ type: "start" }, { type: "tick" }, { type: "abort" }], { phase: "aborted" }],
    ["a tick after an abort does not finish", [{ type: "start" }, { type: "abort" }, { type: "tick" }, { type: "tick" }, { type: "tick" }], { phase: "aborted" }],
    ["abort when idle changes nothing", [{ type: "abort" }], { phase: "idle" }],
    ["abort after finishing changes nothing", [{ type: "start", seconds: 1 }, { type: "tick" }, { type: "abort" }], { phase: "finished" }],
    ["a second start while counting restarts nothing", [{ type: "start" }, { type: "tick" }, { type: "start" }], { phase: "counting", remaining: 2 }],
    ["a start after an abort counts again", [{ type: "start" }, { type: "abort" }, { type: "start" }], { phase: "counting", remaining: 3 }],
    ["ticks when idle do nothing", [{ type: "tick" }], { phase: "idle" }],
    ["an odd length falls back to 3", [{ type: "start", seconds: -2 }], { phase: "counting", remaining: 3 }],
    ["a length that is no number falls back to 3", [{ type: "start", seconds: Number.NaN }], { phase: "counting", remaining: 3 }],
    ["reset goes back to idle", [{ type: "start" }, { type: "reset" }], { phase: "idle" }],
  ] as [string, CountdownAction[], CountdownState][])("%s", (_what, actions, expected) => {
    expect(run(actions)).toEqual(expected);
  });
});
