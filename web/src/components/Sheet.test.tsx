import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { useState } from "react";
import { afterEach, expect, test } from "vitest";
import { Sheet } from "./Sheet";

afterEach(cleanup);

function Host({ blocksClose = false }: { blocksClose?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <LazyMotion features={domAnimation} strict>
      <button onClick={() => setOpen(true)}>Open</button>
      <Sheet open={open} onClose={() => setOpen(false)} label="Settings" width={480} blocksClose={blocksClose}>
        <button>Inside</button>
        <button disabled>Unavailable</button>
        <input aria-label="Name" />
        <button hidden>Hidden</button>
      </Sheet>
      <button>Under the dim</button>
    </LazyMotion>
  );
}

const dialog = () => screen.queryByRole("dialog", { name: "Settings" });
const gone = () => waitFor(() => expect(dialog()).toBeNull());

async function openFrom(opener: HTMLElement) {
  opener.focus();
  fireEvent.click(opener);
  const d = await screen.findByRole("dialog", { name: "Settings" });
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Inside" }));
  return d;
}

test("Escape and a click on the dimmed window close it and give focus back; a click inside does not", async () => {
  render(<Host />);
  const opener = screen.getByRole("button", { name: "Open" });
  const d = await openFrom(opener);
  fireEvent.mouseDown(screen.getByRole("button", { name: "Inside" }));
  fireEvent.mouseDown(d);
  expect(dialog()).not.toBeNull();
  fireEvent.keyDown(document, { key: "Escape" });
  await gone();
  expect(document.activeElement).toBe(opener);

  await openFrom(opener);
  fireEvent.mouseDown(screen.getByTestId("sheet-dim"));
  await gone();
  expect(document.activeElement).toBe(opener);
});

test("a sheet that blocks closing stays open", async () => {
  render(<Host blocksClose />);
  await openFrom(screen.getByRole("button", { name: "Open" }));
  fireEvent.keyDown(document, { key: "Escape" });
  fireEvent.mouseDown(screen.getByTestId("sheet-dim"));
  await new Promise((r) => setTimeout(r, 300));
  expect(dialog()).not.toBeNull();
});

test("Tab and Shift+Tab wrap inside the open sheet, past controls Tab cannot stop at", async () => {
  render(<Host />);
  const opener = screen.getByRole("button", { name: "Open" });
  await openFrom(opener);
  const first = screen.getByRole("button", { name: "Inside" });
  const last = screen.getByRole("textbox", { name: "Name" });
  const cases: [HTMLElement, boolean, HTMLElement][] = [
    [last, false, first],
    [first, true, last],
  ];
  for (const [from, shiftKey, to] of cases) {
    from.focus();
    const moved = !fireEvent.keyDown(from, { key: "Tab", shiftKey });
    expect(moved).toBe(true);
    expect(document.activeElement).toBe(to);
  }
  // Between the ends the browser moves on its own.
  first.focus();
  expect(fireEvent.keyDown(first, { key: "Tab" })).toBe(true);
  fireEvent.keyDown(document, { key: "Escape" });
  await gone();
  expect(document.activeElement).toBe(opener);
});

// A question whose answer changes the screen: the opener's screen fades out (or is gone) as
// the sheet closes, and another comes in.
function Question({ asked, keepOld }: { asked: boolean; keepOld: boolean }) {
  const [answered, setAnswered] = useState(false);
  return (
    <LazyMotion features={domAnimation} strict>
      {(!answered || keepOld) && (
        <div data-screen="analyzing" data-leaving={answered ? "" : undefined}>
          <h1 tabIndex={-1}>Finding your best moments</h1>
        </div>
      )}
      {answered && (
        <div data-screen="home-import">
          <h1>Long video in. Short clips out.</h1>
        </div>
      )}
      <Sheet open={asked && !answered} onClose={() => setAnswered(true)} label="Settings" width={480}>
        <button onClick={() => setAnswered(true)}>Cancel</button>
      </Sheet>
    </LazyMotion>
  );
}

test("when the opener is gone or fading out, the heading of the screen coming in takes the focus", async () => {
  for (const [keepOld, close] of [
    [true, () => fireEvent.keyDown(document, { key: "Escape" })],
    [false, () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
  ] as const) {
    const { rerender } = render(<Question asked={false} keepOld={keepOld} />);
    screen.getByRole("heading", { name: "Finding your best moments" }).focus();
    rerender(<Question asked keepOld={keepOld} />);
    await screen.findByRole("dialog", { name: "Settings" });
    close();
    await gone();
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Long video in. Short clips out." }));
    cleanup();
  }
});
