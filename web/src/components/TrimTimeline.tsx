import { useEffect, useRef, type KeyboardEvent, type PointerEvent } from "react";
import { formatDuration, formatTenths } from "../format";
import {
  setEndAt,
  setStartAt,
  timeAtFraction,
  timeByKey,
  timelineFraction,
  trimByKey,
  type Range,
  type TrimHandle,
} from "../editor/trim";
import { S } from "../strings";

interface Props {
  // The context window the track spans.
  window: Range;
  range: Range;
  playhead: number;
  duration: number;
  onSeek(t: number): void;
  onRange(range: Range): void;
}

const percent = (f: number) => `${f * 100}%`;

export function TrimTimeline({ window: w, range, playhead, duration, onSeek, onRange }: Props) {
  const track = useRef<HTMLDivElement>(null);
  const dragging = useRef<TrimHandle | null>(null);
  // The latest range, for moves that arrive before the next render.
  const current = useRef(range);
  current.current = range;

  const timeAt = (clientX: number) => {
    const box = track.current!.getBoundingClientRect();
    return timeAtFraction(box.width > 0 ? (clientX - box.left) / box.width : 0, w);
  };

  const pressTrack = (e: PointerEvent) => {
    if (e.button !== 0) return;
    onSeek(timeAt(e.clientX));
  };

  const pressHandle = (which: TrimHandle) => (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    // Preventing the press also prevents its focus: a handle taken by the pointer takes the keys.
    e.currentTarget.focus();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    dragging.current = which;
  };

  // Moves and the release are followed on the window as well as through the capture, so a
  // drag that leaves the handle still moves it.
  const latest = useRef({ timeAt, duration, onRange });
  latest.current = { timeAt, duration, onRange };
  useEffect(() => {
    const move = (e: globalThis.PointerEvent) => {
      const which = dragging.current;
      if (!which) return;
      const { timeAt, duration, onRange } = latest.current;
      const t = timeAt(e.clientX);
      const next = which === "start" ? setStartAt(current.current, t) : setEndAt(current.current, t, duration);
      if (next.start === current.current.start && next.end === current.current.end) return;
      current.current = next;
      onRange(next);
    };
    const release = () => {
      dragging.current = null;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
    };
  }, []);

  // The slider keys, under the same rules as a drag.
  const keyHandle = (which: TrimHandle) => (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const next = trimByKey(current.current, which, e.key, e.shiftKey, w, duration);
    if (!next) return;
    // The keys would scroll the screen otherwise.
    e.preventDefault();
    if (next.start === current.current.start && next.end === current.current.end) return;
    current.current = next;
    onRange(next);
  };

  // The playhead's keys seek, so "[" and "]" can set the clip from any moment while paused.
  const keyPlayhead = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const t = timeByKey(playhead, e.key, e.shiftKey, w);
    if (t === null) return;
    e.preventDefault();
    if (t !== playhead) onSeek(t);
  };

  // The arrows step a tenth of a second, so the value said has the tenths: whole seconds would
  // stay the same for most presses.
  const a = timelineFraction(range.start, w);
  const b = timelineFraction(range.end, w);
  const handle = (which: TrimHandle, label: string, value: number, at: number) => (
    <div
      className={`trim-handle ${which}`}
      role="slider"
      tabIndex={0}
      aria-label={label}
      aria-valuemin={Math.round(w.start)}
      aria-valuemax={Math.round(w.end)}
      aria-valuenow={Math.round(value)}
      aria-valuetext={formatTenths(value)}
      style={{ left: percent(at) }}
      onPointerDown={pressHandle(which)}
      onKeyDown={keyHandle(which)}
    />
  );

  return (
    <div className="trim-timeline" aria-label={S.timeline}>
      <div className="trim-track" ref={track} onPointerDown={pressTrack}>
        <div className="trim-band" style={{ left: percent(a), width: percent(b - a) }} />
        <div
          className="trim-playhead"
          role="slider"
          tabIndex={0}
          aria-label={S.playhead}
          aria-valuemin={Math.round(w.start)}
          aria-valuemax={Math.round(w.end)}
          aria-valuenow={Math.round(playhead)}
          aria-valuetext={formatTenths(playhead)}
          style={{ left: percent(timelineFraction(playhead, w)) }}
          onKeyDown={keyPlayhead}
        />
        {handle("start", S.clipStart, range.start, a)}
        {handle("end", S.clipEnd, range.end, b)}
      </div>
      <div className="trim-ends muted">
        <span>{formatDuration(w.start)}</span>
        <span>{formatDuration(w.end)}</span>
      </div>
    </div>
  );
}
