import { create } from "zustand";
import { api } from "../api";

export interface AiSettings {
  provider: string | null;
  models: Record<string, string>;
  base_urls: Record<string, string>;
  custom_prompt: string;
}

export const defaultAiSettings = (): AiSettings => ({ provider: null, models: {}, base_urls: {}, custom_prompt: "" });

interface AiStore {
  providers: unknown[];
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
    set({ providers, settings: { ...defaultAiSettings(), ...(settings as Partial<AiSettings>) } });
  },
  setSettingsOpen(open) {
    set({ settingsOpen: open });
  },
}));
