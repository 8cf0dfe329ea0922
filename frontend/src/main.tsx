// Start of every window's page: picks the view by the window's label, keeps the body's data
// attributes the gui tests read (view, label, core, ready, lastEvent) and renders.
import { render } from "preact";
import "./styles/base.css";
import { App } from "./app/App";
import { viewOf } from "./app/router";
import { call } from "./lib/commands";
import { MENU_EVENTS, on } from "./lib/events";
import { windowLabel } from "./lib/shell";
import { log } from "./lib/log";

async function boot() {
  const view = viewOf(windowLabel);
  const body = document.body;
  body.dataset.view = view;
  body.dataset.label = windowLabel;
  for (const name of MENU_EVENTS) {
    await on(name, () => {
      body.dataset.lastEvent = name;
    });
  }
  render(<App view={view} />, document.getElementById("app")!);
  try {
    await call("is_multi_track_recording");
    body.dataset.core = "ok";
  } catch (e) {
    body.dataset.core = "error";
    log.error("the core did not answer:", e);
  }
  body.dataset.ready = "true";
}

boot().catch((e) => log.error(e));
