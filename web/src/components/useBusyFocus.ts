import { useLayoutEffect, useRef } from "react";
import { announce } from "../announce";

// While work runs, the control that started it is disabled or replaced and the focus would fall
// to the page's body. Instead it waits on the work's status line (focusable, so it is read);
// when the work ends, the first of `after` still shown and enabled takes it: the control again
// after a failure, or what comes next. Only a focus the work left behind is moved: one the user
// took elsewhere meanwhile stays where it is. A layout effect, so the body never holds it.
// `line`, the status line's text, is said as the work starts ("Testing your key with
// DeepSeek…"): the screen reader reads a focused status line without its text.
export function useBusyFocus<T extends HTMLElement>(busy: boolean, after: () => (HTMLElement | null)[], line: string) {
  const status = useRef<T>(null);
  const was = useRef(busy);
  // The status line as focused: the element may stay in the page as something else once the
  // work ends (drawn in the same place), the focus still on it.
  const held = useRef<HTMLElement | null>(null);
  const then = useRef(after);
  then.current = after;
  const said = useRef(line);
  said.current = line;
  useLayoutEffect(() => {
    if (busy === was.current) return;
    was.current = busy;
    const now = document.activeElement;
    // A control just taken out of the page may still be the active element for a moment.
    const left =
      now === null || now === document.body || !now.isConnected || (now as HTMLButtonElement).disabled === true;
    if (busy) {
      announce(said.current);
      if (left) status.current?.focus();
      held.current = status.current;
    } else if (left || now === held.current) {
      then
        .current()
        .find((e) => e?.isConnected && !(e as HTMLButtonElement).disabled)
        ?.focus();
    }
  }, [busy]);
  return status;
}
