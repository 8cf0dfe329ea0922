// How numbers read in the views.

/** 83.4 → "1:23"; 3723 → "1:02:03". */
export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}

/** 1_500_000_000 → "1.5 GB" (decimal units, as disks are sold). */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "?";
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return i === 0 ? `${v} bytes` : `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

/** An RFC 3339 time as the user's local date and time, or the text itself when it does not read. */
export function formatDateTime(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

/** The last component of a path. */
export function baseName(path: string): string {
  const parts = path.split("/").filter((p) => p.length > 0);
  return parts.length ? parts[parts.length - 1] : path;
}

/**
 * A take's whole name: its folder's name, with the source's whole name in place of a shortened one
 * ("Long title … 2026-12-17 10.05" keeps the time, the source's part may end early).
 */
export function wholeTakeName(folderName: string, sourceName?: string | null): string {
  const time = / (\d{4}-\d{2}-\d{2} \d{2}\.\d{2}(?: \(\d+\)| [0-9a-f-]{36})?)$/.exec(folderName);
  const source = sourceName?.trim();
  if (!time || !source) return folderName;
  // The folder's name holds at most 80 characters, 17 of them the time: a longer source was cut.
  return [...source].length > 63 && !folderName.startsWith(`${source} `) ? `${source} ${time[1]}` : folderName;
}
