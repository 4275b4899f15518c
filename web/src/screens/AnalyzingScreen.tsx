import { useEffect, useState } from "react";
import { announce, stageAnnouncer } from "../announce";
import { fileName } from "../format";
import { stageRows, type StageRow } from "../screenHelpers";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";

const RING = 2 * Math.PI * 9;

function Mark({ row }: { row: StageRow }) {
  if (row.done)
    return (
      <svg className="row-mark done" viewBox="0 0 24 24" aria-hidden="true">
        <circle cx="12" cy="12" r="10" />
        <path d="M7.5 12.5l3 3 6-6.5" />
      </svg>
    );
  if (!row.active)
    return (
      <svg className="row-mark waiting" viewBox="0 0 24 24" aria-hidden="true">
        <circle cx="12" cy="12" r="9" />
      </svg>
    );
  if (row.progress === undefined) return <span className="row-mark spinner" aria-hidden="true" />;
  return (
    <svg className="row-mark ring" viewBox="0 0 24 24" aria-hidden="true">
      <circle className="ring-track" cx="12" cy="12" r="9" />
      <circle
        className="ring-fill"
        cx="12"
        cy="12"
        r="9"
        strokeDasharray={RING}
        strokeDashoffset={RING * (1 - Math.min(1, Math.max(0, row.progress)))}
      />
    </svg>
  );
}

const stateText = (row: StageRow) => (row.done ? S.stageDone : row.active ? S.stageActive : S.stageWaiting);

// Follows the stages of one job until its answer moves on to the results.
export function AnalyzingScreen() {
  const stage = useAppStore((s) => s.stage);
  const progress = useAppStore((s) => s.stageProgress);
  const input = useAppStore((s) => s.input);
  const inputTitle = useAppStore((s) => s.inputTitle);
  const cancelImport = useAppStore((s) => s.cancelImport);
  const rows = stageRows(stage, progress);
  const running = rows.find((r) => r.active);
  // The running stage, and its percentage now and then, for screen readers.
  const [say] = useState(() => stageAnnouncer(S.stagePercent));
  const [key, label, percent] = [running?.key ?? null, running?.label ?? "", running?.progress];
  useEffect(() => {
    const text = say(key, label, percent);
    if (text) announce(text);
  }, [say, key, label, percent]);
  const name = inputTitle ?? (input && /^https?:/i.test(input) ? input : fileName(input ?? ""));
  // Another window analyses this video: this one waits, and may stop waiting.
  const waiting = stage === "waiting";
  const cancellable = waiting || ((stage === "download" || stage === "tools") && (progress.download ?? 0) < 1);
  return (
    <div className="analyzing">
      <img className="mark turning" src="/logo-mark.svg" alt="" />
      <h1>{S.findingMoments}</h1>
      <p className="muted analyzing-name">{name}</p>
      <ol className="stage-rows">
        {rows.map((row) => (
          <li key={row.key} className={row.done ? "done" : row.active ? "active" : "waiting"} data-stage={row.key}>
            <Mark row={row} />
            <div className="row-text">
              {/* One text to read, "Extracting audio, done": a reader puts a space between the
                  label and a text of its own. */}
              <span className="row-label">
                <span aria-hidden="true">{row.label}</span>
                <span className="visually-hidden">{`${row.label}, ${stateText(row)}`}</span>
              </span>
              <span className="row-detail">{row.detail}</span>
            </div>
            {row.active && row.progress !== undefined && (
              <span className="row-percent">{Math.round(row.progress * 100)}%</span>
            )}
          </li>
        ))}
      </ol>
      <p className="analyzing-wait" role="status">
        {waiting ? S.waitingForWindow : ""}
      </p>
      {cancellable && <button onClick={cancelImport}>{S.cancel}</button>}
    </div>
  );
}
