import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { useState } from "react";
import { afterEach, beforeEach, expect, test } from "vitest";
import { useAnnouncements } from "../announce";
import { Sheet } from "./Sheet";
import { useFreshName } from "./useFreshName";

let rename: (name: string) => void = () => {};
let openSheet: (open: boolean) => void = () => {};

// A control whose name the test changes, another to move the focus to, and a sheet it opens.
function Bench({ say }: { say: boolean }) {
  const [name, setName] = useState("Play");
  const [open, setOpen] = useState(false);
  rename = setName;
  openSheet = setOpen;
  const fresh = useFreshName(name, say);
  return (
    <LazyMotion features={domAnimation}>
      <button key={fresh.key} {...fresh.props} onClick={() => setOpen(true)}>
        {name}
      </button>
      <button>Elsewhere</button>
      <Sheet open={open} onClose={() => setOpen(false)} label="Sheet" width={300}>
        <button>Inside</button>
      </Sheet>
    </LazyMotion>
  );
}

const control = () => document.querySelector<HTMLButtonElement>("[data-fresh]")!;
const said = () => useAnnouncements.getState().polite?.text ?? null;

beforeEach(() => useAnnouncements.setState({ polite: null, assertive: null }));
afterEach(cleanup);

test.each([
  // say, focused while renamed, what is said at once
  [false, false, null],
  [true, false, null],
  [false, true, null],
  [true, true, "Pause"],
])(
  "say %s, focused %s: a renamed control is a new element once the focus is elsewhere; said: %s",
  (say, focused, text) => {
    render(<Bench say={say} />);
    const first = control();
    if (focused) first.focus();
    act(() => rename("Pause"));
    expect(said()).toBe(text);
    // Taken out under the focus, it would drop the focus to the page: it stays until the focus leaves.
    expect(control() === first).toBe(focused);
    expect(document.activeElement === first).toBe(focused);
    act(() => screen.getByRole("button", { name: "Elsewhere" }).focus());
    expect(control()).not.toBe(first);
    expect(control().textContent).toBe("Pause");
  },
);

test("the window losing the focus keeps the control: it is still the active element", () => {
  render(<Bench say={true} />);
  const first = control();
  first.focus();
  act(() => rename("Pause"));
  // A blur with the control still active is the window's, not a move within the page.
  fireEvent.focusOut(first);
  expect(control()).toBe(first);
});

test("a sheet the control opened gives the focus back to its new element when it was renamed meanwhile", () => {
  render(<Bench say={false} />);
  const first = control();
  first.focus();
  fireEvent.click(first);
  expect(document.activeElement?.textContent).toBe("Inside");
  act(() => rename("Neon"));
  expect(first.isConnected).toBe(false);
  act(() => openSheet(false));
  expect(document.activeElement).toBe(control());
  expect(control().textContent).toBe("Neon");
});
