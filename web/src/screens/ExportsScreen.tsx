import { useMemo, useState } from "react";
import { api, errorText } from "../api";
import { useCommandAnswer } from "../components/useCommandAnswer";
import { aspectLabel, formatDuration } from "../format";
import { exportGroups } from "../screenHelpers";
import { mediaSrc, shellApi } from "../shell";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { ExportRecord } from "../types";

// The command answers the newest 500 at most; at that many the exact count comes from the totals.
const LISTED_AT_MOST = 500;

const timeOf = (unixSeconds: number) =>
  new Date(unixSeconds * 1000).toLocaleTimeString("en", { hour: "numeric", minute: "2-digit" });

function ExportRow({ row, open, onToggle }: { row: ExportRecord; open: boolean; onToggle(): void }) {
  const projects = useAppStore((s) => s.projects);
  const styles = useAppStore((s) => s.styles);
  const showToast = useAppStore((s) => s.showToast);
  const project = projects.find((p) => p.id === row.project_id)?.title;
  const style = row.style === null ? S.noCaptions : (styles.find((s) => s.id === row.style)?.name ?? row.style);
  const details = [
    project,
    aspectLabel(row.aspect),
    formatDuration(row.duration),
    style,
    timeOf(row.created_at),
  ].filter((d): d is string => !!d);
  return (
    <li className="export-row">
      <div className="export-line">
        <button
          className={open ? "play-button open" : "play-button"}
          aria-label={open ? S.close(row.title) : S.play(row.title)}
          disabled={!row.exists}
          onClick={onToggle}
        >
          <svg viewBox="0 0 24 24" aria-hidden="true">
            {open ? <path d="M7 7l10 10M17 7L7 17" /> : <path d="M8 5.5v13l11-6.5z" />}
          </svg>
        </button>
        <div className="export-text">
          <div className="export-title">{row.title}</div>
          <div className="muted small">{details.join(S.dot)}</div>
        </div>
        {row.exists ? (
          <button
            className="link"
            onClick={() => void shellApi.revealItem(row.path).catch((e) => showToast(errorText(e)))}
          >
            {S.showInFolder}
          </button>
        ) : (
          <span className="muted small" title={row.path}>
            {S.fileGone}
          </span>
        )}
      </div>
      {open && <video className="export-player" src={mediaSrc(row.path)} autoPlay controls />}
    </li>
  );
}

// Every exported clip, grouped by day, newest first.
export function ExportsScreen() {
  const setSection = useAppStore((s) => s.setSection);
  const showToast = useAppStore((s) => s.showToast);
  const [query, setQuery] = useState("");
  const [playing, setPlaying] = useState<number | null>(null);
  const listed = useCommandAnswer(() => api.listExports(), [], showToast);
  // After a failure the list is empty, with the toast saying why.
  const exports = listed.answer ?? (listed.failure === null ? null : []);
  const full = (exports?.length ?? 0) >= LISTED_AT_MOST;
  // Without the totals the count is the listed rows.
  const totals = useCommandAnswer(full ? () => api.usageStats() : null, [full]).answer;
  const count = exports && totals ? Math.max(exports.length, totals.exports) : (exports?.length ?? 0);

  const groups = useMemo(() => exportGroups(exports ?? [], query), [exports, query]);

  if (exports === null)
    return (
      <div className="collection">
        <header className="collection-head">
          <h1>{S.exports}</h1>
        </header>
        <div className="empty-state">
          <span className="spinner" role="progressbar" />
        </div>
      </div>
    );

  return (
    <div className="collection">
      <header className="collection-head">
        <div>
          <h1>{S.exports}</h1>
          {exports.length > 0 && <p className="muted subtitle">{S.exportedCount(count)}</p>}
        </div>
        {exports.length > 0 && (
          <div className="collection-tools">
            <input
              type="search"
              placeholder={S.searchClips}
              aria-label={S.searchExportedClips}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
          </div>
        )}
      </header>
      {exports.length === 0 ? (
        <div className="empty-state">
          <h2>{S.noExports}</h2>
          <p className="muted">{S.noExportsBody}</p>
          <button className="primary" onClick={() => setSection("home")}>
            {S.makeFirstClips}
          </button>
        </div>
      ) : groups.length === 0 ? (
        <div className="empty-state">
          <h2>{S.noMatches}</h2>
          <p className="muted">{S.noExportMatch(query)}</p>
        </div>
      ) : (
        <div className="collection-body">
          {groups.map((g) => (
            <section key={g.label} className="export-group">
              <h2>{g.label}</h2>
              <ul>
                {g.rows.map((row) => (
                  <ExportRow
                    key={row.id}
                    row={row}
                    open={playing === row.id}
                    onToggle={() => setPlaying((p) => (p === row.id ? null : row.id))}
                  />
                ))}
              </ul>
            </section>
          ))}
        </div>
      )}
    </div>
  );
}
