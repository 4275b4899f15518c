import { useRef, useState } from "react";
import { aiTarget, modelOptionText } from "../ai";
import { announce } from "../announce";
import { api, errorText } from "../api";
import { useAiStore } from "../stores/aiStore";
import { S } from "../strings";
import type { ProviderInfo } from "../types";
import { useBusyFocus } from "./useBusyFocus";

type Status = { kind: "idle" } | { kind: "testing" } | { kind: "connected" } | { kind: "error"; text: string };

// A result or failure shown as the status is also said: the status line is no live region.
function said(status: Status): Status {
  if (status.kind === "connected") announce(S.connected.trim());
  if (status.kind === "error") announce(status.text, "assertive");
  return status;
}

// A status belongs to the target it was found for: a change of model, address or key
// returns the panel to idle.
const stampOf = (model: string, baseUrl: string | null, hasKey: boolean) => JSON.stringify([model, baseUrl, hasKey]);

export function ProviderPanel({ info }: { info: ProviderInfo }) {
  const settings = useAiStore((s) => s.settings);
  const providers = useAiStore((s) => s.providers);
  const update = useAiStore((s) => s.update);
  const saveKey = useAiStore((s) => s.saveKey);
  const removeKey = useAiStore((s) => s.removeKey);
  const [key, setKey] = useState("");
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<{ stamp: string; status: Status }>({ stamp: "", status: { kind: "idle" } });

  const id = info.id;
  const t = aiTarget(id, settings, providers);
  const stamp = stampOf(t.model, t.base_url, info.has_key);
  const shown: Status = status.stamp === stamp ? status.status : { kind: "idle" };
  // A provider without a key is a server the user runs: its address and model are typed.
  const local = !info.needs_key;
  const showKey = info.needs_key || id === "openai_compatible";

  // The test runs against the store as it is now (after a key save, with the new key).
  const test = async () => {
    const s = useAiStore.getState();
    const target = aiTarget(id, s.settings, s.providers);
    const hasKey = s.providers.find((p) => p.id === id)?.has_key ?? false;
    const at = stampOf(target.model, target.base_url, hasKey);
    setStatus({ stamp: at, status: { kind: "testing" } });
    try {
      await api.testProvider(target);
      setStatus({ stamp: at, status: said({ kind: "connected" }) });
    } catch (e) {
      setStatus({ stamp: at, status: said({ kind: "error", text: errorText(e) }) });
    }
  };

  const save = async () => {
    if (key.trim() === "" || saving) return;
    const typed = key;
    setSaving(true);
    try {
      await saveKey(id, typed);
    } catch (e) {
      const s = useAiStore.getState();
      const now = aiTarget(id, s.settings, s.providers);
      const hasKey = s.providers.find((p) => p.id === id)?.has_key ?? false;
      setStatus({
        stamp: stampOf(now.model, now.base_url, hasKey),
        status: said({ kind: "error", text: errorText(e) }),
      });
      return;
    } finally {
      setSaving(false);
      setKey("");
    }
    await test();
  };

  const replaceEntry = (field: "models" | "base_urls", value: string) =>
    void update({ [field]: { ...settings[field], [id]: value } });

  // The button is disabled while it tests: focus waits on the status line and comes back to the
  // button, so Enter tests again.
  const testButton = useRef<HTMLButtonElement>(null);
  const statusLine = useBusyFocus<HTMLSpanElement>(
    shown.kind === "testing",
    () => [testButton.current],
    S.testingConnection(info.name),
  );

  const serverValue = settings.base_urls[id] ?? info.default_base_url ?? "";
  const modelValue = settings.models[id] ?? info.default_model;

  return (
    <div className="provider-panel">
      {showKey && (
        <div className="field">
          <label htmlFor="provider-key">{S.apiKey}</label>
          {info.has_key ? (
            <div className="field-row">
              <span className="masked">{S.maskedKey}</span>
              <span className="muted">{S.savedInKeyring}</span>
              <button
                className="plain"
                aria-label={S.removeKeyOf(info.name)}
                onClick={() =>
                  void removeKey(id).catch((e) =>
                    setStatus({ stamp, status: said({ kind: "error", text: errorText(e) }) }),
                  )
                }
              >
                {S.remove}
              </button>
            </div>
          ) : (
            <form
              className="field-row"
              onSubmit={(e) => {
                e.preventDefault();
                void save();
              }}
            >
              <input
                id="provider-key"
                type="password"
                autoComplete="off"
                spellCheck={false}
                placeholder={info.key_placeholder}
                value={key}
                onChange={(e) => setKey(e.target.value)}
              />
              <button type="submit" className="primary" disabled={key.trim() === "" || saving}>
                {S.save}
              </button>
            </form>
          )}
        </div>
      )}
      {local && (
        <div className="field">
          <label htmlFor="provider-server">{S.server}</label>
          <input
            id="provider-server"
            type="text"
            spellCheck={false}
            value={serverValue}
            onChange={(e) => replaceEntry("base_urls", e.target.value)}
          />
        </div>
      )}
      <div className="field">
        <label htmlFor="provider-model">{S.model}</label>
        {local ? (
          <input
            id="provider-model"
            type="text"
            spellCheck={false}
            placeholder={id === "ollama" ? S.ollamaModelPlaceholder : S.compatibleModelPlaceholder}
            value={modelValue}
            onChange={(e) => replaceEntry("models", e.target.value)}
          />
        ) : (
          <select id="provider-model" value={t.model} onChange={(e) => replaceEntry("models", e.target.value)}>
            {!info.models.some((r) => r.model === t.model) && <option value={t.model}>{t.model}</option>}
            {info.models.map((r) => (
              <option key={r.model} value={r.model}>
                {modelOptionText(r)}
              </option>
            ))}
          </select>
        )}
      </div>
      <div className="field-row">
        <button
          ref={testButton}
          className="plain"
          disabled={shown.kind === "testing" || (info.needs_key && !info.has_key)}
          onClick={() => void test()}
        >
          {S.testConnection}
        </button>
        <span
          ref={statusLine}
          className="provider-status"
          data-testid="provider-status"
          tabIndex={shown.kind === "testing" ? -1 : undefined}
        >
          {shown.kind === "testing" && (
            <>
              <span className="spinner" aria-hidden="true" />
              <span className="muted">{S.testingConnection(info.name)}</span>
            </>
          )}
          {shown.kind === "connected" && (
            <span className="ok-text">
              <span aria-hidden="true">✓</span>
              {S.connected}
            </span>
          )}
          {shown.kind === "error" && <span className="error-text">{shown.text}</span>}
        </span>
      </div>
    </div>
  );
}
