#include "platform/shell/shape.hpp"

#include <algorithm>
#include <cmath>

#include "base/json/value.hpp"

namespace quorvan::platform::shell {

const std::string_view kShapeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvanShape;
  if (!handler) return;
  const clear = (c) => !c || c === "transparent" || /^rgba\(.*,\s*0\)$/.test(c);
  // A corner's radius in pixels ("12px", "50%", "8px 4px": the first length counts).
  const radius = (v, size) => {
    const s = String(v).trim().split(/\s+/)[0] || "0";
    return s.endsWith("%") ? (parseFloat(s) * size) / 100 : parseFloat(s) || 0;
  };
  const drawn = new Set(["IMG", "VIDEO", "CANVAS", "INPUT", "SELECT", "TEXTAREA", "BUTTON", "IFRAME"]);
  const paints = (s, e) =>
    !clear(s.backgroundColor) || s.backgroundImage !== "none" || drawn.has(e.tagName) ||
    ["Top", "Right", "Bottom", "Left"].some((k) => parseFloat(s["border" + k + "Width"]) > 0 && !clear(s["border" + k + "Color"]));
  let last = "";
  let queued = false;
  let measuredAt = -Infinity;
  const measure = () => {
    queued = false;
    measuredAt = performance.now();
    const boxes = [];
    const add = (r, round) => {
      if (r.width > 0 && r.height > 0) boxes.push([r.left, r.top, r.width, r.height, round].map((v) => Math.round(v * 100) / 100));
    };
    // Elements in document order: a box that paints is met before what it holds.
    const boxed = new Set();
    const inBox = (e) => {
      for (let a = e.parentElement; a; a = a.parentElement) if (boxed.has(a)) return true;
      return false;
    };
    for (const e of [document.documentElement, ...document.documentElement.querySelectorAll("*")]) {
      if (e.checkVisibility && !e.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      const s = getComputedStyle(e);
      // A drawing counts by its box only where no painted box holds it (a ring in a round dial does not
      // make the dial square).
      if (e.tagName === "svg" && !inBox(e)) add(e.getBoundingClientRect(), 0);
      if (paints(s, e)) {
        boxed.add(e);
        const r = e.getBoundingClientRect();
        const size = Math.min(r.width, r.height);
        const corners = [s.borderTopLeftRadius, s.borderTopRightRadius, s.borderBottomRightRadius, s.borderBottomLeftRadius];
        add(r, Math.min(...corners.map((c) => radius(c, size))));
      }
      for (const n of e.childNodes) {
        if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const t of range.getClientRects()) add(t, 0);
      }
    }
    const message = JSON.stringify({ boxes });
    if (message !== last) {
      last = message;
      handler.postMessage(message);
    }
  };
  // A change is measured at the page's next frame, laid out as it is painted, so that the window
  // takes the new shape as it shows the change (a page just turned into another one is clicked at
  // once); where no frame comes soon a short wait stands in for one. Changes that follow within a
  // tenth of a second of a measure are measured together once it is over (a page that plays changes
  // every frame). A hidden page's waits are stretched to a second or more: a page shown again is
  // measured at its first frame, whatever waits. What moves by its style alone (a playhead, a level
  // meter) keeps within the boxes that hold it: only elements coming and going, and their classes,
  // are watched.
  const atFrame = () => {
    let done = false;
    const once = () => {
      if (!done) {
        done = true;
        measure();
      }
    };
    requestAnimationFrame(once);
    setTimeout(once, 50);
  };
  const queue = () => {
    if (queued) return;
    queued = true;
    const rest = measuredAt + 100 - performance.now();
    if (rest > 0) setTimeout(measure, rest);
    else atFrame();
  };
  const start = () => {
    new MutationObserver(queue).observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, attributeFilter: ["class", "hidden", "open", "data-shown"],
    });
    new ResizeObserver(queue).observe(document.documentElement);
    window.addEventListener("resize", queue);
    document.addEventListener("visibilitychange", () => document.visibilityState === "visible" && atFrame());
    for (const t of ["transitionend", "animationend", "load"]) window.addEventListener(t, queue, true);
    queue();
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();)JS";

Result<std::vector<ShapeBox>> parse_shape_message(std::string_view message) {
  auto v = json::parse(message);
  const json::Value* boxes = v && v->is_object() ? v->find("boxes") : nullptr;
  if (!boxes || !boxes->is_array()) return fail("a shape message holds a list of boxes");
  std::vector<ShapeBox> out;
  for (const auto& b : boxes->as_array()) {
    if (!b.is_array() || b.as_array().size() != 5) return fail("a shape box is [x, y, width, height, radius]");
    double n[5];
    for (std::size_t i = 0; i < 5; ++i) {
      const json::Value& e = b.as_array()[i];
      if (!e.is_number() || !std::isfinite(e.as_number())) return fail("a shape box holds numbers");
      n[i] = e.as_number();
    }
    if (n[2] <= 0 || n[3] <= 0) continue;
    out.push_back({n[0], n[1], n[2], n[3], std::max(0.0, n[4])});
  }
  return out;
}

std::vector<ShapeRect> shape_rects(const std::vector<ShapeBox>& boxes) {
  constexpr double kLimit = 1 << 15;  // X coordinates are 16-bit
  std::vector<ShapeRect> out;
  for (const ShapeBox& b : boxes) {
    const double r = std::min(b.radius, std::min(b.width, b.height) / 2);
    const double top = std::max(b.y, -kLimit), bottom = std::min(b.y + b.height, kLimit);
    // The rows whose centres lie in the box, and in each the columns whose centres do.
    const int first_row = static_cast<int>(std::ceil(top - 0.5)), end_row = static_cast<int>(std::ceil(bottom - 0.5));
    ShapeRect run{};
    auto flush = [&] {
      if (run.width > 0 && run.height > 0) out.push_back(run);
      run = {};
    };
    for (int row = first_row; row < end_row; ++row) {
      const double cy = row + 0.5;
      const double dy = cy < b.y + r ? b.y + r - cy : cy > b.y + b.height - r ? cy - (b.y + b.height - r) : 0;
      const double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0;
      const double left = std::max(b.x + inset, -kLimit), right = std::min(b.x + b.width - inset, kLimit);
      const int x0 = static_cast<int>(std::ceil(left - 0.5)), x1 = static_cast<int>(std::ceil(right - 0.5));
      if (x1 <= x0) {
        flush();
        continue;
      }
      if (run.height > 0 && run.x == x0 && run.width == x1 - x0 && run.y + run.height == row) {
        ++run.height;
        continue;
      }
      flush();
      run = {x0, row, x1 - x0, 1};
    }
    flush();
  }
  return out;
}

}  // namespace quorvan::platform::shell
