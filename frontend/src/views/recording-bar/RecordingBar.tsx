// The recording bar: what to record, camera and microphone, the level meter, Record, and the way to
// the library and the settings. Messages (free space, errors, the update, a take to recover) show
// under the bar.
import { useEffect } from "preact/hooks";
import "./recording-bar.css";
import {
  IconArea,
  IconCamera,
  IconCameraOff,
  IconClose,
  IconDisplay,
  IconGrip,
  IconLibrary,
  IconLogo,
  IconMic,
  IconMicOff,
  IconRecord,
  IconRestore,
  IconSettings,
  IconSpinner,
  IconWarning,
  IconWindow,
} from "../../lib/icons";
import { formatDateTime, baseName } from "../../lib/format";
import type { SourceKind } from "../../lib/recorder-config";
import { getCurrentWindow } from "../../lib/shell";
import { useStore } from "../../lib/store";
import type { CaptureDeviceInfo } from "../../lib/types";
import type { Recorder, RecorderState } from "./recorder";
import { takeRuns } from "./take";

const KINDS: { kind: SourceKind; label: string; Icon: typeof IconDisplay }[] = [
  { kind: "display", label: "Display", Icon: IconDisplay },
  { kind: "window", label: "Window", Icon: IconWindow },
  { kind: "area", label: "Area", Icon: IconArea },
];

function DeviceSelect(props: {
  label: string;
  devices: CaptureDeviceInfo[];
  value: string | null;
  disabled: boolean;
  empty: string;
  onChange(id: string): void;
}) {
  if (props.devices.length === 0)
    return (
      <span class="device-empty" data-testid={`${props.label}-none`}>
        {props.empty}
      </span>
    );
  return (
    <select
      class="qv-select device"
      aria-label={props.label}
      title={props.devices.find((d) => d.deviceId === props.value)?.name ?? ""}
      disabled={props.disabled}
      value={props.value ?? ""}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
    >
      {props.devices.map((d) => (
        <option key={d.deviceId} value={d.deviceId}>
          {d.name || "Unnamed device"}
        </option>
      ))}
    </select>
  );
}

function LevelMeter({ level, active }: { level: number; active: boolean }) {
  const bars = 8;
  const lit = Math.round(level * bars);
  return (
    <div class={`meter${active ? "" : " off"}`} role="meter" aria-label="Microphone level" aria-valuemin={0} aria-valuemax={1} aria-valuenow={level} data-level={level.toFixed(3)}>
      {Array.from({ length: bars }, (_, i) => (
        <span key={i} class={`seg ${i < lit ? "lit" : ""} ${i >= 6 ? "high" : i >= 4 ? "mid" : "low"}`} />
      ))}
    </div>
  );
}

