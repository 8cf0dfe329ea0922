// The one typed client of the core's 72 commands: each name with its argument keys and its answer.
// Every call resolves with the answer or rejects with the command's error text (a string); views
// show that text as it comes.
import { invoke } from "./bridge";
import type {
  AccountState,
  AppSettings,
  CaptureDeviceInfo,
  CaptureSource,
  CropRect,
  DeviceFrame,
  DiskSpaceInfo,
  DisplayInfo,
  EditingState,
  ExportResult,
  InputEvent,
  MultiTrackStartResult,
  MultiTrackStopResult,
  PrimaryDisplaySize,
  ProjectExportOptions,
  ProjectManifest,
  RecentProjectSummary,
  RecoverableProject,
  UploadResult,
  VisibleFrame,
  WallpaperEntry,
  WindowBounds,
  WindowLayoutEntry,
} from "./types";

type None = Record<string, never>;

/** Name → [arguments, answer]. Optional keys may be left out or sent as null. */
export interface CommandMap {
  // windows and tray items
  hide_window: [None, null];
  show_window: [None, null];
  set_window_size: [{ width: number; height: number }, null];
  get_visible_frame: [None, VisibleFrame];
  apply_editor_window_chrome: [None, null];
  recording_started: [None, null];
  recording_stopped: [None, null];
  pause_state_changed: [{ paused: boolean }, null];
  // recording
  start_multi_track_recording: [
    {
      sourceId: string;
      sourceName?: string | null;
      webcamEnabled: boolean;
      webcamDeviceId?: string | null;
      micEnabled: boolean;
      micDeviceId?: string | null;
      cursorEnabled?: boolean | null;
      cropRect?: CropRect | null;
    },
    MultiTrackStartResult,
  ];
  stop_multi_track_recording: [None, MultiTrackStopResult];
  pause_multi_track_recording: [None, null];
  resume_multi_track_recording: [None, null];
  is_multi_track_recording: [None, boolean];
  get_recording_elapsed_time: [None, number];
  // devices, webcam preview and microphone level
  get_cameras: [None, CaptureDeviceInfo[]];
  get_microphones: [None, CaptureDeviceInfo[]];
  get_mic_level: [None, number | null];
  is_webcam_preview_active: [None, boolean];
  start_mic_level_monitor: [{ deviceId?: string | null }, null];
  stop_mic_level_monitor: [None, null];
  start_webcam_preview: [{ deviceId?: string | null }, null];
  stop_webcam_preview: [None, null];
  get_webcam_preview_frame: [None, string | null];
  // input tracking
  start_input_tracking: [{ bounds?: WindowBounds | null }, true];
  stop_input_tracking: [None, InputEvent[]];
  get_cursor_position: [None, { x: number; y: number }];
  get_window_bounds: [{ sourceId: string }, WindowBounds | null];
  // previews, sources and displays
  remux_segments_to_mp4: [{ segmentsDir: string; outputPath?: string | null }, string];
  mux_preview_audio_into_video: [{ videoPath: string; audioPath: string; audioOffsetSec: number; outputPath?: string | null }, string];
  get_sources: [None, CaptureSource[]];
  get_window_layout: [None, WindowLayoutEntry[]];
  get_screen_displays: [None, DisplayInfo[]];
  get_primary_display_size: [None, PrimaryDisplaySize];
  // permissions
  check_permissions: [None, boolean];
  request_permissions: [None, true];
  check_camera_permission: [None, boolean];
  request_camera_permission: [None, boolean];
  check_microphone_permission: [None, boolean];
  request_microphone_permission: [None, boolean];
  check_accessibility: [None, boolean];
  request_accessibility: [None, true];
  open_system_settings: [{ section: string }, null];
  // export
  export_project: [{ projectPath: string; outputPath: string; options?: ProjectExportOptions | null }, ExportResult];
  // project library
  create_project: [None, string];
  delete_project: [{ projectPath: string }, null];
  copy_project: [{ sourcePath: string; destPath: string }, string];
  load_project_manifest: [{ projectPath: string }, ProjectManifest];
  update_project_manifest: [{ projectPath: string; manifest: ProjectManifest }, null];
  update_project_editing_state: [{ projectPath: string; editingState: EditingState }, null];
  list_recent_projects: [None, RecentProjectSummary[]];
  list_recoverable_projects: [None, RecoverableProject[]];
  recover_project: [{ projectPath: string }, ProjectManifest];
  resolve_project_path: [{ projectPath: string; relativePath: string }, string];
  get_project_input_events: [{ projectPath: string; sessionStartTimeMs: number }, InputEvent[]];
  get_projects_disk_space: [None, DiskSpaceInfo];
  merge_projects: [{ projectPaths: string[] }, string];
  get_settings: [None, AppSettings];
  set_recordings_dir: [{ path: string }, AppSettings];
  read_file: [{ path: string }, number[]];
  write_file: [{ path: string; data: number[] }, null];
  list_wallpapers: [None, WallpaperEntry[]];
  apply_project_wallpaper: [{ projectPath: string; wallpaperName: string }, string];
  list_device_frames: [None, DeviceFrame[]];
  get_cursors_dir: [None, string];
  get_eula_path: [None, string];
  get_license_path: [None, string];
  copy_file_to_clipboard: [{ path: string }, null];
  // cloud account and upload
  quorvan_login: [None, AccountState];
  quorvan_login_cancel: [None, null];
  quorvan_logout: [None, null];
  quorvan_account: [None, AccountState | null];
  quorvan_upload: [{ title: string; filePath: string; captionLanguages: string[] }, UploadResult];
}

