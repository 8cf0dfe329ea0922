// Picks the view by the window's label. Every window shows a plain view of its own label and proves
// that it reaches the core; the full views come later.
import { windowLabel, invoke, listen, getCurrentWindow, process } from "./client.js";

const MENU_EVENTS = [
  "menu-new-recording",
  "menu-open-project",
  "menu-save-project",
  "menu-export-video",
  "menu-stop-recording",
  "menu-toggle-pause-recording",
];

function viewOf(label) {
  if (label === "main") return "main";
  if (label === "countdown" || label === "webcam-preview" || label === "recording-controls") return label;
  if (label === "recording-overlay") return "recording-overlay";
  for (const prefix of ["screen-overlay-", "window-overlay-", "area-overlay-"])
    if (label.startsWith(prefix)) return prefix.slice(0, -1);
  return "unknown";
}

const TITLES = {
  main: "Recording bar",
  countdown: "Countdown",
  "webcam-preview": "Webcam bubble",
  "recording-controls": "Recording controls",
  "recording-overlay": "Recording overlay",
  "screen-overlay": "Screen picker",
  "window-overlay": "Window picker",
  "area-overlay": "Area picker",
  unknown: "Unknown window",
};

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function render() {
  const view = viewOf(windowLabel);
  document.body.dataset.view = view;
  document.body.dataset.label = windowLabel;
  const status = el("span", { class: "status", id: "core" }, "reaching the core…");
  const last = el("span", { class: "status", id: "last-event" }, "none yet");
  const params = new URLSearchParams(location.search);
  const card = el(
    "section",
    { class: `card view-${view}` },
    el("header", {}, el("span", { class: "dot" }), el("strong", {}, TITLES[view] ?? view)),
    el("p", { class: "label" }, "window ", el("code", {}, windowLabel || "(none)")),
    el("p", {}, "core: ", status),
    el("p", {}, "last event: ", last),
  );
  if ([...params.keys()].length) card.append(el("p", { class: "params" }, "parameters: ", el("code", {}, params.toString())));
  if (view === "main") {
    card.append(
      el(
        "div",
        { class: "bar" },
        el("span", { class: "placeholder" }, "recording bar: source, camera and microphone pickers come here"),
        el("button", { type: "button", disabled: "" }, "Record"),
        el("button", { type: "button", onclick: () => process.exit(0) }, "Quit"),
      ),
    );
  }
  document.getElementById("app").replaceChildren(card);
  return { status, last };
}

async function main() {
  const { status, last } = render();
  for (const name of MENU_EVENTS) {
    await listen(name, (e) => {
      last.textContent = e.event;
      document.body.dataset.lastEvent = e.event;
    });
  }
  try {
    const frame = await invoke("get_visible_frame");
    status.textContent = `connected (usable screen ${frame.width} × ${frame.height} at ${frame.x}, ${frame.y})`;
    document.body.dataset.core = "ok";
  } catch (e) {
    status.textContent = `error: ${e}`;
    document.body.dataset.core = "error";
  }
  document.body.dataset.ready = "true";
  // The recording bar shows itself once it is drawn; the floating windows wait to be asked.
  if (windowLabel === "main") {
    const w = getCurrentWindow();
    await w.show();
    await w.setFocus();
  }
}

main().catch((e) => console.error("[App]", e));
