import { create } from "zustand";
import { shellApi } from "../shell";
import type { UpdateOffer } from "../types";

const FIRST_CHECK_MS = 15_000;
const CHECK_EVERY_MS = 21_600_000;

interface UpdateStore {
  update: UpdateOffer | null;
  open: boolean;
  progress: number | null;
  error: string | null;
  init(): void;
  check(): Promise<void>;
  setOpen(open: boolean): void;
}

let started = false;

export const useUpdateStore = create<UpdateStore>()((set, get) => ({
  update: null,
  open: false,
  progress: null,
  error: null,
  init() {
    if (started) return;
    started = true;
    setTimeout(() => {
      void get().check();
      setInterval(() => void get().check(), CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
  },
  setOpen(open) {
    set({ open });
  },
  async check() {
    try {
      const found = (await shellApi.checkUpdate()) as UpdateOffer | null;
      if (found) set({ update: found });
    } catch {
      // a failed check is ignored
    }
  },
}));
