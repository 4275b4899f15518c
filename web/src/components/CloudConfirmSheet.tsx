import { audioLength, formatUsd } from "../format";
import { useAiStore } from "../stores/aiStore";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import { Sheet } from "./Sheet";

// Asked while an analysis waits: transcribe in the cloud, here, or not at all.
export function CloudConfirmSheet() {
  const question = useAppStore((s) => s.cloudConfirm);
  const openSettings = useAiStore((s) => s.setSettingsOpen);
  const decide = question?.decide ?? (() => {});
  return (
    <Sheet open={question !== null} onClose={() => decide("cancel")} label={S.cloudTitle} width={460}>
      {question && (
        <div className="cloud-confirm">
          <h2>{S.cloudTitle}</h2>
          <p>{S.cloudLine}</p>
          <div className="cloud-cost">
            <div>
              {S.cloudCostLead}
              {audioLength(question.minutes)}
              {S.cloudCostTail}
            </div>
            <div className="cloud-usd">{formatUsd(question.usd)}</div>
            <div className="muted">{S.cloudBilling}</div>
          </div>
          {!question.has_key && (
            <p className="error-text">
              {/* The space in the sentence's own text: a text of white space alone is left out of
                  the accessible tree, which then ran the sentence into the link. */}
              {`${S.cloudNoKey} `}
              <button
                className="link"
                onClick={() => {
                  decide("cancel");
                  openSettings(true);
                }}
              >
                {S.openSettings}
              </button>
            </p>
          )}
          <div className="sheet-buttons">
            <button onClick={() => decide("local")}>{S.useThisComputer}</button>
            <button onClick={() => decide("cancel")}>{S.cancel}</button>
            <button className="primary" disabled={!question.has_key} onClick={() => decide("cloud")}>
              {S.transcribe}
            </button>
          </div>
        </div>
      )}
    </Sheet>
  );
}
