import { useId, useRef } from "react";
import { useAppStore } from "../stores/appStore";
import { useUpdateStore } from "../stores/updateStore";
import { S } from "../strings";
import { Sheet } from "./Sheet";
import { useBusyFocus } from "./useBusyFocus";

// The offer of a newer release: its version and notes, and installing it with a restart.
export function UpdateSheet() {
  const { update, open, progress, installing, error, setOpen, install } = useUpdateStore();
  const busy = useAppStore((s) => s.exporting || s.view === "analyzing") && !installing;
  const close = () => setOpen(false);
  // While it installs both buttons are disabled: focus waits on the progress line, and comes
  // back to "Install and Restart" when the install fails.
  const installButton = useRef<HTMLButtonElement>(null);
  const status = useBusyFocus<HTMLDivElement>(
    installing,
    () => [installButton.current],
    S.updateDownloadingVersion(update?.version ?? ""),
  );
  // The dialog is read by its label: the version it replaces and the notes are its description.
  const current = useId();
  const notes = useId();
  return (
    <Sheet
      open={open && update !== null}
      onClose={close}
      label={update ? S.updateReady(update.version) : ""}
      describedBy={update?.body ? `${current} ${notes}` : current}
      width={480}
      blocksClose={installing}
    >
      {update && (
        <div className="update-sheet">
          <h2>{S.updateReady(update.version)}</h2>
          <p id={current}>{S.updateCurrent(update.currentVersion)}</p>
          {/* Notes come from the update service: shown as text, never as markup. */}
          {update.body && (
            <div className="update-notes" role="region" aria-label={S.updateNotes}>
              {/* The description's part: the region's own label would stand for its text. */}
              <div id={notes} className="update-notes-text">
                {update.body}
              </div>
            </div>
          )}
          {installing && (
            <div ref={status} className="update-status" tabIndex={-1}>
              <InstallProgress progress={progress} />
            </div>
          )}
          {error && <p className="error-text">{error}</p>}
          {busy && <p className="muted">{S.updateBusy}</p>}
          <div className="sheet-buttons">
            <button disabled={installing} onClick={close}>
              {S.later}
            </button>
            <button
              ref={installButton}
              className="primary"
              disabled={installing || busy}
              onClick={() => void install()}
            >
              {S.installAndRestart}
            </button>
          </div>
        </div>
      )}
    </Sheet>
  );
}

// A null progress is an install of unknown size: the bar then runs without a percentage.
function InstallProgress({ progress }: { progress: number | null }) {
  if (progress !== null && progress >= 1) return <>{S.updateRestarting}</>;
  const percent = progress === null ? null : Math.round(progress * 100);
  return (
    <>
      <div className="update-status-line">
        <span>{S.updateDownloading}</span>
        {percent !== null && <span>{percent}%</span>}
      </div>
      <div
        className={percent === null ? "update-bar indeterminate" : "update-bar"}
        role="progressbar"
        aria-label={S.updateDownloading}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
      >
        <div className="update-bar-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
      </div>
    </>
  );
}
