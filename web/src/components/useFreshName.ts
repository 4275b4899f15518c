import { useEffect, useId, useReducer, useRef, type FocusEvent } from "react";
import { announce } from "../announce";

// The screen reader of the desktop reads a control's name once, when it first meets the element:
// web content sends no event when a name changes, so a control renamed in place is read with its
// old name ever after. A new name therefore gets a new element: the key this gives changes with
// the name. Not while the control holds the focus, though, or taking it out would drop the focus
// to the page: a control renamed under the focus is made anew once the focus has left it, and
// with `say` its new name is said at once (the user's own key press renamed it: "Stop", "Pause").
// The mark lets a sheet that this control opened find its new element when it gives focus back.
export const FRESH_MARK = "data-fresh";

export function useFreshName(name: string, say = false) {
  const mark = useId();
  const made = useRef({ name, count: 0 });
  const focused = useRef(false);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  if (name !== made.current.name && !focused.current) made.current = { name, count: made.current.count + 1 };

  const heard = useRef(name);
  useEffect(() => {
    if (name === heard.current) return;
    heard.current = name;
    if (say && focused.current) announce(name);
  }, [name, say]);

  return {
    // Unique among the siblings too: two renamed controls may stand side by side.
    key: `${mark}.${made.current.count}`,
    props: {
      [FRESH_MARK]: mark,
      onFocus: () => {
        focused.current = true;
      },
      onBlur: (e: FocusEvent<HTMLElement>) => {
        // The window losing the focus leaves the control the active element: it keeps the focus.
        if (e.currentTarget === document.activeElement) return;
        focused.current = false;
        if (made.current.name !== name) redraw();
      },
    },
  };
}

// The element that now stands for `element`, which a re-render may have replaced.
export function freshElement<T extends Element>(element: T): Element | null {
  if (element.isConnected) return element;
  const mark = element.getAttribute(FRESH_MARK);
  return mark === null ? null : document.querySelector(`[${FRESH_MARK}="${mark}"]`);
}
