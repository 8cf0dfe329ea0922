// The shell's plug-ins as the views use them: windows (and the overlays made at run time), dialogs,
// files, the opener, global shortcuts, the updater and the process.
export {
  AppWindow,
  availableMonitors,
  convertFileSrc,
  createWindow,
  cursorPosition,
  dialog,
  fs,
  getAllWindows,
  getCurrentWindow,
  getWindow,
  isShortcutRegistered,
  opener,
  primaryMonitor,
  process,
  registerShortcut,
  unregisterShortcut,
  updater,
  windowLabel,
} from "./bridge";
export type { Monitor, UpdateInfo, WindowOptions, ShortcutEvent, DirEntry } from "./bridge";
