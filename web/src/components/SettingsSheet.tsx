import { useState } from "react";
import { api } from "../api";
import { useAiStore } from "../stores/aiStore";
import { S } from "../strings";
import type { ImportSettings, ProviderId } from "../types";
import { ProviderPanel } from "./ProviderPanel";
import { onRadioKeys, radioTabIndex } from "./radioGroup";
import { Sheet } from "./Sheet";
import { useCommandAnswer } from "./useCommandAnswer";
import { useOpenings } from "./useOpenings";

export function SettingsSheet() {
  const open = useAiStore((s) => s.settingsOpen);
  const setOpen = useAiStore((s) => s.setSettingsOpen);
  const opening = useOpenings(open);
  return (
    <Sheet open={open} onClose={() => setOpen(false)} label={S.settings} width={560}>
      <SettingsContent key={opening} onDone={() => setOpen(false)} />
    </Sheet>
  );
}

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange(on: boolean): void }) {
  return (
    <button role="switch" aria-checked={checked} className="switch-row" onClick={() => onChange(!checked)}>
      <span>{label}</span>
      <span className={checked ? "switch on" : "switch"} aria-hidden="true" />
    </button>
  );
}

function ClipFinderChoices() {
  const providers = useAiStore((s) => s.providers);
  const chosen = useAiStore((s) => s.settings.provider);
  const update = useAiStore((s) => s.update);
  const choose = (provider: ProviderId | null) => void update({ provider });
  const chosenIndex = chosen === null ? 0 : providers.findIndex((p) => p.id === chosen) + 1;
  return (
    <div className="choices" role="radiogroup" aria-label={S.clipFinder} onKeyDown={onRadioKeys}>
      <button
        role="radio"
        aria-checked={chosen === null}
        tabIndex={radioTabIndex(0, chosenIndex)}
        className="choice"
        onClick={() => choose(null)}
      >
        <span className="choice-title">{S.builtIn}</span>
        <span className="muted">{S.builtInLine}</span>
      </button>
      {providers.map((p, i) => (
        <button
          key={p.id}
          role="radio"
          aria-checked={chosen === p.id}
          tabIndex={radioTabIndex(i + 1, chosenIndex)}
          className="choice"
          onClick={() => choose(p.id)}
        >
          <span className="choice-title">
            {p.name}
            {p.needs_key && (
              <span className={p.has_key ? "badge saved" : "badge"}>
                <span className="dot" aria-hidden="true" />
                {p.has_key ? S.keySaved : S.needsKey}
              </span>
            )}
          </span>
          <span className="muted">{p.description}</span>
        </button>
      ))}
    </div>
  );
}

// Read afresh each time the sheet opens (this mounts anew with each opening); hidden until both
// reads answer.
function ImportSections() {
  const openaiHasKey = useAiStore((s) => s.providers.find((p) => p.id === "openai")?.has_key ?? false);
  const loaded = useCommandAnswer(
    () =>
      Promise.all([api.installedBrowsers(), api.importSettings()]).then(([browsers, stored]) => ({
        browsers,
        settings: {
          signin_browser: stored.signin_browser ?? null,
          cloud_transcription: stored.cloud_transcription === true,
        },
      })),
    [],
  ).answer;
  // The user's changes, shown at once and saved in the background.
  const [changed, setChanged] = useState<ImportSettings | null>(null);
  if (!loaded) return null;
  const browsers = loaded.browsers;
  const settings = changed ?? loaded.settings;
  const change = (part: Partial<ImportSettings>) => {
    const next = { ...settings, ...part };
    setChanged(next);
    api.saveImportSettings(next).catch(() => {});
  };
  const selected = browsers.find((b) => b.id === settings.signin_browser);
  return (
    <>
      <section className="settings-section">
        <h3>{S.transcription}</h3>
        <Switch
          label={S.transcribeWithOpenai}
          checked={settings.cloud_transcription}
          onChange={(on) => change({ cloud_transcription: on })}
        />
        <p className="muted">{openaiHasKey ? S.cloudNoteWithKey : S.cloudNoteNoKey}</p>
      </section>
      <section className="settings-section">
        <h3>{S.importingFromLinks}</h3>
        <Switch
          label={S.useBrowserSignin}
          checked={settings.signin_browser !== null}
          onChange={(on) => change({ signin_browser: on ? (browsers[0]?.id ?? null) : null })}
        />
        <p className="muted">{S.signinLine}</p>
        {settings.signin_browser !== null && (
          <div className="field">
            <label htmlFor="signin-browser">{S.browser}</label>
            <select
              id="signin-browser"
              value={settings.signin_browser}
              onChange={(e) => change({ signin_browser: e.target.value })}
            >
              {browsers.map((b) => (
                <option key={b.id} value={b.id}>
                  {b.name}
                </option>
              ))}
            </select>
            {selected && (
              <p className="muted">{selected.id === "firefox" ? S.firefoxNote : S.browserKeyring(selected.name)}</p>
            )}
          </div>
        )}
        {browsers.length === 0 && <p className="muted">{S.noBrowser}</p>}
        <p className="muted">{S.signinStays}</p>
      </section>
    </>
  );
}

function PrivacySection() {
  // A settings file that cannot be read counts as reports on.
  const stored = useCommandAnswer(
    () =>
      api.crashSettings().then(
        (s) => s.enabled !== false,
        () => true,
      ),
    [],
  ).answer;
  const [chosen, setChosen] = useState<boolean | null>(null);
  const enabled = chosen ?? stored;
  if (enabled === null) return null;
  return (
    <section className="settings-section">
      <h3>{S.privacy}</h3>
      <Switch
        label={S.sendCrashReports}
        checked={enabled}
        onChange={(on) => {
          setChosen(on);
          api.saveCrashSettings({ enabled: on }).catch(() => {});
        }}
      />
      <p className="muted">{S.crashLine}</p>
    </section>
  );
}

function SettingsContent({ onDone }: { onDone(): void }) {
  const chosen = useAiStore((s) => s.providers.find((p) => p.id === s.settings.provider) ?? null);
  return (
    <div className="settings">
      <div className="sheet-head">
        <h2>{S.settings}</h2>
        <button className="primary" onClick={onDone}>
          {S.done}
        </button>
      </div>
      <section className="settings-section">
        <h3>{S.clipFinder}</h3>
        <ClipFinderChoices />
        {chosen && <ProviderPanel key={chosen.id} info={chosen} />}
      </section>
      <p className="muted">{S.settingsNote}</p>
      <ImportSections />
      <PrivacySection />
    </div>
  );
}
