import { useRef, useState } from "react";
import {
  chargeText,
  currentAiTarget,
  estimateTexts,
  FOCUS_COUNT_FROM,
  FOCUS_LIMIT,
  focusLength,
  modelLabel,
} from "../ai";
import { announce } from "../announce";
import { api, errorText } from "../api";
import { focusArg, useAiStore } from "../stores/aiStore";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { ProviderInfo } from "../types";
import { Sheet } from "./Sheet";
import { useBusyFocus } from "./useBusyFocus";
import { quietFor, useCommandAnswer } from "./useCommandAnswer";
import { useOpenings } from "./useOpenings";

const ESTIMATE_DELAY_MS = 300;

// Only while a listed provider is chosen; otherwise "Find with AI" opens Settings instead.
export function FindWithAiSheet() {
  const open = useAiStore((s) => s.findOpen);
  const info = useAiStore((s) => s.providers.find((p) => p.id === s.settings.provider) ?? null);
  const running = useAiStore((s) => s.running);
  const setFindOpen = useAiStore((s) => s.setFindOpen);
  const opening = useOpenings(open);
  if (!info) return null;
  return (
    <Sheet open={open} onClose={() => setFindOpen(false)} label={S.findTitle} width={520} blocksClose={running}>
      <FindContent key={opening} info={info} />
    </Sheet>
  );
}

function FindContent({ info }: { info: ProviderInfo }) {
  // From the store, not a prop: a fading panel keeps the props it last had.
  const open = useAiStore((s) => s.findOpen);
  const settings = useAiStore((s) => s.settings);
  const providers = useAiStore((s) => s.providers);
  const running = useAiStore((s) => s.running);
  const projectDir = useAppStore((s) => s.analysis?.project_dir ?? null);
  // Mounted on each opening: the focus starts from the saved one every time.
  const [focus, setFocus] = useState(() => useAiStore.getState().settings.custom_prompt);
  const [error, setError] = useState<string | null>(null);
  // The red line is no live region: a failure is said as it is shown.
  const fail = (text: string) => {
    setError(text);
    announce(text, "assertive");
  };

  const target = currentAiTarget(settings, providers);
  const model = target?.model;
  const baseUrl = target?.base_url;
  const focusCount = focusLength(focus);
  const tooLong = focusCount > FOCUS_LIMIT;

  // A closing sheet fades out with its content: it asks for nothing more. A focus past the limit
  // can be neither saved nor searched, so it is not estimated either. The shown estimate stays
  // until the next one comes.
  const estimate = useCommandAnswer(
    open && projectDir !== null && target && !tooLong
      ? async (signal) => {
          // The red line goes at once; the estimate follows after the pause.
          setError(null);
          await quietFor(ESTIMATE_DELAY_MS, signal);
          return api.estimateAi(projectDir, target, focusArg(focus));
        }
      : null,
    // The target is rebuilt on every render; its three parts are what matter.
    [open, projectDir, target?.provider, model, baseUrl, focus, tooLong],
    fail,
  ).answer;

  const label = target ? modelLabel(target, providers) : "";
  const missingKey = info.needs_key && !info.has_key;
  const close = () => useAiStore.getState().setFindOpen(false);

  const find = async () => {
    if (projectDir === null || tooLong) return;
    setError(null);
    const ai = useAiStore.getState();
    if (focus !== ai.settings.custom_prompt) void ai.update({ custom_prompt: focus });
    try {
      const result = await ai.run(projectDir, focus);
      useAppStore.getState().applyClips(result.clips);
      useAppStore.getState().showToast(S.foundClips(result.clips.length, label, chargeText(result)), "result");
      close();
    } catch (e) {
      fail(errorText(e));
    }
  };

  // While the search runs its controls are disabled: focus waits on the status line, inside
  // the sheet, and comes back to "Find Clips" when a failure leaves the sheet open.
  const findButton = useRef<HTMLButtonElement>(null);
  const statusLine = useBusyFocus<HTMLParagraphElement>(running, () => [findButton.current], S.findingWith(label));

  const shown = estimate ? estimateTexts(estimate, info.name) : null;
  const redLine = missingKey ? S.addKeyFirst(info.name) : error;
  return (
    <div className="find-ai">
      <h2>{S.findTitle}</h2>
      <p className="muted">
        {label} · {info.name}{" "}
        <button
          className="link"
          aria-label={S.changeProvider}
          onClick={() => {
            close();
            useAiStore.getState().setSettingsOpen(true);
          }}
        >
          {S.change}
        </button>
      </p>
      <div className="field">
        <label htmlFor="find-focus">{S.focusLabel}</label>
        <textarea
          id="find-focus"
          rows={3}
          placeholder={S.focusPlaceholder}
          value={focus}
          disabled={running}
          aria-invalid={tooLong}
          aria-describedby={focusCount >= FOCUS_COUNT_FROM ? "find-focus-count" : undefined}
          onChange={(e) => setFocus(e.target.value)}
        />
        {focusCount >= FOCUS_COUNT_FROM && (
          <p id="find-focus-count" className={tooLong ? "error-text" : "muted"}>
            {(tooLong ? S.focusTooLong : S.focusCount)(focusCount.toLocaleString(), FOCUS_LIMIT.toLocaleString())}
          </p>
        )}
      </div>
      <div className="estimate">
        <div className="muted">{S.estimatedCost}</div>
        {shown ? (
          <>
            <div className="estimate-value" data-testid="estimate-value">
              {shown.value}
            </div>
            <div className="muted" data-testid="estimate-note">
              {shown.note}
            </div>
          </>
        ) : (
          <span className="spinner" aria-label={S.estimatedCost} />
        )}
      </div>
      <p className="muted">{info.id === "ollama" ? S.nothingLeaves : S.onlyTranscript(info.name)}</p>
      {running && (
        <p ref={statusLine} className="find-status muted" tabIndex={-1}>
          {S.findingWith(label)}
        </p>
      )}
      {redLine && <p className="error-text">{redLine}</p>}
      <div className="sheet-buttons">
        <button disabled={running} onClick={close}>
          {S.cancel}
        </button>
        <button
          ref={findButton}
          className="primary"
          disabled={running || missingKey || tooLong || estimate === null}
          onClick={() => void find()}
        >
          {running ? (
            <>
              <span className="spinner" aria-hidden="true" />
              {S.finding}
            </>
          ) : (
            S.findClips
          )}
        </button>
      </div>
    </div>
  );
}
