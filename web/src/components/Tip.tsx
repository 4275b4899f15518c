import { cloneElement, useId, type ReactElement } from "react";

// A hover tooltip the page draws itself, for a button that opens a sheet. The system's tooltip
// of a `title` stays drawn over the sheet until the pointer moves again; this one goes as the
// sheet comes. Screen readers get its text as the button's description.
export function Tip({ text, children }: { text: string; children: ReactElement<{ "aria-describedby"?: string }> }) {
  const id = useId();
  return (
    <span className="tip-anchor">
      {cloneElement(children, { "aria-describedby": id })}
      <span id={id} role="tooltip" className="tip">
        {text}
      </span>
    </span>
  );
}
