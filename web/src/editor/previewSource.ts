// The video the preview plays: the source itself, or, when the player cannot decode it, the
// proxy, asked for once per editor opening. A proxy that fails to play too ends the asking.
import { errorText } from "../api";
import { mediaSrc } from "../shell";
import { S } from "../strings";

export interface SourceState {
  url: string | null;
  // The proxy is being made.
  preparing: boolean;
  error: string | null;
}

// The player's codes for a source it does not support and one it cannot decode.
export const MEDIA_ERR_DECODE = 3;
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

// An address is played as it is; a path through the media server (the player reads no
// local-file scheme).
export function videoUrl(answer: string): string {
  return /^https?:/.test(answer) ? answer : mediaSrc(answer);
}

export interface PreviewSource {
  open(): void;
  // The video element's error code, and the address it was playing when it has one: a late
  // event of the source the proxy replaced must not count against the proxy.
  mediaError(code: number, url?: string): void;
  dispose(): void;
}

export function previewSource(
  ask: (proxy: boolean) => Promise<string>,
  onState: (s: SourceState) => void,
): PreviewSource {
  let state: SourceState = { url: null, preparing: false, error: null };
  let proxyAsked = false;
  let playingProxy = false;
  let disposed = false;
  const update = (next: Partial<SourceState>) => {
    if (disposed) return;
    state = { ...state, ...next };
    onState(state);
  };
  const fetch = (proxy: boolean) =>
    ask(proxy).then(
      (answer) => {
        playingProxy = proxy;
        update({ url: videoUrl(answer), preparing: false, error: null });
      },
      (e) => update({ preparing: false, error: errorText(e) }),
    );

  return {
    open() {
      void fetch(false);
    },
    mediaError(code, url) {
      if (code !== MEDIA_ERR_DECODE && code !== MEDIA_ERR_SRC_NOT_SUPPORTED) return;
      if (url !== undefined && url !== state.url) return;
      if (state.preparing) return;
      if (proxyAsked) {
        if (playingProxy) update({ error: S.cantPreview });
        return;
      }
      proxyAsked = true;
      update({ preparing: true, error: null });
      void fetch(true);
    },
    dispose() {
      disposed = true;
    },
  };
}
