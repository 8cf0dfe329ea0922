import { describe, expect, it } from "vitest";
import { baseName, formatBytes, formatClock, wholeTakeName } from "./format";

describe("formats", () => {
  it.each([
    [0, "0:00"],
    [5.9, "0:05"],
    [83.4, "1:23"],
    [3723, "1:02:03"],
    [-3, "0:00"],
    [Number.NaN, "0:00"],
  ])("clock %d is %s", (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    [999, "999 bytes"],
    [1_000_000_000, "1.0 GB"],
    [1_500_000_000, "1.5 GB"],
    [250_000_000_000, "250 GB"],
    [-1, "?"],
  ])("%d bytes read %s", (b, text) => expect(formatBytes(b)).toBe(text));

  it.each([
    ["/home/a/Videos/Quorvan/Main Display 2026-01-01 10.00", "Main Display 2026-01-01 10.00"],
    ["/trailing/", "trailing"],
    ["plain", "plain"],
  ])("base name of %s", (p, b) => expect(baseName(p)).toBe(b));

  const long = "XClock - Quarterly report draft - very long window title that will not fit in the name";
  it.each([
    ["XClock - Quarterly report draft - very long window title that 2026-12-17 10.05", long, `${long} 2026-12-17 10.05`],
    ["XClock - Quarterly report draft - very long window title that 2026-12-17 10.05 (2)", long, `${long} 2026-12-17 10.05 (2)`],
    ["Terminal 2026-12-17 10.05", "Terminal", "Terminal 2026-12-17 10.05"],
    ["Mail Inbox 2026-12-17 10.05", "Mail: Inbox", "Mail Inbox 2026-12-17 10.05"],
    ["Recording 2026-12-17 10.05", null, "Recording 2026-12-17 10.05"],
    ["proj_0b7e6b5e-8a4b-4c43-9d1e-2f0d3c4b5a69", "Main Display", "proj_0b7e6b5e-8a4b-4c43-9d1e-2f0d3c4b5a69"],
  ])("the take %s from %s reads whole as %s", (folder, source, whole) => expect(wholeTakeName(folder, source)).toBe(whole));
});
