// The clip editor's parts, one hook each: the words, the preview's video and plan, the playhead
// and the player, the editor's keys, and saving.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api";
import type { PlanState } from "../components/ClipPreview";
import { useCommandAnswer } from "../components/useCommandAnswer";
import type { RenderPlan } from "../editor/plan";
import { planRequests, type PlanRequests } from "../editor/planRequests";
import { previewSource, type PreviewSource, type SourceState } from "../editor/previewSource";
import type { Word } from "../editor/transcript";
import { clipToSave, playFrom, setEndAt, setStartAt, type Range } from "../editor/trim";
import { formatTenths } from "../format";
import { announce } from "../announce";
import { useAppStore, type Aspect } from "../stores/appStore";
import { S } from "../strings";
import type { Clip, OpenedProject } from "../types";

export interface PlanParams {
  range: Range;
  aspect: Aspect;
  styleId: string | null;
  font: string | null;
}

const HAVE_CURRENT_DATA = 2;
const PLAYHEAD_STEP = 0.05;

const NO_WORDS: Word[] = [];

// The transcript's words in the window around the clip; none, with a toast, when they cannot be read.
export function useClipWords(analysis: OpenedProject, window_: Range): Word[] {
  return (
    useCommandAnswer(
      () => api.transcriptWords(analysis.project_dir, window_.start, window_.end),
      [analysis, window_],
      (text) => useAppStore.getState().showToast(text),
    ).answer ?? NO_WORDS
  );
}

// The video to play: the source, or its proxy once the player cannot decode the source.
export function usePreviewSource(analysis: OpenedProject) {
  const [source, setSource] = useState<SourceState>({ url: null, preparing: false, error: null });
  const sources = useRef<PreviewSource | null>(null);
  useEffect(() => {
    const s = previewSource((proxy) => api.previewSource(analysis.project_dir, analysis.input, proxy), setSource);
    sources.current = s;
    s.open();
    return () => s.dispose();
  }, [analysis]);
  const onMediaError = useCallback((code: number, url: string) => sources.current?.mediaError(code, url), []);
  return { source, onMediaError };
}

// The render plan the preview draws, asked anew for each change of the range, format, style or
// font; the last plan stays shown while the next is made.
export function usePlanPreview(analysis: OpenedProject, saved: Clip, { range, aspect, styleId, font }: PlanParams) {
  const [planState, setPlanState] = useState<PlanState>({ plan: null, error: null, updating: true });
  const plans = useRef<PlanRequests<PlanParams> | null>(null);
  useEffect(() => {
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
    return () => p.dispose();
  }, [analysis, saved]);
  useEffect(() => {
    setPlanState((st) => ({ ...st, error: null, updating: true }));
    plans.current?.change({ range, aspect, styleId, font });
  }, [range, aspect, styleId, font]);
  return planState;
}

// The playhead and the player. Play starts from the playhead, or from the clip's start when the
// playhead stands outside the range.
export function usePlayback(range: Range, start: number) {
  const video = useRef<HTMLVideoElement>(null);
  const [playhead, setPlayhead] = useState(start);
  const [playing, setPlaying] = useState(false);
  const live = useRef({ range, playhead });
  live.current = { range, playhead };

  const seek = useCallback((t: number) => {
    if (video.current) video.current.currentTime = t;
    setPlayhead(t);
  }, []);

  // While playing, the playhead follows in steps of a twentieth of a second (half a pixel
  // of the timeline): the whole editor need not render on every frame.
  const onTime = useCallback((t: number) => setPlayhead((p) => (Math.abs(t - p) >= PLAYHEAD_STEP ? t : p)), []);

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

  return { video, playhead, playing, setPlaying, seek, onTime, togglePlay };
}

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

export interface EditorKeys {
  range: Range;
  playhead: number;
  duration: number;
  saving: boolean;
  setRange(range: Range): void;
  togglePlay(): void;
  close(): void;
}

// The window's keys while the editor is open: Space plays or pauses, "[" and "]" set the start
// and the end at the playhead (each said), Escape closes unless a save is running.
export function useEditorKeys(keys: EditorKeys) {
  // Latest values for the window's key handler.
  const live = useRef(keys);
  live.current = keys;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || typing(e.target)) return;
      const { range, playhead, saving, duration, setRange, togglePlay, close } = live.current;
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
  }, []);
}

// Saving the clip as edited; on success the store closes the editor, on a failure the editor
// stays with its edits.
export function useSaveClip(saved: Clip, range: Range, title: string) {
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    const ok = await useAppStore.getState().saveClip(clipToSave(saved, range, title));
    if (!ok) setSaving(false);
  };
  return { saving, save };
}
