import { memo, useEffect, useLayoutEffect, useRef, type PointerEvent } from "react";
import { dragRange, firstInside, isInside, type Word } from "../editor/transcript";
import type { Range } from "../editor/trim";

interface Props {
  words: Word[];
  range: Range;
  // Index of the word under the playhead, or -1.
  spoken: number;
  onRange(range: Range): void;
  onSeek(t: number): void;
}

const indexOf = (target: EventTarget | null): number | null => {
  const el = target instanceof Element ? target.closest<HTMLElement>("[data-word]") : null;
  return el ? Number(el.dataset.word) : null;
};

// The window's words as running text; the clip's words highlighted. Pressing a word and moving
// onto another sets the clip from one to the other; a press without a move seeks to the word.
export const TranscriptRange = memo(function TranscriptRange({ words, range, spoken, onRange, onSeek }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const press = useRef<{ anchor: number; dragged: boolean } | null>(null);
  const scrolled = useRef(false);
  const latest = useRef({ words, onRange, onSeek });
  latest.current = { words, onRange, onSeek };

  // Once, when the words arrive: the clip's first word in the middle of the view.
  useLayoutEffect(() => {
    if (scrolled.current || words.length === 0 || !box.current) return;
    scrolled.current = true;
    const first = firstInside(words, range);
    const el = first >= 0 ? box.current.querySelector<HTMLElement>(`[data-word="${first}"]`) : null;
    if (el)
      box.current.scrollTop = el.offsetTop - box.current.offsetTop - (box.current.clientHeight - el.offsetHeight) / 2;
  }, [words, range]);

  // A release anywhere ends the press.
  useEffect(() => {
    const up = () => {
      const p = press.current;
      press.current = null;
      if (p && !p.dragged) latest.current.onSeek(latest.current.words[p.anchor].start);
    };
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, []);

  const down = (e: PointerEvent) => {
    if (e.button !== 0) return;
    const i = indexOf(e.target);
    if (i === null) return;
    e.preventDefault();
    press.current = { anchor: i, dragged: false };
  };

  const over = (e: PointerEvent) => {
    const p = press.current;
    if (!p) return;
    const i = indexOf(e.target);
    if (i === null || (i === p.anchor && !p.dragged)) return;
    p.dragged = true;
    onRange(dragRange(words, p.anchor, i));
  };

  if (words.length === 0) {
    return (
      <div className="transcript-range loading">
        <span className="spinner" />
      </div>
    );
  }

  const inside = words.map((w) => isInside(w, range));
  return (
    <div className="transcript-range" ref={box} onPointerDown={down} onPointerOver={over}>
      {words.map((w, i) => (
        <span key={i}>
          {i > 0 && <span className={inside[i - 1] && inside[i] ? "in" : undefined}> </span>}
          <span data-word={i} className={`word${inside[i] ? " in" : ""}${i === spoken ? " spoken" : ""}`}>
            {w.text.trim()}
          </span>
        </span>
      ))}
    </div>
  );
});
