// A row of joined buttons of which one is chosen. As "radio" it is a radio group (a setting
// with a few values); as "pressed" the buttons are toggle buttons, for a toolbar whose other
// controls are buttons too.
import { onRadioKeys, radioTabIndex } from "./radioGroup";
import "./Segmented.css";

export interface Segment<T extends string> {
  id: T;
  label: string;
}

interface Props<T extends string> {
  label: string;
  segments: readonly Segment<T>[];
  value: T;
  onChange(id: NoInfer<T>): void;
  as?: "radio" | "pressed";
  disabled?: boolean;
}

export function Segmented<T extends string>({ label, segments, value, onChange, as = "radio", disabled }: Props<T>) {
  const radio = as === "radio";
  const chosen = segments.findIndex((s) => s.id === value);
  return (
    <div
      className="segmented"
      role={radio ? "radiogroup" : "group"}
      aria-label={label}
      onKeyDown={radio ? onRadioKeys : undefined}
    >
      {segments.map((s, i) => (
        <button
          key={s.id}
          role={radio ? "radio" : undefined}
          tabIndex={radio ? radioTabIndex(i, chosen) : undefined}
          aria-checked={radio ? s.id === value : undefined}
          aria-pressed={radio ? undefined : s.id === value}
          className={s.id === value ? "chosen" : undefined}
          disabled={disabled}
          onClick={() => onChange(s.id)}
        >
          {s.label}
        </button>
      ))}
    </div>
  );
}
