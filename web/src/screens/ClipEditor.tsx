import { useCallback, useState } from "react";
import { ClipPreview } from "../components/ClipPreview";
import { TranscriptRange } from "../components/TranscriptRange";
import { TrimTimeline } from "../components/TrimTimeline";
import { useFreshName } from "../components/useFreshName";
import { wordAt } from "../editor/transcript";
import { changed, contextWindow, lengthHint, type Range } from "../editor/trim";
import { formatDuration } from "../format";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { Clip, OpenedProject } from "../types";
import {
  useClipWords,
  useEditorKeys,
  usePlanPreview,
  usePlayback,
  usePreviewSource,
  useSaveClip,
} from "./clipEditorHooks";
import "./ClipEditor.css";

export function ClipEditor() {
  const analysis = useAppStore((s) => s.analysis);
  const editing = useAppStore((s) => s.editing);
  const clip = analysis?.clips.find((c) => c.id === editing);
  if (!analysis || !clip) return null;
  // A fresh editor for every clip opened.
  return <Editor key={`${analysis.project_dir}/${clip.id}`} analysis={analysis} saved={clip} />;
}

function Editor({ analysis, saved }: { analysis: OpenedProject; saved: Clip }) {
  const aspect = useAppStore((s) => s.aspect);
  const styleId = useAppStore((s) => s.styleId);
  const font = useAppStore((s) => s.font);
  const duration = analysis.media?.duration ?? 0;
  const [window_] = useState(() => contextWindow(saved, duration));
  const [range, setRange] = useState<Range>({ start: saved.start, end: saved.end });
  const [title, setTitle] = useState(saved.title);

  // Opening: the words around the clip and the video to play.
  const words = useClipWords(analysis, window_);
  const { source, onMediaError } = usePreviewSource(analysis);
  const planState = usePlanPreview(analysis, saved, { range, aspect, styleId, font });
  const { video, playhead, playing, setPlaying, seek, onTime, togglePlay } = usePlayback(range, saved.start);
  const { saving, save } = useSaveClip(saved, range, title);
  const close = useCallback(() => useAppStore.getState().closeEditor(), []);
  useEditorKeys({ range, playhead, duration, saving, setRange, togglePlay, close });

  const length = range.end - range.start;
  const hint = lengthHint(length);
  const spoken = wordAt(words, playhead);
  const playButton = useFreshName(playing ? S.pausePreview : S.playPreview, true);

  return (
    <div className="clip-editor">
      {/* The screen's heading, which takes the focus as every screen's does; the title field
          stands where a visible one would. */}
      <h1 className="visually-hidden">{S.trimAndPreviewClip(saved.title)}</h1>
      <div className="editor-bar">
        <button className="back" onClick={close} disabled={saving}>
          <span aria-hidden="true">‹ </span>
          {S.clipsBack}
        </button>
        <input
          className="editor-title"
          aria-label={S.clipTitle}
          value={title}
          onChange={(e) => setTitle(e.target.value)}
        />
        <button className="plain" onClick={close} disabled={saving}>
          {S.cancel}
        </button>
        <button className="primary" onClick={() => void save()} disabled={saving || !changed(saved, range, title)}>
          {saving && <span className="spinner" />}
          {S.save}
        </button>
      </div>
      <div className="editor-body">
        <div className="editor-left">
          <ClipPreview
            videoRef={video}
            source={source}
            planState={planState}
            range={range}
            onTime={onTime}
            onPlaying={setPlaying}
            onMediaError={onMediaError}
          />
          <div className="editor-play">
            <button
              key={playButton.key}
              {...playButton.props}
              className="plain"
              onClick={togglePlay}
              disabled={source.url === null}
            >
              {playing ? S.pausePreview : S.playPreview}
            </button>
            <span className="muted">
              {S.elapsedOfLength(formatDuration(Math.max(0, playhead - range.start)), formatDuration(length))}
            </span>
          </div>
        </div>
        <div className="editor-right">
          <h3>{S.transcript}</h3>
          <p className="muted hint">{S.transcriptHint}</p>
          <TranscriptRange words={words} range={range} spoken={spoken} onRange={setRange} onSeek={seek} />
        </div>
      </div>
      <div className="editor-bottom">
        <TrimTimeline
          window={window_}
          range={range}
          playhead={playhead}
          duration={duration}
          onSeek={seek}
          onRange={setRange}
        />
        <div className="editor-facts">
          <span className="range-text">{S.rangeText(formatDuration(range.start), formatDuration(range.end))}</span>
          <span className="length-text">{S.lengthSeconds(Math.round(length))}</span>
          <span className={hint.long ? "length-hint long" : "length-hint muted"}>{hint.text}</span>
          <span className="key-hint muted">
            <kbd>[</kbd>
            {S.keyHintAnd}
            <kbd>]</kbd>
            {S.keyHintTail}
          </span>
        </div>
      </div>
    </div>
  );
}
