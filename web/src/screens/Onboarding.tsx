import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { useEffect, useRef, useState, type RefObject } from "react";
import { aiTarget } from "../ai";
import { announce, stageAnnouncer, type StageAnnouncer } from "../announce";
import { api, errorText } from "../api";
import { DragRegion } from "../components/DragRegion";
import { onRadioKeys, radioTabIndex } from "../components/radioGroup";
import { useBusyFocus } from "../components/useBusyFocus";
import { useFreshName } from "../components/useFreshName";
import { accountProviders, modelCorner, startingAccountProvider, startingCard, type FinderCard } from "../onboarding";
import { useAiStore } from "../stores/aiStore";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { ProviderId } from "../types";

const STEPS = S.stepNames;

// A step coming in puts the focus on its heading and says which step it is ("Step 2 of 3. How
// should it listen?"), as a screen coming in does; the screen reader does not read a focused
// heading. An open sheet keeps the focus it holds.
function useStepHeading(number: number, title: string) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (document.querySelector('[aria-modal="true"]')) return;
    heading.current?.focus();
    announce(S.stepArrival(number, STEPS.length, title));
  }, [number, title]);
  return heading;
}

// Shown until the user has finished it once: three steps, each sliding in from the side the
// user is heading to.
export function Onboarding() {
  const finish = useAppStore((s) => s.finishOnboarding);
  const [step, setStep] = useState(0);
  const [direction, setDirection] = useState(1);
  // The download outlives the Speech step: going back and forth keeps showing it.
  const [downloading, setDownloading] = useState(false);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  const last = step === STEPS.length - 1;
  // Where the focus goes when a step's work is done and its own control is gone.
  const forward = useRef<HTMLButtonElement>(null);
  // Not said at once: the press moves the focus to the next step's heading, whose arrival is
  // said; the button is met anew, with its new name, when the user comes back to it.
  const forwardButton = useFreshName(last ? S.startUsing : S.continue);
  const go = (to: number) => {
    setDirection(to > step ? 1 : -1);
    setStep(to);
  };

  const download = async () => {
    setDownloadError(null);
    setDownloading(true);
    try {
      await useAppStore.getState().downloadModel();
      // The focus moves on to "Continue": the ready line is said, or it would go unheard.
      announce(S.readyNoDownload.trim());
    } catch (e) {
      const text = errorText(e);
      setDownloadError(text);
      announce(text, "assertive");
    } finally {
      setDownloading(false);
    }
  };

  return (
    <div className="onboarding">
      <DragRegion className="onboarding-drag" />
      <div className="onboarding-stage">
        <AnimatePresence initial={false} custom={direction} mode="wait">
          <m.div
            key={step}
            className="onboarding-step"
            data-step={STEPS[step]}
            custom={direction}
            initial={{ opacity: 0, x: 60 * direction }}
            animate={{ opacity: 1, x: 0 }}
            exit={{ opacity: 0, x: -60 * direction }}
            transition={{ duration: 0.2 }}
          >
            {step === 0 && <WelcomeStep />}
            {step === 1 && (
              <SpeechStep
                downloading={downloading}
                error={downloadError}
                onDownload={() => void download()}
                forward={forward}
              />
            )}
            {step === 2 && <ClipFinderStep forward={forward} />}
          </m.div>
        </AnimatePresence>
      </div>
      <div className="onboarding-bar">
        <div className="onboarding-dots">
          {STEPS.map((name, i) => (
            <span
              key={name}
              role="img"
              aria-label={i === step ? S.currentStepOf(i + 1, STEPS.length) : S.stepOf(i + 1, STEPS.length)}
              aria-current={i === step ? "step" : undefined}
              title={name}
              className={i === step ? "step-dot current" : i > step ? "step-dot later" : "step-dot"}
            />
          ))}
        </div>
        <div className="onboarding-buttons">
          {step > 0 && (
            <button className="plain" onClick={() => go(step - 1)}>
              {S.back}
            </button>
          )}
          <button
            key={forwardButton.key}
            {...forwardButton.props}
            ref={forward}
            className="primary"
            onClick={() => (last ? finish() : go(step + 1))}
          >
            {last ? S.startUsing : S.continue}
          </button>
        </div>
      </div>
    </div>
  );
}

