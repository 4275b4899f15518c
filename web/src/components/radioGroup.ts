import type { KeyboardEvent } from "react";
import { flushSync } from "react-dom";

// The keyboard of a radio group: one Tab stop (the chosen option, or the first when none is),
// and the arrow keys, Home and End move the choice. The move goes through the option's own
// click, so the rules of a click (an option that may not change now) hold for a key too. The
// option is checked before it takes the focus: a screen reader reads its state as the focus
// arrives, and would read "not selected" for a check still to be drawn.

const NEXT: Record<string, number> = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 };

// The tabIndex of option `index` of a group whose chosen option is `chosenIndex` (−1: none).
export const radioTabIndex = (index: number, chosenIndex: number) =>
  index === (chosenIndex < 0 ? 0 : chosenIndex) ? 0 : -1;

// The group's onKeyDown.
export function onRadioKeys(e: KeyboardEvent<HTMLElement>) {
  const options = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="radio"]')].filter(
    (o) => !(o as HTMLButtonElement).disabled,
  );
  const at = options.findIndex((o) => o === e.target);
  if (at < 0 || options.length === 0) return;
  let to: number;
  if (e.key in NEXT) to = (at + NEXT[e.key] + options.length) % options.length;
  else if (e.key === "Home") to = 0;
  else if (e.key === "End") to = options.length - 1;
  else return;
  e.preventDefault();
  const option = options[to];
  if (option.getAttribute("aria-checked") !== "true") flushSync(() => option.click());
  option.focus();
}
