import { describe, expect, it } from "vitest";
import { levelToMeter } from "./recorder";

describe("level meter", () => {
  it.each([
    [0, 0],
    [0.05, 0.3],
    [1 / 6, 1],
    [0.5, 1],
    [-0.2, 0],
    [null, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])("level %s shows %s", (level, shown) => {
    expect(levelToMeter(level)).toBeCloseTo(shown, 9);
  });
});
