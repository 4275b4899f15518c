// The interface's one persisted value. Storage errors never fail the interface.
const KEY = "captionFont";

export function loadCaptionFont(): string | null {
  try {
    const v = window.localStorage.getItem(KEY);
    return typeof v === "string" && v.length > 0 ? v : null;
  } catch {
    return null;
  }
}

export function saveCaptionFont(family: string | null): void {
  try {
    if (family) window.localStorage.setItem(KEY, family);
    else window.localStorage.removeItem(KEY);
  } catch {
    // ignored: the choice just isn't remembered
  }
}
