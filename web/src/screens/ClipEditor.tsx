import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api";
import { ClipPreview, type PlanState } from "../components/ClipPreview";
import { TranscriptRange } from "../components/TranscriptRange";
import { TrimTimeline } from "../components/TrimTimeline";
import { useFreshName } from "../components/useFreshName";
import type { RenderPlan } from "../editor/plan";
import { planRequests, type PlanRequests } from "../editor/planRequests";
import { previewSource, type PreviewSource, type SourceState } from "../editor/previewSource";
import { wordAt, type Word } from "../editor/transcript";
import {
  changed,
  clipToSave,
  contextWindow,
  lengthHint,
  playFrom,
  setEndAt,
  setStartAt,
  type Range,
} from "../editor/trim";
import { formatDuration, formatTenths } from "../format";
import { announce } from "../announce";
import { toastError, useAppStore, type Aspect } from "../stores/appStore";
import { S } from "../strings";
import type { Clip, OpenedProject } from "../types";
import "./ClipEditor.css";

export function ClipEditor() {
  const analysis = useAppStore((s) => s.analysis);
  const editing = useAppStore((s) => s.editing);
  const clip = analysis?.clips.find((c) => c.id === editing);
  if (!analysis || !clip) return null;
  // A fresh editor for every clip opened.
  return <Editor key={`${analysis.project_dir}/${clip.id}`} analysis={analysis} saved={clip} />;
}

interface PlanParams {
  range: Range;
  aspect: Aspect;
  styleId: string | null;
  font: string | null;
}

const HAVE_CURRENT_DATA = 2;
const PLAYHEAD_STEP = 0.05;

// Fields where the keys type text: the editor's keys stay out of them.
const NOT_TEXT = new Set(["button", "checkbox", "radio", "range", "submit", "reset", "file", "color", "image"]);
function typing(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement && !NOT_TEXT.has(target.type);
}

// Controls that do something of their own on Space. A slider does not: Space plays or pauses
// there as anywhere but in a button or a field.
function ownsSpace(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("button, a[href], select, input, [role=button]");
}

function Editor({ analysis, saved }: { analysis: OpenedProject; saved: Clip }) {
  const aspect = useAppStore((s) => s.aspect);
  const styleId = useAppStore((s) => s.styleId);
  const font = useAppStore((s) => s.font);
  const duration = analysis.media?.duration ?? 0;
  const [window_] = useState(() => contextWindow(saved, duration));
  const [range, setRange] = useState<Range>({ start: saved.start, end: saved.end });
  const [title, setTitle] = useState(saved.title);
  const [playhead, setPlayhead] = useState(saved.start);
  const [playing, setPlaying] = useState(false);
  const [saving, setSaving] = useState(false);
  const [words, setWords] = useState<Word[]>([]);
  const [source, setSource] = useState<SourceState>({ url: null, preparing: false, error: null });
  const [planState, setPlanState] = useState<PlanState>({ plan: null, error: null, updating: true });
  const video = useRef<HTMLVideoElement>(null);
  const plans = useRef<PlanRequests<PlanParams> | null>(null);
  const sources = useRef<PreviewSource | null>(null);

  // Opening: the words around the clip and the video to play.
  useEffect(() => {
    let open = true;
    api.transcriptWords(analysis.project_dir, window_.start, window_.end).then(
      (answer) => open && setWords(answer),
      (e) => open && toastError(e),
    );
    const s = previewSource((proxy) => api.previewSource(analysis.project_dir, analysis.input, proxy), setSource);
    sources.current = s;
    s.open();
    const p = planRequests<PlanParams, RenderPlan>(
      ({ range, aspect, styleId, font }) =>
        api.planForClip({
          projectDir: analysis.project_dir,
          input: analysis.input,
          clip: { ...saved, ...range },
          aspect,
          styleId,
          font,
        }),
      (plan) => setPlanState({ plan, error: null, updating: false }),
      (error) => setPlanState((st) => ({ ...st, error, updating: false })),
    );
    plans.current = p;
    return () => {
      open = false;
      s.dispose();
      p.dispose();
      video.current?.pause();
    };
  }, [analysis, saved, window_]);

  useEffect(() => {
    setPlanState((st) => ({ ...st, error: null, updating: true }));
    plans.current?.change({ range, aspect, styleId, font });
  }, [range, aspect, styleId, font]);

  const seek = useCallback((t: number) => {
    if (video.current) video.current.currentTime = t;
    setPlayhead(t);
  }, []);

  // While playing, the playhead follows in steps of a twentieth of a second (half a pixel
  // of the timeline): the whole editor need not render on every frame.
  const onTime = useCallback((t: number) => setPlayhead((p) => (Math.abs(t - p) >= PLAYHEAD_STEP ? t : p)), []);
  const onMediaError = useCallback((code: number, url: string) => sources.current?.mediaError(code, url), []);

  // Latest values for the window's key handler.
  const live = useRef({ range, playhead, saving, duration });
  live.current = { range, playhead, saving, duration };

  const togglePlay = useCallback(() => {
    const v = video.current;
    if (!v) return;
    if (!v.paused) {
      v.pause();
      return;
    }
    const begin = () => {
      const { range, playhead } = live.current;
      const from = playFrom(playhead, range);
      if (from !== playhead || Math.abs(v.currentTime - from) > 0.05) {
        v.currentTime = from;
        setPlayhead(from);
      }
      v.play().catch(() => {});
    };
    // Moved and started before its first frame is in, WebKit's GStreamer player stays stuck at
    // that position: wait for the frame.
    if (v.readyState >= HAVE_CURRENT_DATA) begin();
    else v.addEventListener("loadeddata", begin, { once: true });
  }, []);

  const close = useCallback(() => useAppStore.getState().closeEditor(), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || typing(e.target)) return;
      const { range, playhead, saving, duration } = live.current;
      if (e.key === " ") {
        if (ownsSpace(e.target)) return;
        e.preventDefault();
        togglePlay();
      } else if (e.key === "[") {
        const next = setStartAt(range, playhead);
        setRange(next);
        announce(S.clipStartAt(formatTenths(next.start)));
      } else if (e.key === "]") {
        const next = setEndAt(range, playhead, duration);
        setRange(next);
        announce(S.clipEndAt(formatTenths(next.end)));
      } else if (e.key === "Escape" && !saving) {
        close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [togglePlay, close]);

  const save = async () => {
    setSaving(true);
    const ok = await useAppStore.getState().saveClip(clipToSave(saved, range, title));
    // On success the editor has closed.
    if (!ok) setSaving(false);
  };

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
