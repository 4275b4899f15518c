import { memo, useEffect, useRef, useState, type RefObject } from "react";
import { currentLine, currentWord } from "../editor/captionCue";
import { cropPosition } from "../editor/crop";
import type { RenderPlan } from "../editor/plan";
import { previewScale, previewSize } from "../editor/previewSize";
import { MEDIA_ERR_DECODE, type SourceState } from "../editor/previewSource";
import type { Range } from "../editor/trim";
import { S } from "../strings";
import { PreviewCaptions } from "./PreviewCaptions";

export interface PlanState {
  plan: RenderPlan | null;
  error: string | null;
  // A newer plan is awaited.
  updating: boolean;
}

interface Props {
  videoRef: RefObject<HTMLVideoElement | null>;
  source: SourceState;
  planState: PlanState;
  range: Range;
  // The video's time while it plays.
  onTime(t: number): void;
  onPlaying(playing: boolean): void;
  onMediaError(code: number, url: string): void;
}

function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const resize = () => setHeight(window.innerHeight);
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  return height;
}

// The caption on screen: which line and which of its words.
interface Cue {
  line: number;
  word: number;
}

// Seeking a source still loading can leave WebKit's GStreamer player stuck on its first play.
const HAVE_CURRENT_DATA = 2;

const sameCue = (a: Cue | null, b: Cue | null) => a === b || (!!a && !!b && a.line === b.line && a.word === b.word);

// The clip as the export will frame it: the source scaled so the crop window fills the box,
// moved every frame to where the plan's crop stands, with the plan's captions on top.
export const ClipPreview = memo(function ClipPreview({
  videoRef,
  source,
  planState,
  range,
  onTime,
  onPlaying,
  onMediaError,
}: Props) {
  const { plan } = planState;
  const windowHeight = useWindowHeight();
  const size = previewSize(windowHeight, plan?.output_width, plan?.output_height);
  const s = previewScale(size.width, plan);
  const [cue, setCue] = useState<Cue | null>(null);

  // The animation-frame loop reads the newest values without restarting.
  const live = useRef({ plan, s, range, onTime, cue });
  live.current = { plan, s, range, onTime, cue };

  useEffect(() => {
    let frame = 0;
    const tick = () => {
      frame = requestAnimationFrame(tick);
      const video = videoRef.current;
      if (!video) return;
      const { plan, s, range, onTime, cue } = live.current;
      let t = video.currentTime;
      if (!video.paused) {
        // The preview loops the clip.
        if (t >= range.end) {
          video.currentTime = range.start;
          t = range.start;
        }
        onTime(t);
      } else if ((t < range.start || t > range.end) && video.readyState >= HAVE_CURRENT_DATA && !video.seeking) {
        // A new source comes here too once its first frame is in: it starts at the range start.
        video.currentTime = range.start;
        t = range.start;
      }
      if (!plan) return;
      const at = t - plan.start;
      const pos = cropPosition(plan, at);
      video.style.transform = `translate(${-pos.x * s}px, ${-pos.y * s}px)`;
      const line = plan.captions ? currentLine(plan.captions.lines, at) : null;
      const next =
        line && plan.captions ? { line: plan.captions.lines.indexOf(line), word: currentWord(line, at) } : null;
      if (!sameCue(cue, next)) {
        live.current.cue = next;
        setCue(next);
      }
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [videoRef]);

  const videoStyle = plan ? { width: plan.source_width * s, height: plan.source_height * s } : undefined;
  const line = plan?.captions && cue ? plan.captions.lines[cue.line] : null;

  return (
    <div
      className="clip-preview"
      role="group"
      aria-label={S.preview}
      style={{ width: size.width, height: size.height }}
    >
      {source.url && (
        <video
          key={source.url}
          ref={videoRef}
          src={source.url}
          preload="auto"
          playsInline
          style={videoStyle}
          // WebKit's GStreamer player reports a video it has no decoder for (AV1 here) as
          // playable sound with no picture, not as an error.
          onLoadedData={(e) =>
            e.currentTarget.videoWidth === 0 &&
            onMediaError(MEDIA_ERR_DECODE, e.currentTarget.getAttribute("src") ?? "")
          }
          onPlay={() => onPlaying(true)}
          onPause={() => onPlaying(false)}
          onError={(e) => onMediaError(e.currentTarget.error?.code ?? 0, e.currentTarget.getAttribute("src") ?? "")}
        />
      )}
      {plan?.captions && line && (
        <PreviewCaptions
          style={plan.captions.style}
          line={line}
          word={cue!.word}
          outputWidth={plan.output_width}
          outputHeight={plan.output_height}
          scale={size.height / plan.output_height}
        />
      )}
      <Badge source={source} planState={planState} />
    </div>
  );
});

function Badge({ source, planState }: { source: SourceState; planState: PlanState }) {
  const error = source.error ?? planState.error;
  if (error) {
    return (
      <div className="preview-badge center error" role="alert">
        {error}
      </div>
    );
  }
  const text = source.preparing
    ? S.preparingPreview
    : !planState.plan
      ? S.loadingPreview
      : planState.updating
        ? S.updating
        : null;
  if (!text) return null;
  return (
    <div className={`preview-badge ${planState.plan ? "corner" : "center"}`} role="status">
      <span className="spinner" />
      {text}
    </div>
  );
}
