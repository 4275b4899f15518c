import { create } from "zustand";
import { currentAiTarget, type AiRunResult } from "../ai";
import { api } from "../api";
import { S } from "../strings";
import type { AiSettings, ProviderId, ProviderInfo } from "../types";

export const defaultAiSettings = (): AiSettings => ({ provider: null, models: {}, base_urls: {}, custom_prompt: "" });

interface AiStore {
  providers: ProviderInfo[];
  settings: AiSettings;
  settingsOpen: boolean;
  findOpen: boolean;
  running: boolean;
  load(): Promise<void>;
  setSettingsOpen(open: boolean): void;
  setFindOpen(open: boolean): void;
  update(part: Partial<AiSettings>): Promise<void>;
  saveKey(provider: ProviderId, key: string): Promise<void>;
  removeKey(provider: ProviderId): Promise<void>;
  run(projectDir: string, focus: string): Promise<AiRunResult>;
}

// A text of only spaces asks for no particular focus.
export const focusArg = (focus: string): string | null => (focus.trim() === "" ? null : focus.trim());

export const useAiStore = create<AiStore>()((set, get) => ({
  providers: [],
  settings: defaultAiSettings(),
  settingsOpen: false,
  findOpen: false,
  running: false,
  async load() {
    const [providers, settings] = await Promise.all([api.aiProviders(), api.aiSettings()]);
    set({ providers, settings: { ...defaultAiSettings(), ...settings } });
  },
  setSettingsOpen(open) {
    set({ settingsOpen: open });
  },
  setFindOpen(open) {
    set({ findOpen: open });
  },
  // The screens read the store, so the change shows before the file is written. Callers
  // that do not wait leave a failed save to the error reporting.
  async update(part) {
    const settings = { ...get().settings, ...part };
    set({ settings });
    await api.saveAiSettings(settings);
  },
  async saveKey(provider, key) {
    await api.setApiKey(provider, key);
    set({ providers: await api.aiProviders() });
  },
  async removeKey(provider) {
    await api.deleteApiKey(provider);
    set({ providers: await api.aiProviders() });
  },
  async run(projectDir, focus) {
    const { settings, providers } = get();
    const target = currentAiTarget(settings, providers);
    if (target === null) throw S.chooseProvider;
    set({ running: true });
    try {
      return await api.findClipsWithAi(projectDir, target, focusArg(focus));
    } finally {
      set({ running: false });
    }
  },
}));
