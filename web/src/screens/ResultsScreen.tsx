import { ClipCard } from "../components/ClipCard";
import { Segmented } from "../components/Segmented";
import { Tip } from "../components/Tip";
import { useFreshName } from "../components/useFreshName";
import { countOf, fileName, formatDuration } from "../format";
import { useAiStore } from "../stores/aiStore";
import { useAppStore, type Aspect, type RenderEntry } from "../stores/appStore";
import { S } from "../strings";
import "../results.css";

const ASPECTS: { id: Aspect; label: string }[] = [
  { id: "vertical", label: "9:16" },
  { id: "square", label: "1:1" },
  { id: "landscape", label: "16:9" },
];

const exportedCount = (renders: Record<string, RenderEntry>) =>
  Object.values(renders).filter((r) => r.output !== undefined).length;

// The clips an analysis found, the output settings and the export.
export function ResultsScreen() {
  const analysis = useAppStore((s) => s.analysis);
  const selectedCount = useAppStore((s) => s.selected.size);
  const allSelected = useAppStore(
    (s) => s.analysis !== null && s.analysis.clips.length > 0 && s.analysis.clips.every((c) => s.selected.has(c.id)),
  );
  const exporting = useAppStore((s) => s.exporting);
  const exported = useAppStore((s) => exportedCount(s.renders));
  const aspect = useAppStore((s) => s.aspect);
  const captionsLabel = useAppStore((s) =>
    s.styleId === null ? S.noCaptions : (s.styles.find((st) => st.id === s.styleId)?.name ?? S.captions),
  );
  const captionsSupported = useAppStore((s) => s.env?.captions_supported === true);
  const store = useAppStore.getState();
  const captionsButton = useFreshName(captionsLabel);
  // "Export 3 Clips" becomes "Stop" under the user's key press, and back when the export ends.
  const exportButton = useFreshName(exporting ? S.stop : S.exportClips(selectedCount), true);
  if (!analysis) return null;

  const title = analysis.title || fileName(analysis.input);
  const noClips = analysis.clips.length === 0;
  const findWithAi = () => {
    const ai = useAiStore.getState();
    if (ai.settings.provider) ai.setFindOpen(true);
    else ai.setSettingsOpen(true);
  };

  return (
    <div className="results">
      <header className="results-bar">
        <button className="back-button" disabled={exporting} onClick={() => store.reset()}>
          <span aria-hidden="true">‹ </span>
          {S.newProject}
        </button>
        <div className="results-title">
          {/* Cut short by the bar's width: the whole title on hover. */}
          <h1 title={title}>{title}</h1>
          <div className="muted">
            {S.resultsLine(
              formatDuration(analysis.media?.duration ?? 0),
              countOf(analysis.word_count, S.word),
              countOf(analysis.clips.length, S.clip),
            )}
          </div>
        </div>
        <div className="results-actions">
          <Tip text={S.findWithAiTip}>
            <button className="plain" disabled={exporting} onClick={findWithAi}>
              {S.findWithAi}
            </button>
          </Tip>
          <Segmented
            as="pressed"
            label={S.aspectGroup}
            segments={ASPECTS}
            value={aspect}
            onChange={store.setAspect}
            disabled={exporting}
          />
          <Tip text={captionsSupported ? S.captionsTip : S.captionsUnsupportedTip}>
            <button
              key={captionsButton.key}
              {...captionsButton.props}
              className="plain captions-button"
              disabled={exporting}
              onClick={() => store.setCaptionsOpen(true)}
            >
              {captionsLabel}
            </button>
          </Tip>
          {exporting ? (
            <button
              key={exportButton.key}
              {...exportButton.props}
              className="plain stop-button"
              onClick={() => store.cancelExport()}
            >
              {S.stop}
            </button>
          ) : (
            <button
              key={exportButton.key}
              {...exportButton.props}
              className="primary"
              disabled={selectedCount === 0}
              onClick={() => void store.exportSelected()}
            >
              {S.exportClips(selectedCount)}
            </button>
          )}
        </div>
      </header>
      {noClips ? (
        // Why the grid is empty and what to do instead; with nothing to select there is no Select All.
        <p className="results-empty">{analysis.word_count === 0 ? S.noSpeech : S.noClipsMade}</p>
      ) : (
        <>
          <div className="results-sub">
            <button className="link" disabled={exporting} onClick={() => store.selectAll(!allSelected)}>
              {allSelected ? S.deselectAll : S.selectAll}
            </button>
            {!exporting && exported >= 1 && <span className="muted">{S.exportedOnCards(exported)}</span>}
          </div>
          <div className="clip-grid">
            {analysis.clips.map((c) => (
              <ClipCard key={c.id} clip={c} />
            ))}
          </div>
        </>
      )}
    </div>
  );
}