function WelcomeStep() {
  const heading = useStepHeading(1, S.welcome);
  return (
    <>
      <img className="mark" src="/logo-mark.svg" alt="" />
      <h1 ref={heading} tabIndex={-1}>
        {S.welcome}
      </h1>
      <p className="muted">{S.welcomeLine}</p>
      <ul className="welcome-points">
        {S.welcomePoints.map(([title, line]) => (
          <li key={title}>
            <span className="check" aria-hidden="true">
              ✓
            </span>
            <div>
              <div className="point-title">{title}</div>
              <div className="muted">{line}</div>
            </div>
          </li>
        ))}
      </ul>
    </>
  );
}

function SpeechStep({
  downloading,
  error,
  onDownload,
  forward,
}: {
  downloading: boolean;
  error: string | null;
  onDownload(): void;
  forward: RefObject<HTMLButtonElement | null>;
}) {
  const models = useAppStore((s) => s.models);
  const modelId = useAppStore((s) => s.modelId);
  const setModel = useAppStore((s) => s.setModel);
  const progress = useAppStore((s) => s.stageProgress.model ?? 0);
  const chosen = models.find((x) => x.id === modelId);
  const heading = useStepHeading(2, S.speechTitle);
  // "Download now" gives way to the progress while the model downloads: focus waits there, then
  // goes back to the button after a failure, or on to "Continue" once the model is ready.
  const downloadButton = useRef<HTMLButtonElement>(null);
  const label = S.downloadingModel(chosen?.name ?? modelId);
  const percent = (p: number) => `${label} ${Math.round(p * 100)}%`;
  const status = useBusyFocus<HTMLDivElement>(
    downloading,
    () => [downloadButton.current, forward.current],
    percent(progress),
  );
  // The percentage is said as it moves ("Downloading Base (English, fast) 40%"); the line as the
  // download starts is said with the status line.
  const said = useRef<StageAnnouncer | null>(null);
  useEffect(() => {
    if (!downloading) {
      said.current = null;
      return;
    }
    const starting = said.current === null;
    said.current ??= stageAnnouncer((line, p) => `${line} ${p}%`);
    const text = said.current("model", label, progress);
    if (text && !starting) announce(text);
  }, [downloading, label, progress]);
  return (
    <>
      <h1 ref={heading} tabIndex={-1}>
        {S.speechTitle}
      </h1>
      <p className="muted">{S.speechLine}</p>
      <div className="cards" role="radiogroup" aria-label={S.speechTitle} onKeyDown={onRadioKeys}>
        {S.speechCards.map(([id, title, description], i) => (
          <SpeechCard
            key={id}
            title={title}
            description={description}
            corner={modelCorner(models.find((x) => x.id === id))}
            checked={id === modelId}
            tabIndex={radioTabIndex(
              i,
              S.speechCards.findIndex(([card]) => card === modelId),
            )}
            disabled={downloading && id !== modelId}
            onClick={() => !downloading && setModel(id)}
          />
        ))}
      </div>
      <div className="speech-status" data-testid="speech-status">
        {chosen?.installed ? (
          <span className="ok-text">
            <span aria-hidden="true">✓</span>
            {S.readyNoDownload}
          </span>
        ) : downloading ? (
          <div ref={status} className="download-progress" tabIndex={-1}>
            <span>{S.downloadingModel(chosen?.name ?? modelId)}</span> <span>{Math.round(progress * 100)}%</span>
            <div className="bar">
              <div className="bar-fill" style={{ width: `${Math.round(progress * 100)}%` }} />
            </div>
          </div>
        ) : (
          <div>
            <button ref={downloadButton} className="plain" onClick={onDownload}>
              {S.downloadNow}
            </button>{" "}
            <span className="muted">{S.orFirstVideo}</span>
            {error && <p className="error-text">{error}</p>}
          </div>
        )}
      </div>
    </>
  );
}

// A model's card: "148 MB download" in its corner becomes "Downloaded" once the model is in, and
// the card is read anew.
function SpeechCard(props: {
  title: string;
  description: string;
  corner: string;
  checked: boolean;
  tabIndex: number;
  disabled: boolean;
  onClick(): void;
}) {
  const { title, description, corner, checked, tabIndex, disabled, onClick } = props;
  const card = useFreshName(corner);
  return (
    <button
      key={card.key}
      {...card.props}
      role="radio"
      aria-checked={checked}
      tabIndex={tabIndex}
      className="card"
      disabled={disabled}
      onClick={onClick}
    >
      {/* The name comes first in the card's name; the size sits in the corner by style. */}
      <span className="card-title">{title}</span>
      <span className="muted">{description}</span>
      <span className="card-corner">{corner}</span>
    </button>
  );
}

