// The records the core's commands take and answer, with the keys they have on the wire.

export interface VisibleFrame {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CropRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A rectangle in global screen points, origin at the top-left of the main display, y down. */
export interface WindowBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface MultiTrackStartResult {
  success: boolean;
  screenStarted: boolean;
  webcamStarted: boolean;
  micStarted: boolean;
  cursorStarted: boolean;
  projectPath: string;
  sessionStartTimeNs: number;
  recordingScale: number;
  originalWidth: number;
  originalHeight: number;
  error: string | null;
}

export interface MultiTrackStopResult {
  success: boolean;
  sessionStartTimeNs: number;
  sessionEndTimeNs: number;
  durationSeconds: number;
  screenFrameCount: number;
  webcamFrameCount: number;
  screenFirstTimestampNs: number;
  webcamFirstTimestampNs: number;
  micFirstTimestampNs: number;
  cursorFirstTimestampNs: number;
  pausedIntervalsNs: [number, number][];
  error: string | null;
}

export interface CaptureDeviceInfo {
  deviceId: string;
  name: string;
  is_default: boolean;
}

export interface InputEvent {
  type: "mouseDown" | "mouseUp" | "keypress" | "keyDown" | "keyUp" | string;
  timestamp: number;
  x: number;
  y: number;
  character?: string | null;
  hasCommand?: boolean;
  hasControl?: boolean;
  hasOption?: boolean;
  hasShift?: boolean;
  isARepeat?: boolean;
}

export interface CaptureSource {
  id: string;
  name: string;
  thumbnail: string;
  appIcon: string | null;
  isScreen: boolean;
}

export interface WindowLayoutEntry {
  id: string;
  title: string;
  appName: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface DisplayInfo {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PrimaryDisplaySize {
  width: number;
  height: number;
  scale_factor: number;
}

// ---- the project manifest and its edit document ----

export interface TrackTimestamps {
  screen: number;
  webcam: number;
  mic: number;
  cursor?: number;
}

export interface RecordingMetadata {
  durationSeconds: number;
  originalWidth: number;
  originalHeight: number;
  recordingScale: number;
  fps: number;
  sourceName?: string | null;
  sourceType: string;
  sessionStartTimeNs: number;
  trackFirstTimestamps: TrackTimestamps;
}

export interface MediaPaths {
  screenSegmentsDir: string;
  screenPreview?: string | null;
  webcamSegmentsDir?: string | null;
  webcamPreview?: string | null;
  micSegmentsDir?: string | null;
  micPreview?: string | null;
  cursorDir: string;
  inputDir?: string | null;
}

export interface Segment {
  id: string;
  start: number;
  end: number;
  timeScale?: number;
  hideCursor?: boolean;
  disableSmoothMouseMovement?: boolean;
  volume?: number;
  fadeInSec?: number;
  fadeOutSec?: number;
}

export interface ZoomKeyframe {
  id: string;
  timestamp: number;
  duration: number;
  zoomLevel: number;
  centerX?: number;
  centerY?: number;
  mode?: string;
}

/**
 * The edit document. The settings records are kept as the core wrote them (the editor's views give
 * them their full types); the recording flow only writes the first segments.
 */
export interface EditingState {
  segments: Segment[];
  zoomKeyframes: ZoomKeyframe[];
  masks: Record<string, unknown>[];
  videoStyle: Record<string, unknown>;
  cursorSettings: Record<string, unknown>;
  zoomSettings?: Record<string, unknown> | null;
  webcamSettings?: Record<string, unknown> | null;
  shortcutOverlay?: Record<string, unknown> | null;
  motionBlur?: Record<string, unknown> | null;
  audioSettings?: Record<string, unknown>;
  zoomEnabled: boolean;
  playheadPosition: number;
  autoZoomConfig?: unknown;
  zoomGenerated?: boolean;
  [key: string]: unknown;
}

export interface ProjectManifest {
  version: number;
  createdAt: string;
  modifiedAt: string;
  appVersion: string;
  recording: RecordingMetadata;
  media: MediaPaths;
  editing: EditingState;
  merging?: boolean;
}

export interface RecentProjectSummary {
  id: string;
  displayName: string;
  path: string;
  createdAt: string;
  modifiedAt: string;
  durationSeconds: number;
  originalWidth: number;
  originalHeight: number;
  sourceName?: string | null;
  sourceType: string;
  /** Set when the take's project.json cannot be read: why it cannot be opened. */
  damaged?: string | null;
}

export interface RecoverableProject {
  id: string;
  path: string;
  createdAt: string;
  screenSegmentCount: number;
  hasWebcam: boolean;
  hasMic: boolean;
}

/** What a recovery answers: the saved manifest, and what failed without failing the take (each
 * segment left out by its path in the take, a track that could not be prepared), as the user reads it. */
export interface RecoveredProject extends ProjectManifest {
  warnings: string[];
}

export interface DiskSpaceInfo {
  availableBytes: number;
  totalBytes: number;
}

export interface AppSettings {
  recordingsDir: string;
}

export interface WallpaperEntry {
  name: string;
  path: string;
  [key: string]: unknown;
}

export interface DeviceFrame {
  id: string;
  name: string;
  image: string;
  screenMask: string;
  frameWidth: number;
  frameHeight: number;
  screen: { x: number; y: number; width: number; height: number };
  screenRadius: number;
  [key: string]: unknown;
}

export interface ProjectExportOptions {
  resolution?: string | null;
  fps?: number | null;
  bitrate?: number | null;
}

export interface ExportResult {
  success: boolean;
  outputPath: string;
  error: string | null;
  totalFrames: number;
  durationSeconds: number;
  avgFrameTimeMs: number;
}

export interface AccountState {
  email: string;
}

export interface UploadResult {
  shareUrl: string;
  status: string;
}
