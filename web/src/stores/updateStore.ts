import { create } from "zustand";
import { announce } from "../announce";
import { errorText } from "../api";
import { shellApi, type UpdateEvent } from "../shell";
import type { UpdateOffer } from "../types";

const FIRST_CHECK_MS = 15_000;
const CHECK_EVERY_MS = 21_600_000;

interface UpdateStore {
  update: UpdateOffer | null;
  open: boolean;
  progress: number | null;
  // True from the start of an install until it fails: an install whose size the updater does
  // not know has no progress to show, yet it still runs.
  installing: boolean;
  error: string | null;
  init(): void;
  check(): Promise<void>;
  setOpen(open: boolean): void;
  install(): Promise<void>;
}

let started = false;

export const useUpdateStore = create<UpdateStore>()((set, get) => ({
  update: null,
  open: false,
  progress: null,
  installing: false,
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
      const found = await shellApi.checkUpdate();
      if (found) set({ update: found });
    } catch {
      // a failed check is ignored
    }
  },
  async install() {
    if (get().installing) return;
    set({ installing: true, progress: 0, error: null });
    let length = 0;
    let received = 0;
    const onEvent = (e: UpdateEvent) => {
      if (e.event === "Started") {
        length = Number(e.data?.content_length) || 0;
        received = 0;
        set({ progress: length > 0 ? 0 : null });
      } else if (e.event === "Progress") {
        received += Number(e.data?.chunk_length) || 0;
        set({ progress: length > 0 ? Math.min(1, received / length) : null });
      } else if (e.event === "Finished") {
        set({ progress: 1 });
      }
    };
    try {
      await shellApi.downloadAndInstall(onEvent);
      // Events and the answer travel separately: an answered install is finished either way.
      set({ progress: 1 });
      await shellApi.restart();
    } catch (e) {
      const error = errorText(e);
      set({ installing: false, progress: null, error });
      // The sheet's red line is no live region.
      announce(error, "assertive");
    }
  },
}));
