// The root: renders the view of this window's label.
import type { ComponentType } from "preact";
import type { ViewName } from "./router";
import MainWindow from "../views/main/MainWindow";
import Countdown from "../views/countdown/Countdown";
import WebcamBubble from "../views/webcam-preview/WebcamBubble";
import RecordingControls from "../views/recording-controls/RecordingControls";
import RecordingOverlay from "../views/recording-overlay/RecordingOverlay";
import ScreenPicker from "../views/screen-overlay/ScreenPicker";
import WindowPicker from "../views/window-overlay/WindowPicker";
import AreaPicker from "../views/area-overlay/AreaPicker";

function Unknown() {
  return <div class="qv-message error">This window has no view.</div>;
}

const views: Record<ViewName, ComponentType> = {
  main: MainWindow,
  countdown: Countdown,
  "webcam-preview": WebcamBubble,
  "recording-controls": RecordingControls,
  "recording-overlay": RecordingOverlay,
  "screen-overlay": ScreenPicker,
  "window-overlay": WindowPicker,
  "area-overlay": AreaPicker,
  unknown: Unknown,
};

export function App({ view }: { view: ViewName }) {
  const View = views[view];
  return <View />;
}
