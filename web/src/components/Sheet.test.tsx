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
