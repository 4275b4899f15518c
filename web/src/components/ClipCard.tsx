import { memo, useId, useRef, useState } from "react";
import { formatDuration } from "../format";
import { shellApi, mediaSrc } from "../shell";
import { toastError, useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { Clip } from "../types";

export type ScoreTone = "green" | "orange" | "secondary";

export function scoreTone(score: number): ScoreTone {
  if (score >= 80) return "green";
  if (score >= 60) return "orange";
  return "secondary";
}

// One clip of the results. Each card reads only its own selection and render entry, so a
// progress event repaints the one card it is about.
export const ClipCard = memo(function ClipCard({ clip }: { clip: Clip }) {
  const selected = useAppStore((s) => s.selected.has(clip.id));
  const exporting = useAppStore((s) => s.exporting);
  const render = useAppStore((s) => s.renders[clip.id]);
  const toggle = useAppStore((s) => s.toggle);
  const openEditor = useAppStore((s) => s.openEditor);
  const percent = render ? Math.round(render.progress * 100) : 0;
  const id = useId();
  const player = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const choose = () => {
    if (!exporting) toggle(clip.id);
  };
  return (
    <article
      className={selected ? "clip-card selected" : "clip-card"}
      data-clip={clip.id}
      aria-label={clip.title}
      onClick={choose}
    >
      <div className="clip-head">
        <span id={`${id}-score`} className={`clip-score ${scoreTone(clip.score)}`}>
          <span className="visually-hidden">{S.scoreLead}</span>
          {clip.score}
        </span>
        {/* The card's one toggle for the keyboard and screen readers, described by the score
            and the times; its click reaches the card's like any other click on the card. */}
        <span
          className={selected ? "check-circle on" : "check-circle"}
          role="checkbox"
          tabIndex={0}
          aria-checked={selected}
          aria-disabled={exporting || undefined}
          aria-label={clip.title}
          aria-describedby={`${id}-score ${id}-times`}
          onKeyDown={(e) => {
            if (e.key !== " " && e.key !== "Enter") return;
            e.preventDefault();
            choose();
          }}
        >
          {selected && (
            <svg viewBox="0 0 16 16" aria-hidden="true">
              <path d="M4 8.5l2.5 2.5L12 5.5" />
            </svg>
          )}
        </span>
      </div>
      <h3 className="clip-title">{clip.title}</h3>
      <div id={`${id}-times`} className="clip-times muted">
        {formatDuration(clip.start)}–{formatDuration(clip.end)} · {Math.round(clip.end - clip.start)}s
      </div>
      <p className="clip-hook">“{clip.hook}”</p>
      {!render && !exporting && (
        <button
          className="clip-trim"
          aria-label={S.trimAndPreviewClip(clip.title)}
          onClick={(e) => {
            e.stopPropagation();
            openEditor(clip.id);
          }}
        >
          {S.trimAndPreview}
        </button>
      )}
      {render && render.output === undefined && (
        <div className="clip-progress">
          <div className="clip-progress-line">
            <span>{render.progress > 0 ? S.rendering : S.waiting}</span>
            <span>{percent}%</span>
          </div>
          <div
            className="bar"
            role="progressbar"
            aria-label={S.exportingTitle(clip.title)}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            aria-valuetext={`${render.progress > 0 ? S.rendering : S.waiting} ${percent}%`}
          >
            <div style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}
      {render?.output !== undefined && (
        <div className="clip-exported">
          {/* The player's own controls are for the pointer: with the keyboard, the player and
              its play button were two stops of one name, the first doing nothing. The keys
              reach it through the Play button beside Show in Folder, which stays in place
              when the controls hide during playback. */}
          <video
            ref={player}
            controls
            tabIndex={-1}
            preload="metadata"
            aria-label={clip.title}
            src={mediaSrc(render.output)}
            onClick={(e) => e.stopPropagation()}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
          />
          <div className="clip-exported-line">
            <span className="exported-mark">✓ {S.exported}</span>
            <button
              className="link"
              aria-label={playing ? S.pauseClip(clip.title) : S.play(clip.title)}
              onClick={(e) => {
                e.stopPropagation();
                const v = player.current;
                if (!v) return;
                if (v.paused) v.play().catch(() => {});
                else v.pause();
              }}
            >
              {playing ? S.pausePreview : S.playPreview}
            </button>
            <button
              className="link"
              onClick={(e) => {
                e.stopPropagation();
                shellApi.revealItem(render.output!).catch(toastError);
              }}
            >
              {S.showInFolder}
            </button>
          </div>
        </div>
      )}
    </article>
  );
});