export type CommandName = keyof CommandMap;
export type ArgsOf<K extends CommandName> = CommandMap[K][0];
export type AnswerOf<K extends CommandName> = CommandMap[K][1];

/** Every command name, in the order of the table above. */
export const COMMAND_NAMES = [
  "hide_window", "show_window", "set_window_size", "get_visible_frame", "apply_editor_window_chrome",
  "recording_started", "recording_stopped", "pause_state_changed",
  "start_multi_track_recording", "stop_multi_track_recording", "pause_multi_track_recording",
  "resume_multi_track_recording", "is_multi_track_recording", "get_recording_elapsed_time",
  "get_cameras", "get_microphones", "get_mic_level", "is_webcam_preview_active", "start_mic_level_monitor",
  "stop_mic_level_monitor", "start_webcam_preview", "stop_webcam_preview", "get_webcam_preview_frame",
  "start_input_tracking", "stop_input_tracking", "get_cursor_position", "get_window_bounds",
  "remux_segments_to_mp4", "mux_preview_audio_into_video", "get_sources", "get_window_layout",
  "get_screen_displays", "get_primary_display_size",
  "check_permissions", "request_permissions", "check_camera_permission", "request_camera_permission",
  "check_microphone_permission", "request_microphone_permission", "check_accessibility",
  "request_accessibility", "open_system_settings",
  "export_project",
  "create_project", "delete_project", "copy_project", "load_project_manifest", "update_project_manifest",
  "update_project_editing_state", "list_recent_projects", "list_recoverable_projects", "recover_project",
  "resolve_project_path", "get_project_input_events", "get_projects_disk_space", "merge_projects",
  "get_settings", "set_recordings_dir", "read_file", "write_file", "list_wallpapers",
  "apply_project_wallpaper", "list_device_frames", "get_cursors_dir", "get_eula_path", "get_license_path",
  "copy_file_to_clipboard",
  "quorvan_login", "quorvan_login_cancel", "quorvan_logout", "quorvan_account", "quorvan_upload",
] as const satisfies readonly CommandName[];

// A compile-time check that the list above names every command of the map exactly once.
type Missing = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const _allListed: Missing extends never ? true : never = true;
void _allListed;

/** The transport, replaceable in tests. */
export type Transport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
let transport: Transport = (cmd, args) => invoke(cmd, args);
export function setTransport(t: Transport | null): void {
  transport = t ?? ((cmd, args) => invoke(cmd, args));
}

type CallArgs<K extends CommandName> = ArgsOf<K> extends None ? [] : [ArgsOf<K>];

/** Calls one command. */
export function call<K extends CommandName>(name: K, ...args: CallArgs<K>): Promise<AnswerOf<K>> {
  return transport(name, (args[0] ?? {}) as Record<string, unknown>) as Promise<AnswerOf<K>>;
}
