// The inspector's small controls: a labelled slider with its value, a switch, a choice and a colour.
import type { ComponentChildren } from "preact";

export function Section({ title, children, testid }: { title: string; children: ComponentChildren; testid?: string }) {
  return (
    <section class="insp-section" data-testid={testid}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export function Slider(p: {
  label: string;
  value: number;
  range: readonly [number, number, number];
  onInput(v: number): void;
  format?: (v: number) => string;
  testid?: string;
  disabled?: boolean;
}) {
  const [min, max, step] = p.range;
  const shown = p.format ? p.format(p.value) : String(Math.round(p.value * 100) / 100);
  return (
    <label class="insp-row slider">
      <span class="insp-label">{p.label}</span>
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={p.value}
        disabled={p.disabled}
        data-testid={p.testid}
        onInput={(e) => p.onInput(Number((e.currentTarget as HTMLInputElement).value))}
      />
      <span class="insp-value qv-mono">{shown}</span>
    </label>
  );
}

export function Toggle(p: { label: string; checked: boolean; onChange(v: boolean): void; testid?: string; disabled?: boolean }) {
  return (
    <label class="insp-row toggle">
      <span class="insp-label">{p.label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={p.checked}
        disabled={p.disabled}
        data-testid={p.testid}
        onChange={(e) => p.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
    </label>
  );
}

export function Choice<T extends string>(p: { label: string; value: T; options: readonly (readonly [T, string])[]; onChange(v: T): void; testid?: string }) {
  return (
    <label class="insp-row choice">
      <span class="insp-label">{p.label}</span>
      <select class="qv-select" value={p.value} data-testid={p.testid} onChange={(e) => p.onChange((e.currentTarget as HTMLSelectElement).value as T)}>
        {p.options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

/** Colours are kept as # and six hexadecimal digits, the form the export reads. */
export function ColorField(p: { label: string; value: string; onChange(v: string): void; testid?: string }) {
  const valid = /^#[0-9a-fA-F]{6}$/.test(p.value) ? p.value : "#000000";
  return (
    <label class="insp-row color">
      <span class="insp-label">{p.label}</span>
      <input type="color" value={valid} data-testid={p.testid} onInput={(e) => p.onChange((e.currentTarget as HTMLInputElement).value)} />
      <span class="insp-value qv-mono">{valid}</span>
    </label>
  );
}
