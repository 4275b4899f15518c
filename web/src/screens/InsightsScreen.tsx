import { api } from "../api";
import { useCommandAnswer } from "../components/useCommandAnswer";
import { WeeklyExportsChart } from "../components/WeeklyExportsChart";
import { formatUsd, hoursText } from "../format";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { UsageStats } from "../types";

function aiNote(s: UsageStats): string {
  if (s.ai_runs === 0) return S.noAiRuns;
  return `${S.runCount(s.ai_runs)}${s.ai_runs_unpriced > 0 ? S.unpriced(s.ai_runs_unpriced) : ""}${S.billedByProvider}`;
}

// Usage totals and the weekly chart, all counted from this computer's library.
export function InsightsScreen() {
  const setSection = useAppStore((s) => s.setSection);
  const { answer: stats, failure } = useCommandAnswer(() => api.usageStats(), []);

  const since =
    stats?.first_activity != null
      ? new Date(stats.first_activity * 1000).toLocaleDateString("en", {
          month: "long",
          day: "numeric",
          year: "numeric",
        })
      : null;
  const head = (
    <header className="collection-head">
      <div>
        <h1>{S.insights}</h1>
        {since && (
          <p className="muted subtitle">
            {S.since}
            {since}
          </p>
        )}
      </div>
    </header>
  );

  let body;
  if (failure !== null)
    body = (
      <div className="empty-state">
        <h2>{S.statsFailed}</h2>
        <p className="muted">{failure}</p>
      </div>
    );
  else if (stats === null)
    body = (
      <div className="empty-state">
        <span className="spinner" role="progressbar" />
      </div>
    );
  else if (stats.projects === 0 && stats.exports === 0)
    body = (
      <div className="empty-state">
        <h2>{S.nothingToCount}</h2>
        <p className="muted">{S.nothingToCountBody}</p>
        <button className="primary" onClick={() => setSection("home")}>
          {S.importVideo}
        </button>
      </div>
    );
  else {
    const cards = [
      [S.videosImported, String(stats.projects), hoursText(stats.source_seconds) + S.ofVideo],
      [S.clipsFoundLabel, String(stats.clips_found), S.inCurrentProjects],
      [S.clipsExported, String(stats.exports), hoursText(stats.export_seconds) + S.ofFinishedClips],
      [S.aiSpend, stats.ai_runs > 0 ? formatUsd(stats.ai_spend_usd) : "$0", aiNote(stats)],
    ];
    body = (
      <div className="collection-body">
        <div className="stat-cards">
          {cards.map(([label, value, note]) => (
            <div key={label} className="stat-card">
              <div className="stat-label">{label}</div>
              <div className="stat-value">{value}</div>
              <div className="muted small">{note}</div>
            </div>
          ))}
        </div>
        <WeeklyExportsChart weeks={stats.weekly_exports} />
        <p className="muted small insights-note">{S.insightsNote}</p>
      </div>
    );
  }
  return (
    <div className="collection">
      {head}
      {body}
    </div>
  );
}
