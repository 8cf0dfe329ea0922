// The inspector: one panel per settings record of the edit document, and the selected clip, zoom or
// mask. Every control writes the whole document through `update`; the editor saves it a second later.
import { useEffect, useState } from "preact/hooks";
import type { DeviceFrame, WallpaperEntry } from "../../lib/types";
import { ColorField, Choice, Section, Slider, Toggle } from "./controls";
import {
  DEFAULT_CLICK_EFFECT,
  DEFAULT_CURSOR_SPRING,
  EXPORT_MOTION_BLUR,
  DEFAULT_SHORTCUT_OVERLAY,
  DEFAULT_WEBCAM,
  DEFAULT_ZOOM_SPRING,
  RANGES,
  setSpeed,
  updateSegment,
  type AspectRatio,
  type ClickEffectType,
  type EditDoc,
  type Mask,
  type MotionBlurChannel,
  type ShortcutPosition,
  type SpringConfig,
  type WebcamShape,
} from "./model";
import type { Selection } from "./Timeline";
import type { ShownZoom } from "./zoom-generate";

export type Tab = "selection" | "style" | "cursor" | "camera" | "more";

interface Props {
  doc: EditDoc;
  update(fn: (d: EditDoc) => EditDoc): void;
  selection: Selection;
  hasWebcam: boolean;
  wallpapers: WallpaperEntry[];
  wallpaperUrl(w: WallpaperEntry): string;
  deviceFrames: DeviceFrame[];
  onPickWallpaper(w: WallpaperEntry): void;
  onPickImage(): void;
  onGenerateZooms(): void;
  onAddZoom(): void;
  onAddMask(): void;
  onDeleteSelection(): void;
  /** The zooms the export uses (those it makes from the clicks marked). */
  zooms: ShownZoom[];
  busy: string | null;
}

const pctFmt = (v: number) => `${Math.round(v)}%`;
const pxFmt = (v: number) => `${Math.round(v)} px`;
const fracFmt = (v: number) => v.toFixed(2);
const secFmt = (v: number) => `${v.toFixed(1)} s`;

function SpringFields({ spring, onChange }: { spring: SpringConfig; onChange(s: SpringConfig): void }) {
  return (
    <>
      <Slider label="Stiffness" value={spring.stiffness} range={RANGES.stiffness} onInput={(v) => onChange({ ...spring, stiffness: v })} />
      <Slider label="Damping" value={spring.damping} range={RANGES.damping} onInput={(v) => onChange({ ...spring, damping: v })} />
      <Slider label="Mass" value={spring.mass} range={RANGES.mass} onInput={(v) => onChange({ ...spring, mass: v })} />
    </>
  );
}

