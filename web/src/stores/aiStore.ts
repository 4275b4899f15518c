import { create } from "zustand";
import { api } from "../api";
import type { AiSettings, ProviderInfo } from "../types";

export const defaultAiSettings = (): AiSettings => ({ provider: null, models: {}, base_urls: {}, custom_prompt: "" });

interface AiStore {
  providers: ProviderInfo[];
  settings: AiSettings;
  settingsOpen: boolean;
  findOpen: boolean;
  running: boolean;
  load(): Promise<void>;
  setSettingsOpen(open: boolean): void;
}

export const useAiStore = create<AiStore>()((set) => ({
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
}));
