// Our own icons, drawn on a 16-unit grid as inline SVG: they follow the text colour and stay sharp at
// any scale.
import type { JSX } from "preact";

type IconProps = { size?: number; class?: string; title?: string };

function Svg({ size = 16, class: cls, title, children }: IconProps & { children: JSX.Element | JSX.Element[] }) {
  return (
    <svg
      class={`qv-icon${cls ? ` ${cls}` : ""}`}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden={title ? undefined : "true"}
      role={title ? "img" : undefined}
    >
      {title ? <title>{title}</title> : <></>}
      {children}
    </svg>
  );
}

export const IconDisplay = (p: IconProps) => (
  <Svg {...p}>
    <rect x="1.75" y="2.5" width="12.5" height="8.5" rx="1.5" />
    <path d="M5.5 13.75h5M8 11v2.75" />
  </Svg>
);

export const IconWindow = (p: IconProps) => (
  <Svg {...p}>
    <rect x="1.75" y="2.75" width="12.5" height="10.5" rx="1.5" />
    <path d="M1.75 5.75h12.5" />
    <circle cx="4" cy="4.25" r="0.4" fill="currentColor" stroke="none" />
    <circle cx="5.6" cy="4.25" r="0.4" fill="currentColor" stroke="none" />
  </Svg>
);

export const IconArea = (p: IconProps) => (
  <Svg {...p}>
    <path d="M2 5V3a1 1 0 0 1 1-1h2M11 2h2a1 1 0 0 1 1 1v2M14 11v2a1 1 0 0 1-1 1h-2M5 14H3a1 1 0 0 1-1-1v-2" />
    <path d="M6.5 8h3M8 6.5v3" />
  </Svg>
);

export const IconCamera = (p: IconProps) => (
  <Svg {...p}>
    <rect x="1.5" y="4" width="9" height="8" rx="1.5" />
    <path d="M10.5 7l4-2.25v6.5l-4-2.25" />
  </Svg>
);

export const IconCameraOff = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4.5 4H9a1.5 1.5 0 0 1 1.5 1.5V7l4-2.25v6.5l-3-1.7M10.5 12H3a1.5 1.5 0 0 1-1.5-1.5v-5" />
    <path d="M1.5 1.5l13 13" />
  </Svg>
);

export const IconMic = (p: IconProps) => (
  <Svg {...p}>
    <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" />
    <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5v2" />
  </Svg>
);

export const IconMicOff = (p: IconProps) => (
  <Svg {...p}>
    <path d="M10.5 6.5V4a2.5 2.5 0 0 0-5 0v3.5a2.5 2.5 0 0 0 3.7 2.2M3 7.5a5 5 0 0 0 7.7 4.2M13 7.5a5 5 0 0 1-.6 2.4M8 12.5v2" />
    <path d="M1.5 1.5l13 13" />
  </Svg>
);

export const IconRecord = (p: IconProps) => (
  <Svg {...p}>
    <circle cx="8" cy="8" r="4.75" fill="currentColor" stroke="none" />
  </Svg>
);

export const IconStop = (p: IconProps) => (
  <Svg {...p}>
    <rect x="3.5" y="3.5" width="9" height="9" rx="1.75" fill="currentColor" stroke="none" />
  </Svg>
);

export const IconPause = (p: IconProps) => (
  <Svg {...p}>
    <rect x="3.75" y="3" width="2.75" height="10" rx="0.9" fill="currentColor" stroke="none" />
    <rect x="9.5" y="3" width="2.75" height="10" rx="0.9" fill="currentColor" stroke="none" />
  </Svg>
);

export const IconPlay = (p: IconProps) => (
  <Svg {...p}>
    <path d="M5 3.2v9.6a.6.6 0 0 0 .9.5l7.6-4.8a.6.6 0 0 0 0-1L5.9 2.7a.6.6 0 0 0-.9.5z" fill="currentColor" stroke="none" />
  </Svg>
);

export const IconLibrary = (p: IconProps) => (
  <Svg {...p}>
    <rect x="1.75" y="1.75" width="5" height="5" rx="1" />
    <rect x="9.25" y="1.75" width="5" height="5" rx="1" />
    <rect x="1.75" y="9.25" width="5" height="5" rx="1" />
    <rect x="9.25" y="9.25" width="5" height="5" rx="1" />
  </Svg>
);

export const IconSettings = (p: IconProps) => (
  <Svg {...p}>
    <path d="M2 4.5h7M12 4.5h2M2 11.5h2M7 11.5h7" />
    <circle cx="10.5" cy="4.5" r="1.5" />
    <circle cx="5.5" cy="11.5" r="1.5" />
  </Svg>
);

export const IconClose = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4 4l8 8M12 4l-8 8" />
  </Svg>
);

export const IconGrip = (p: IconProps) => (
  <Svg {...p}>
    {[4, 8, 12].flatMap((y) => [6, 10].map((x) => <circle key={`${x}-${y}`} cx={x} cy={y} r="0.9" fill="currentColor" stroke="none" />))}
  </Svg>
);

export const IconFolder = (p: IconProps) => (
  <Svg {...p}>
    <path d="M1.75 4.25a1 1 0 0 1 1-1h3.2l1.5 1.5h5.8a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1H2.75a1 1 0 0 1-1-1z" />
  </Svg>
);

export const IconBack = (p: IconProps) => (
  <Svg {...p}>
    <path d="M10 3L5 8l5 5" />
  </Svg>
);

export const IconWarning = (p: IconProps) => (
  <Svg {...p}>
    <path d="M8 1.75l6.5 11.5h-13z" />
    <path d="M8 6.25v3M8 11.25v.01" />
  </Svg>
);

export const IconRestore = (p: IconProps) => (
  <Svg {...p}>
    <path d="M2.5 8a5.5 5.5 0 1 0 1.6-3.9M2.5 2.5v2.75h2.75" />
    <path d="M8 5v3.25l2 1.25" />
  </Svg>
);

export const IconChevron = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4.5 6.25L8 9.75l3.5-3.5" />
  </Svg>
);

export const IconSpinner = (p: IconProps) => (
  <Svg {...p} class={`qv-spin${p.class ? ` ${p.class}` : ""}`}>
    <path d="M8 1.75a6.25 6.25 0 1 1-6.25 6.25" />
  </Svg>
);

export const IconLogo = (p: IconProps) => (
  <svg class={`qv-icon${p.class ? ` ${p.class}` : ""}`} width={p.size ?? 16} height={p.size ?? 16} viewBox="0 0 16 16" aria-hidden="true">
    <rect x="0.5" y="0.5" width="15" height="15" rx="4" fill="var(--qv-accent)" />
    <circle cx="7.4" cy="7.4" r="3.6" fill="none" stroke="#fff" stroke-width="1.7" />
    <path d="M9.6 9.6l2.8 2.8" stroke="#fff" stroke-width="1.7" stroke-linecap="round" />
  </svg>
);