function ClipFinderStep({ forward }: { forward: RefObject<HTMLButtonElement | null> }) {
  const providers = useAiStore((s) => s.providers);
  // The settings as the step opened with them; the provider list may answer after that.
  const [saved] = useState(() => useAiStore.getState().settings);
  const [card, setCard] = useState<FinderCard>(() => startingCard(saved));
  const [picked, setProvider] = useState<ProviderId | null>(null);
  const provider = picked ?? startingAccountProvider(saved, providers);
  const [key, setKey] = useState("");
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const info = providers.find((p) => p.id === provider);
  const nameOf = (id: ProviderId) => providers.find((p) => p.id === id)?.name ?? id;

  const saveAndTest = async () => {
    if (key.trim() === "" || testing) return;
    setTesting(true);
    setResult(null);
    try {
      const ai = useAiStore.getState();
      await ai.saveKey(provider, key);
      const now = useAiStore.getState();
      await api.testProvider(aiTarget(provider, now.settings, now.providers));
      await now.update({ provider });
      setKey("");
      const text = S.connectedPick(nameOf(provider));
      setResult({ ok: true, text });
      announce(text);
    } catch (e) {
      const text = errorText(e);
      setResult({ ok: false, text });
      announce(text, "assertive");
    } finally {
      setTesting(false);
    }
  };

  // While the key is tested the button is disabled: focus waits on the line under the form, then
  // goes back to the button after a failure, or on to "Start using Kettlebrim" once connected
  // (the field is cleared, so the button is disabled again).
  const saveButton = useRef<HTMLButtonElement>(null);
  const status = useBusyFocus<HTMLParagraphElement>(
    testing,
    () => [saveButton.current, forward.current],
    S.testingKey(nameOf(provider)),
  );
  const heading = useStepHeading(3, S.whoPicksClips);
  return (
    <>
      <h1 ref={heading} tabIndex={-1}>
        {S.whoPicksClips}
      </h1>
      <p className="muted">{S.clipLine}</p>
      <div className="cards" role="radiogroup" aria-label={S.whoPicksClips} onKeyDown={onRadioKeys}>
        <button
          role="radio"
          aria-checked={card === "builtin"}
          tabIndex={card === "builtin" ? 0 : -1}
          className="card"
          onClick={() => {
            setCard("builtin");
            void useAiStore.getState().update({ provider: null });
          }}
        >
          <span className="card-title">{S.builtIn}</span>
          <span className="muted">{S.builtInCardLine}</span>
        </button>
        <button
          role="radio"
          aria-checked={card === "account"}
          tabIndex={card === "account" ? 0 : -1}
          className="card"
          onClick={() => setCard("account")}
        >
          <span className="card-title">{S.myAiAccount}</span>
          <span className="muted">{S.myAiLine}</span>
        </button>
      </div>
      {card === "account" && (
        <form
          className="key-form"
          onSubmit={(e) => {
            e.preventDefault();
            void saveAndTest();
          }}
        >
          <select
            aria-label={S.aiProvider}
            value={provider}
            onChange={(e) => setProvider(e.target.value as ProviderId)}
          >
            {accountProviders(providers).map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
          <input
            type="password"
            aria-label={S.apiKey}
            autoComplete="off"
            spellCheck={false}
            placeholder={info?.has_key ? S.keySavedPlaceholder : S.pasteKey}
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
          <button ref={saveButton} type="submit" className="primary" disabled={key.trim() === "" || testing}>
            {testing && <span className="spinner" aria-hidden="true" />}
            {S.saveAndTest}
          </button>
          {testing ? (
            <p ref={status} className="muted" tabIndex={-1}>
              {S.testingKey(nameOf(provider))}
            </p>
          ) : result ? (
            <p className={result.ok ? "ok-text" : "error-text"}>{result.text}</p>
          ) : (
            <p className="muted">{S.keyStoredNote}</p>
          )}
        </form>
      )}
    </>
  );
}