function SelectionPanel(p: Props) {
  const { doc, update, selection } = p;
  if (!selection) {
    return (
      <div class="insp-empty">
        <strong>Nothing selected</strong>
        <span>Click a clip, a zoom or a mask on the timeline to change it.</span>
      </div>
    );
  }
  if (selection.kind === "segment") {
    const s = doc.segments.find((x) => x.id === selection.id);
    if (!s) return null;
    const patch = (q: Partial<typeof s>) => update((d) => ({ ...d, segments: updateSegment(d.segments, s.id, q) }));
    return (
      <Section title="Clip" testid="clip-panel">
        <div class="insp-note qv-mono">{`${s.start.toFixed(2)} s – ${s.end.toFixed(2)} s`}</div>
        <Slider
          label="Speed"
          value={1 / s.timeScale}
          range={[0.25, 4, 0.05]}
          format={(v) => `${v.toFixed(2)}×`}
          testid="clip-speed"
          onInput={(v) => update((d) => ({ ...d, segments: setSpeed(d.segments, s.id, 1 / v) }))}
        />
        <Toggle label="Hide the cursor" checked={s.hideCursor} onChange={(v) => patch({ hideCursor: v })} />
        <Toggle label="Raw cursor movement" checked={s.disableSmoothMouseMovement} onChange={(v) => patch({ disableSmoothMouseMovement: v })} />
        <Slider label="Volume" value={s.volume} range={RANGES.volume} format={(v) => `${Math.round(v * 100)}%`} onInput={(v) => patch({ volume: v })} />
        <Slider label="Fade in" value={s.fadeInSec} range={RANGES.fade} format={secFmt} onInput={(v) => patch({ fadeInSec: v })} />
        <Slider label="Fade out" value={s.fadeOutSec} range={RANGES.fade} format={secFmt} onInput={(v) => patch({ fadeOutSec: v })} />
        <button class="qv-btn danger" disabled={doc.segments.length <= 1} onClick={p.onDeleteSelection} data-testid="delete-clip">
          Delete clip
        </button>
      </Section>
    );
  }
  if (selection.kind === "zoom") {
    const made = p.zooms.find((x) => x.id === selection.id && x.generated);
    if (made) {
      return (
        <Section title="Zoom from clicks" testid="zoom-panel">
          <div class="insp-note qv-mono">{`${made.zoomLevel.toFixed(1)}× · ${made.timestamp.toFixed(2)} s – ${(made.timestamp + made.duration).toFixed(2)} s`}</div>
          <div class="insp-note" data-testid="generated-zoom-note">
            The export makes this zoom from the recorded clicks while the edit has no zoom of its own; it follows the cursor. Drag it on the timeline to make
            the zooms your own, remove it, or turn Zooming off under Cursor.
          </div>
          <button class="qv-btn danger" onClick={p.onDeleteSelection} data-testid="delete-zoom">
            Remove zoom
          </button>
        </Section>
      );
    }
    const k = doc.zoomKeyframes.find((x) => x.id === selection.id);
    if (!k) return null;
    const patch = (q: Partial<typeof k>) =>
      update((d) => ({ ...d, zoomKeyframes: d.zoomKeyframes.map((x) => (x.id === k.id ? { ...x, ...q } : x)) }));
    const manual = k.centerX !== undefined && k.centerY !== undefined;
    return (
      <Section title="Zoom" testid="zoom-panel">
        <Slider label="Level" value={k.zoomLevel} range={RANGES.zoomLevel} format={(v) => `${v.toFixed(1)}×`} testid="zoom-level" onInput={(v) => patch({ zoomLevel: v })} />
        <Slider label="Start" value={k.timestamp} range={[0, Math.max(0.1, doc.segments.at(-1)?.end ?? 0), 0.05]} format={secFmt} onInput={(v) => patch({ timestamp: v })} />
        <Slider label="Length" value={k.duration} range={RANGES.zoomDuration} format={secFmt} testid="zoom-length" onInput={(v) => patch({ duration: v })} />
        <Toggle
          label="Follow the cursor"
          checked={!manual}
          testid="zoom-follow"
          onChange={(follow) =>
            update((d) => ({
              ...d,
              zoomKeyframes: d.zoomKeyframes.map((x) => {
                if (x.id !== k.id) return x;
                const { centerX: _x, centerY: _y, ...rest } = x;
                return follow ? { ...rest, mode: "auto" } : { ...rest, centerX: 0.5, centerY: 0.5, mode: "manual" };
              }),
            }))
          }
        />
        {manual && (
          <>
            <Slider label="Centre across" value={k.centerX!} range={[0, 1, 0.01]} format={fracFmt} onInput={(v) => patch({ centerX: v })} />
            <Slider label="Centre down" value={k.centerY!} range={[0, 1, 0.01]} format={fracFmt} onInput={(v) => patch({ centerY: v })} />
          </>
        )}
        <button class="qv-btn danger" onClick={p.onDeleteSelection} data-testid="delete-zoom">
          Remove zoom
        </button>
      </Section>
    );
  }
  const m = doc.masks.find((x) => x.id === selection.id);
  if (!m) return null;
  const patch = (q: Partial<Mask>) => update((d) => ({ ...d, masks: d.masks.map((x) => (x.id === m.id ? { ...x, ...q } : x)) }));
  const bounds = (q: Partial<Mask["bounds"]>) => patch({ bounds: { ...m.bounds, ...q } });
  return (
    <Section title="Mask" testid="mask-panel">
      <Choice label="Kind" value={m.type} options={[["blur", "Blur inside"], ["highlight", "Dim outside"]] as const} onChange={(v) => patch({ type: v })} />
      {m.type === "blur" ? (
        <Slider label="Blur" value={m.blur} range={RANGES.maskBlur} format={pxFmt} onInput={(v) => patch({ blur: v })} />
      ) : (
        <Slider label="Outside brightness" value={m.opacity} range={RANGES.opacity} format={(v) => `${Math.round(v * 100)}%`} onInput={(v) => patch({ opacity: v })} />
      )}
      <Slider label="Left" value={m.bounds.x} range={[0, 1, 0.01]} format={fracFmt} onInput={(v) => bounds({ x: v })} />
      <Slider label="Top" value={m.bounds.y} range={[0, 1, 0.01]} format={fracFmt} onInput={(v) => bounds({ y: v })} />
      <Slider label="Width" value={m.bounds.width} range={[0.01, 1, 0.01]} format={fracFmt} onInput={(v) => bounds({ width: v })} />
      <Slider label="Height" value={m.bounds.height} range={[0.01, 1, 0.01]} format={fracFmt} onInput={(v) => bounds({ height: v })} />
      <Toggle label="Switched off" checked={m.isDisabled} onChange={(v) => patch({ isDisabled: v })} />
      <button class="qv-btn danger" onClick={p.onDeleteSelection}>
        Remove mask
      </button>
    </Section>
  );
}

