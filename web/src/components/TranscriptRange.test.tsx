import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import type { Word } from "../editor/transcript";
import { TranscriptRange } from "./TranscriptRange";

afterEach(cleanup);

const words: Word[] = ["So", "we", "started", "the", "company", "in", "a", "garage."].map((text, i) => ({
  start: 18 + i,
  end: 18.6 + i,
  text: i === 2 ? ` ${text}` : text,
}));

function setUp(spoken = -1) {
  const onRange = vi.fn();
  const onSeek = vi.fn();
  const view = render(
    <TranscriptRange
      words={words}
      range={{ start: 20, end: 22.6 }}
      spoken={spoken}
      onRange={onRange}
      onSeek={onSeek}
    />,
  );
  const word = (text: string) => screen.getByText(text);
  return { onRange, onSeek, word, view };
}

test("the clip's words and the spaces between them are highlighted; the spoken word underlined", () => {
  const { view, word } = setUp(3);
  const box = view.container.querySelector(".transcript-range")!;
  expect(box.textContent).toBe("So we started the company in a garage.");
  const highlighted = [...box.querySelectorAll(".in")].map((e) => e.textContent);
  expect(highlighted).toEqual(["started", " ", "the", " ", "company"]);
  expect(word("the").className).toContain("spoken");
  expect(word("we").className).not.toContain("spoken");
});

test("dragging across words sets the range the same either way; a press without a move seeks", () => {
  const { onRange, onSeek, word } = setUp();
  fireEvent.pointerDown(word("we"), { button: 0 });
  fireEvent.pointerOver(word("we"));
  fireEvent.pointerOver(word("garage."));
  fireEvent.pointerUp(window);
  fireEvent.pointerDown(word("garage."), { button: 0 });
  fireEvent.pointerOver(word("we"));
  fireEvent.pointerUp(document.body);
  expect(onRange.mock.calls.map((c) => c[0])).toEqual([
    { start: 19, end: 25.6 },
    { start: 19, end: 25.6 },
  ]);
  expect(onSeek).not.toHaveBeenCalled();
  // Neighbours make a clip of at least 3 s.
  fireEvent.pointerDown(word("in"), { button: 0 });
  fireEvent.pointerOver(word("a"));
  fireEvent.pointerUp(window);
  expect(onRange.mock.calls.at(-1)![0]).toEqual({ start: 23, end: 26 });
  fireEvent.pointerDown(word("company"), { button: 0 });
  fireEvent.pointerUp(window);
  expect(onSeek.mock.calls).toEqual([[22]]);
});

test("a spinner stands in until the words arrive", () => {
  const { container } = render(
    <TranscriptRange words={[]} range={{ start: 0, end: 3 }} spoken={-1} onRange={() => {}} onSeek={() => {}} />,
  );
  expect(container.querySelector(".spinner")).not.toBeNull();
});
