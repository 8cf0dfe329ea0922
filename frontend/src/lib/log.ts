// The page's console log, every line with its prefix.
export const log = {
  info: (...a: unknown[]) => console.info("[App]", ...a),
  warn: (...a: unknown[]) => console.warn("[App]", ...a),
  error: (...a: unknown[]) => console.error("[App]", ...a),
};