function StylePanel(p: Props) {
  const { doc, update } = p;
  const vs = doc.videoStyle;
  const set = (q: Partial<typeof vs>) => update((d) => ({ ...d, videoStyle: { ...d.videoStyle, ...q } }));
  const gradient = /^linear-gradient\((-?\d+)deg,\s*(#[0-9a-fA-F]{6}),\s*(#[0-9a-fA-F]{6})\)$/.exec(vs.backgroundValue);
  const g = gradient ? { angle: Number(gradient[1]), a: gradient[2], b: gradient[3] } : { angle: 135, a: "#667eea", b: "#764ba2" };
  const setGradient = (q: Partial<typeof g>) => {
    const n = { ...g, ...q };
    set({ backgroundType: "gradient", backgroundValue: `linear-gradient(${Math.round(n.angle)}deg, ${n.a}, ${n.b})` });
  };
  return (
    <>
      <Section title="Background" testid="background-panel">
        <div class="seg-buttons">
          {(["wallpaper", "image", "gradient", "color"] as const).map((t) => (
            <button
              key={t}
              class={`qv-btn ghost${vs.backgroundType === t ? " on" : ""}`}
              data-testid={`bg-${t}`}
              onClick={() => {
                if (t === "color") set({ backgroundType: "color", backgroundValue: /^#[0-9a-fA-F]{6}$/.test(vs.backgroundValue) ? vs.backgroundValue : "#1a1a2e" });
                else if (t === "gradient") setGradient({});
                else if (t === "image") p.onPickImage();
                else set({ backgroundType: "wallpaper", backgroundValue: vs.backgroundType === "wallpaper" ? vs.backgroundValue : "backgrounds/default.jpg" });
              }}
            >
              {t === "wallpaper" ? "Wallpaper" : t === "image" ? "Image…" : t === "gradient" ? "Gradient" : "Colour"}
            </button>
          ))}
        </div>
        {vs.backgroundType === "wallpaper" && (
          <div class="wallpapers">
            {p.wallpapers.map((w) => (
              <button
                key={w.name}
                class={`wallpaper${vs.backgroundValue === `backgrounds/${w.name}` ? " on" : ""}`}
                title={w.name}
                data-testid="wallpaper"
                data-name={w.name}
                disabled={p.busy !== null}
                onClick={() => p.onPickWallpaper(w)}
              >
                <img src={p.wallpaperUrl(w)} alt="" loading="lazy" />
              </button>
            ))}
          </div>
        )}
        {vs.backgroundType === "color" && <ColorField label="Colour" value={vs.backgroundValue} onChange={(v) => set({ backgroundValue: v })} />}
        {vs.backgroundType === "gradient" && (
          <>
            <ColorField label="From" value={g.a} onChange={(v) => setGradient({ a: v })} />
            <ColorField label="To" value={g.b} onChange={(v) => setGradient({ b: v })} />
            <Slider label="Angle" value={g.angle} range={RANGES.shadowAngle} format={(v) => `${Math.round(v)}°`} onInput={(v) => setGradient({ angle: v })} />
          </>
        )}
        {vs.backgroundType === "image" && <div class="insp-note" title={vs.backgroundValue}>{vs.backgroundValue}</div>}
        {(vs.backgroundType === "image" || vs.backgroundType === "wallpaper") && (
          <Slider label="Background blur" value={vs.backgroundBlur} range={RANGES.backgroundBlur} format={pxFmt} onInput={(v) => set({ backgroundBlur: v })} />
        )}
      </Section>
      <Section title="Frame" testid="frame-panel">
        <Choice<AspectRatio>
          label="Shape"
          value={vs.aspectRatio}
          options={[["auto", "As recorded"], ["16:9", "16:9"], ["1:1", "1:1"], ["4:3", "4:3"], ["9:16", "9:16"], ["3:4", "3:4"], ["4:5", "4:5"]]}
          onChange={(v) => set({ aspectRatio: v })}
          testid="aspect"
        />
        <Slider label="Padding" value={vs.padding} range={RANGES.padding} format={pctFmt} onInput={(v) => set({ padding: v })} testid="padding" />
        <Slider label="Corners" value={vs.borderRadius} range={RANGES.borderRadius} format={pxFmt} onInput={(v) => set({ borderRadius: v })} />
        <Slider label="Shadow" value={vs.shadowIntensity} range={RANGES.shadowIntensity} format={(v) => `${Math.round(v * 100)}%`} onInput={(v) => set({ shadowIntensity: v })} />
        <Slider label="Shadow softness" value={vs.shadowBlur} range={RANGES.shadowBlur} format={pxFmt} onInput={(v) => set({ shadowBlur: v })} />
        <Toggle label="Directional shadow" checked={vs.shadowIsDirectional} onChange={(v) => set({ shadowIsDirectional: v })} />
        {vs.shadowIsDirectional && (
          <>
            <Slider label="Shadow angle" value={vs.shadowAngle} range={RANGES.shadowAngle} format={(v) => `${Math.round(v)}°`} onInput={(v) => set({ shadowAngle: v })} />
            <Slider label="Shadow distance" value={vs.shadowDistance} range={RANGES.shadowDistance} format={pxFmt} onInput={(v) => set({ shadowDistance: v })} />
          </>
        )}
        <Choice<string>
          label="Device frame"
          value={vs.deviceFrame ?? ""}
          options={[["", "None"], ...p.deviceFrames.map((f) => [f.id, f.name] as const)]}
          onChange={(v) => set({ deviceFrame: v === "" ? null : v })}
        />
      </Section>
    </>
  );
}

function CursorPanel(p: Props) {
  const { doc, update } = p;
  const c = doc.cursorSettings;
  const set = (q: Partial<typeof c>) => update((d) => ({ ...d, cursorSettings: { ...d.cursorSettings, ...q } }));
  const click = c.clickEffect ?? DEFAULT_CLICK_EFFECT;
  const setClick = (q: Partial<typeof click>) => set({ clickEffect: { ...click, ...q } });
  const z = doc.zoomSettings;
  const setZoom = (q: Partial<NonNullable<typeof z>>) => update((d) => ({ ...d, zoomSettings: { useSpring: null, spring: null, ...(d.zoomSettings ?? {}), ...q } }));
  // A document without motion blur settings exports with the export's own; show and edit those.
  const mb = doc.motionBlur ?? EXPORT_MOTION_BLUR;
  const setBlur = (q: Partial<typeof mb>) => update((d) => ({ ...d, motionBlur: { ...(d.motionBlur ?? EXPORT_MOTION_BLUR), ...q } }));
  const channel = (key: "cursor" | "screenMove" | "screenZoom", label: string) => {
    const ch: MotionBlurChannel = mb[key];
    return (
      <>
        <Toggle label={label} checked={ch.enabled} disabled={!mb.enabled} onChange={(v) => setBlur({ [key]: { ...ch, enabled: v } })} />
        {ch.enabled && mb.enabled && (
          <Slider label="Strength" value={ch.intensity} range={RANGES.blurIntensity} format={fracFmt} onInput={(v) => setBlur({ [key]: { ...ch, intensity: v } })} />
        )}
      </>
    );
  };
  return (
    <>
      <Section title="Cursor" testid="cursor-panel">
        <Toggle label="Show the cursor" checked={c.enabled} onChange={(v) => set({ enabled: v })} testid="cursor-enabled" />
        <Slider label="Size" value={c.size} range={RANGES.cursorSize} format={(v) => `${v.toFixed(1)}×`} onInput={(v) => set({ size: v })} testid="cursor-size" />
        <Toggle label="Smooth movement" checked={c.useSpring !== false} onChange={(v) => set({ useSpring: v })} />
        {c.useSpring !== false && <SpringFields spring={c.spring ?? DEFAULT_CURSOR_SPRING} onChange={(s) => set({ spring: s })} />}
      </Section>
      <Section title="Clicks">
        <Toggle label="Show clicks" checked={c.showClicks} onChange={(v) => set({ showClicks: v })} />
        {c.showClicks && (
          <>
            <Choice<ClickEffectType>
              label="Effect"
              value={click.type}
              options={[["ring", "Ring"], ["ripple", "Ripple"], ["dot", "Dot"], ["spotlight", "Spotlight"]]}
              onChange={(v) => setClick({ type: v })}
            />
            <ColorField label="Colour" value={click.color} onChange={(v) => setClick({ color: v })} />
            <Slider label="Size" value={click.size} range={RANGES.clickSize} format={(v) => `${v.toFixed(1)}×`} onInput={(v) => setClick({ size: v })} />
            <Slider label="Duration" value={click.duration} range={RANGES.clickDuration} format={(v) => `${Math.round(v)} ms`} onInput={(v) => setClick({ duration: v })} />
          </>
        )}
      </Section>
      <Section title="Zoom motion">
        <Toggle label="Zooming" checked={doc.zoomEnabled} onChange={(v) => update((d) => ({ ...d, zoomEnabled: v }))} testid="zoom-enabled" />
        {p.zooms.some((k) => k.generated) && (
          <div class="insp-note" data-testid="generated-zooms-note">
            With no zoom of your own, the export zooms in on the recorded clicks: those zooms show striped on the timeline. Turn Zooming off to have none.
          </div>
        )}
        <Toggle label="Smooth zoom" checked={z?.useSpring !== false} onChange={(v) => setZoom({ useSpring: v })} />
        {z?.useSpring !== false && <SpringFields spring={z?.spring ?? DEFAULT_ZOOM_SPRING} onChange={(s) => setZoom({ spring: s })} />}
      </Section>
      <Section title="Motion blur">
        <Toggle label="Motion blur" checked={mb.enabled} onChange={(v) => setBlur({ enabled: v })} />
        {channel("cursor", "Cursor")}
        {channel("screenMove", "Panning")}
        {channel("screenZoom", "Zooming")}
      </Section>
    </>
  );
}

function CameraPanel(p: Props) {
  const { doc, update } = p;
  if (!p.hasWebcam) {
    return (
      <div class="insp-empty">
        <strong>No camera in this take</strong>
        <span>Record with the camera on to place it over the screen.</span>
      </div>
    );
  }
  const w = doc.webcamSettings ?? DEFAULT_WEBCAM;
  const set = (q: Partial<typeof w>) => update((d) => ({ ...d, webcamSettings: { ...(d.webcamSettings ?? DEFAULT_WEBCAM), ...q } }));
  return (
    <Section title="Camera" testid="camera-panel">
      <Toggle label="Show the camera" checked={w.enabled} onChange={(v) => set({ enabled: v })} />
      <Choice<string>
        label="Corner"
        value={w.position.anchor}
        options={[["top-left", "Top left"], ["top-right", "Top right"], ["bottom-left", "Bottom left"], ["bottom-right", "Bottom right"]]}
        onChange={(v) => set({ position: { ...w.position, anchor: v } })}
      />
      <Slider label="Size" value={w.size} range={RANGES.webcamSize} format={(v) => `${Math.round(v * 100)}% wide`} onInput={(v) => set({ size: v })} />
      <Slider label="Margin across" value={w.position.marginX} range={RANGES.webcamMargin} format={pxFmt} onInput={(v) => set({ position: { ...w.position, marginX: v } })} />
      <Slider label="Margin down" value={w.position.marginY} range={RANGES.webcamMargin} format={pxFmt} onInput={(v) => set({ position: { ...w.position, marginY: v } })} />
      <Choice<WebcamShape> label="Shape" value={w.shape} options={[["circle", "Circle"], ["rounded", "Rounded"], ["rect", "Square"]]} onChange={(v) => set({ shape: v })} />
      {w.shape === "rounded" && <Slider label="Corners" value={w.borderRadius} range={RANGES.webcamRadius} format={pxFmt} onInput={(v) => set({ borderRadius: v })} />}
      <Slider label="Border" value={w.border.width} range={RANGES.borderWidth} format={pxFmt} onInput={(v) => set({ border: { ...w.border, width: v } })} />
      {w.border.width > 0 && <ColorField label="Border colour" value={w.border.color} onChange={(v) => set({ border: { ...w.border, color: v } })} />}
      <Slider label="Size while zoomed" value={w.scaleOnZoom} range={RANGES.scaleOnZoom} format={(v) => `${Math.round(v * 100)}%`} onInput={(v) => set({ scaleOnZoom: v })} />
      <Toggle label="Mirror" checked={w.mirror} onChange={(v) => set({ mirror: v })} />
    </Section>
  );
}

function MorePanel(p: Props) {
  const { doc, update } = p;
  const o = doc.shortcutOverlay ?? DEFAULT_SHORTCUT_OVERLAY;
  const set = (q: Partial<typeof o>) => update((d) => ({ ...d, shortcutOverlay: { ...(d.shortcutOverlay ?? DEFAULT_SHORTCUT_OVERLAY), ...q } }));
  return (
    <>
      <Section title="Shortcut keys" testid="keys-panel">
        <Toggle label="Show pressed shortcuts" checked={o.enabled} onChange={(v) => set({ enabled: v })} testid="show-shortcuts" />
        {o.enabled && (
          <>
            <Choice<ShortcutPosition>
              label="Place"
              value={o.position}
              options={[["bottom-center", "Bottom centre"], ["bottom-left", "Bottom left"], ["bottom-right", "Bottom right"], ["top-center", "Top centre"]]}
              onChange={(v) => set({ position: v })}
            />
            <Slider label="Shown for" value={o.displayDuration} range={RANGES.displayDuration} format={secFmt} onInput={(v) => set({ displayDuration: v })} />
            <Slider label="Opacity" value={o.opacity} range={RANGES.opacity} format={(v) => `${Math.round(v * 100)}%`} onInput={(v) => set({ opacity: v })} />
            <Toggle label="Show the key" checked={o.showKeyCharacter} onChange={(v) => set({ showKeyCharacter: v })} />
          </>
        )}
      </Section>
      <Section title="Sound">
        <Toggle
          label="Clean up the voice"
          checked={doc.audioSettings.enhanceAudio}
          onChange={(v) => update((d) => ({ ...d, audioSettings: { enhanceAudio: v } }))}
        />
        <div class="insp-note">Evens out the volume and takes out background noise when exporting.</div>
      </Section>
    </>
  );
}

export default function Inspector(p: Props) {
  const [tab, setTab] = useState<Tab>("style");
  const picked = p.selection ? `${p.selection.kind}:${p.selection.id}` : "";
  useEffect(() => {
    if (picked) setTab("selection");
  }, [picked]);
  const shown: Tab = p.selection && tab === "selection" ? "selection" : tab;
  const tabs: [Tab, string][] = [
    ["selection", "Selected"],
    ["style", "Style"],
    ["cursor", "Cursor"],
    ["camera", "Camera"],
    ["more", "More"],
  ];
  return (
    <aside class="inspector" data-testid="inspector">
      <nav class="insp-tabs">
        {tabs.map(([t, text]) => (
          <button key={t} class={`insp-tab${shown === t ? " on" : ""}`} onClick={() => setTab(t)} data-testid={`tab-${t}`}>
            {text}
          </button>
        ))}
      </nav>
      <div class="insp-body">
        <div class="insp-actions">
          <button class="qv-btn" onClick={p.onAddZoom} data-testid="add-zoom">
            Add zoom
          </button>
          <button class="qv-btn" onClick={p.onGenerateZooms} data-testid="generate-zooms" title="Zooms around the recorded clicks">
            Zooms from clicks
          </button>
          <button class="qv-btn" onClick={p.onAddMask} data-testid="add-mask">
            Add mask
          </button>
        </div>
        {shown === "selection" && <SelectionPanel {...p} />}
        {shown === "style" && <StylePanel {...p} />}
        {shown === "cursor" && <CursorPanel {...p} />}
        {shown === "camera" && <CameraPanel {...p} />}
        {shown === "more" && <MorePanel {...p} />}
      </div>
    </aside>
  );
}