function Notices({ recorder, s }: { recorder: Recorder; s: RecorderState }) {
  const rec = s.recoverable[0];
  return (
    <div class="notices">
      {s.update && (
        <div class="qv-message info notice" data-testid="update-banner">
          <IconRestore />
          <span class="text">
            Version {s.update.version} is ready to install. Recording is off until it is installed.
          </span>
          <button class="qv-btn primary small" disabled={s.installing} onClick={() => void recorder.installUpdate()}>
            {s.installing ? "Installing…" : "Install and restart"}
          </button>
        </div>
      )}
      {rec && s.phase === "idle" && (
        <div class="qv-message warning notice" data-testid="recovery-offer">
          <IconWarning />
          <span class="text">
            A recording was interrupted: <strong>{baseName(rec.path)}</strong> ({formatDateTime(rec.createdAt)}).
          </span>
          <button class="qv-btn small" disabled={s.recovering !== null} onClick={() => void recorder.recover(rec)}>
            {s.recovering === rec.path ? "Recovering…" : "Recover"}
          </button>
          <button class="qv-btn ghost small danger" disabled={s.recovering !== null} onClick={() => void recorder.discard(rec)}>
            Discard
          </button>
        </div>
      )}
      {s.notices.map((n) => (
        <div key={n.text} class={`qv-message ${n.kind} notice`} role={n.kind === "error" ? "alert" : "status"} data-testid="notice">
          <IconWarning />
          <span class="text" title={n.text}>
            {n.text}
          </span>
          <button class="qv-icon-btn small" aria-label="Dismiss" onClick={() => recorder.dismiss(n)}>
            <IconClose size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}

export default function RecordingBar({ recorder, hidden, onLibrary, onSettings }: { recorder: Recorder; hidden: boolean; onLibrary(): void; onSettings(): void }) {
  const s = useStore(recorder.store);
  useEffect(() => {
    recorder.sync();
  }, [hidden]);

  const busy = s.phase !== "idle";
  // Without a camera there is nothing to turn on.
  const noCamera = s.devicesLoaded && s.cameras.length === 0;
  const cameraOn = s.config.webcamEnabled && !noCamera;
  const working = s.phase === "stopping" || s.phase === "finalizing";
  const sourceLabel =
    s.source && s.source.kind === s.config.sourceKind
      ? s.source.name
      : s.config.sourceKind === "display"
        ? "Main Display"
        : s.config.sourceKind === "window"
          ? "Choose a window"
          : "Choose an area";

  return (
    <div class="recording-bar-page" hidden={hidden} data-phase={s.phase}>
      <div class="bar" role="toolbar" aria-label="Recording bar">
        <div
          class="grip"
          title="Move"
          onMouseDown={(e) => {
            if (e.button === 0) void getCurrentWindow().startDragging();
          }}
        >
          <IconGrip />
          <IconLogo size={22} />
        </div>

        {working ? (
          <div class="working" role="status" data-testid="finalizing">
            <IconSpinner size={18} />
            <span>{s.step ?? "Working…"}</span>
          </div>
        ) : (
          <>
            <div class="group source">
              <div class="segmented" role="radiogroup" aria-label="What to record">
                {KINDS.map(({ kind, label, Icon }) => (
                  <button
                    key={kind}
                    class={`seg-btn${s.config.sourceKind === kind ? " on" : ""}`}
                    role="radio"
                    aria-checked={s.config.sourceKind === kind}
                    data-kind={kind}
                    disabled={busy}
                    title={`Pick ${/^[aeiou]/i.test(label) ? "an" : "a"} ${label.toLowerCase()} to record`}
                    onClick={() => void recorder.pick(kind)}
                  >
                    <Icon />
                    <span>{label}</span>
                  </button>
                ))}
              </div>
              <span class="source-name" data-testid="source-name" title={sourceLabel}>
                {sourceLabel}
              </span>
            </div>

            <div class="divider" />

            <div class="group device-group">
              <button
                class={`qv-icon-btn${cameraOn ? " on" : ""}`}
                aria-label={cameraOn ? "Turn the camera off" : "Turn the camera on"}
                title={noCamera ? "No camera is connected" : undefined}
                aria-pressed={cameraOn}
                data-testid="camera-toggle"
                disabled={busy || noCamera}
                onClick={() => recorder.setWebcamEnabled(!cameraOn)}
              >
                {cameraOn ? <IconCamera /> : <IconCameraOff />}
              </button>
              <DeviceSelect
                label="Camera"
                devices={s.cameras}
                value={s.webcamId}
                disabled={busy || !cameraOn}
                empty={s.devicesLoaded ? "No camera" : "…"}
                onChange={(id) => recorder.chooseWebcam(id)}
              />
            </div>

            <div class="group device-group">
              <button
                class={`qv-icon-btn${s.config.micEnabled ? " on" : ""}`}
                aria-label={s.config.micEnabled ? "Turn the microphone off" : "Turn the microphone on"}
                aria-pressed={s.config.micEnabled}
                data-testid="mic-toggle"
                disabled={busy}
                onClick={() => recorder.setMicEnabled(!s.config.micEnabled)}
              >
                {s.config.micEnabled ? <IconMic /> : <IconMicOff />}
              </button>
              <DeviceSelect
                label="Microphone"
                devices={s.mics}
                value={s.micId}
                disabled={busy || !s.config.micEnabled}
                empty={s.devicesLoaded ? "No microphone" : "…"}
                onChange={(id) => recorder.chooseMic(id)}
              />
              <LevelMeter level={s.level} active={s.config.micEnabled && s.mics.length > 0} />
            </div>

            <button
              class="qv-btn record record-btn"
              data-testid="record"
              disabled={!recorder.canRecord}
              title={s.update ? "Install the update first" : "Record (Ctrl+Shift+R)"}
              onClick={() => void recorder.record()}
            >
              <IconRecord />
              <span>{s.phase === "countdown" ? "Starting…" : s.phase === "starting" ? "Starting…" : takeRuns(s.phase) ? "Recording" : "Record"}</span>
            </button>
          </>
        )}

        <div class="divider" />
        <div class="group tail">
          <button class="qv-icon-btn" aria-label="Library" title="Library" data-testid="open-library" disabled={busy} onClick={onLibrary}>
            <IconLibrary />
          </button>
          <button class="qv-icon-btn" aria-label="Settings" title="Settings" data-testid="open-settings" disabled={busy} onClick={onSettings}>
            <IconSettings />
          </button>
          <button class="qv-icon-btn" aria-label="Quit Quorvan" title="Quit" disabled={busy} onClick={() => void recorder.quit()}>
            <IconClose />
          </button>
        </div>
      </div>
      <Notices recorder={recorder} s={s} />
    </div>
  );
}
