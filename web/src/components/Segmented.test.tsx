import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, expect, test } from "vitest";
import { Segmented } from "./Segmented";

afterEach(cleanup);

const SEGMENTS = [
  { id: "fast", label: "Fast" },
  { id: "accurate", label: "Accurate" },
  { id: "best", label: "Best" },
] as const;

function Host({ start }: { start: string }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <button>Before</button>
      <Segmented label="Transcription" segments={SEGMENTS} value={value} onChange={setValue} />
    </>
  );
}

const options = () => within(screen.getByRole("radiogroup", { name: "Transcription" })).getAllByRole("radio");
const checked = () => options().map((o) => o.getAttribute("aria-checked") === "true");
const stops = () => options().map((o) => o.tabIndex === 0);

test.each([
  ["fast", "ArrowDown", "accurate"],
  ["fast", "ArrowRight", "accurate"],
  ["accurate", "ArrowUp", "fast"],
  ["accurate", "ArrowLeft", "fast"],
  ["best", "ArrowDown", "fast"],
  ["fast", "ArrowUp", "best"],
  ["accurate", "Home", "fast"],
  ["fast", "End", "best"],
])("from %s, %s chooses %s and moves focus and the one Tab stop there, checked before focused", (from, key, to) => {
  render(<Host start={from} />);
  const at = SEGMENTS.findIndex((s) => s.id === from);
  const want = SEGMENTS.map((s) => s.id === to);
  expect(stops()).toEqual(SEGMENTS.map((_, i) => i === at));
  options()[at].focus();
  // What a screen reader finds as the focus arrives: the option already checked.
  const arriving: (string | null)[] = [];
  const onFocus = (e: FocusEvent) => arriving.push((e.target as Element).getAttribute("aria-checked"));
  document.addEventListener("focusin", onFocus);
  fireEvent.keyDown(options()[at], { key });
  document.removeEventListener("focusin", onFocus);
  expect(arriving).toEqual(["true"]);
  expect(checked()).toEqual(want);
  expect(stops()).toEqual(want);
  expect(document.activeElement).toBe(options()[want.indexOf(true)]);
});

test("other keys leave the choice alone", () => {
  render(<Host start="fast" />);
  options()[0].focus();
  for (const key of ["Tab", "a", "Enter"]) fireEvent.keyDown(options()[0], { key });
  expect(checked()).toEqual([true, false, false]);
});

test("with no option chosen the first is the Tab stop", () => {
  render(<Host start="other" />);
  expect(stops()).toEqual([true, false, false]);
});

test("as toggle buttons it is a plain group: every button a Tab stop, arrows do nothing", () => {
  render(<Segmented as="pressed" label="Aspect" segments={SEGMENTS} value="fast" onChange={() => {}} />);
  const buttons = within(screen.getByRole("group", { name: "Aspect" })).getAllByRole("button");
  expect(buttons.map((b) => b.tabIndex)).toEqual([0, 0, 0]);
  fireEvent.keyDown(buttons[0], { key: "ArrowRight" });
  expect(buttons.map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false", "false"]);
});
