// The page's side of the shell: commands and plug-in calls over the "ipc" message handler,
// events delivered by the shell, and URLs for local files and media.
import type { UpdateOffer } from "./types";

type Handler = { postMessage(message: string): Promise<unknown> };

interface ShellInfo {
  mediaBase?: string;
  fileScheme?: string;
  automation?: boolean;
  systemTitleBar?: boolean;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: Handler } };
    __KB_SHELL__?: ShellInfo;
    __kbEvent?: (event: string, payload: unknown) => void;
  }
}

export function inShell(): boolean {
  return typeof window !== "undefined" && !!window.webkit?.messageHandlers?.ipc;
}

// Calls sent before anyone asked, by their message text: the first `invoke` with the same
// text takes the answer already on its way.
interface EarlyCall {
  started: number;
  answer: Promise<unknown>;
  ended?: number;
}
const early = new Map<string, EarlyCall>();

// Sends these calls now, while the rest of the interface is still being evaluated. A failure
// drops every answer not yet taken, so a retry asks afresh.
export function sendEarly(calls: [cmd: string, args: Record<string, unknown>][]): void {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) return;
  for (const [cmd, args] of calls) {
    const message = JSON.stringify({ cmd, args });
    const entry: EarlyCall = { started: performance.now(), answer: handler.postMessage(message) };
    entry.answer.then(
      () => (entry.ended = performance.now()),
      () => {
        entry.ended = performance.now();
        early.clear();
      },
    );
    early.set(message, entry);
  }
}

// Sends one call and resolves with the parsed answer. A failure rejects with the command's
// own text as a plain string, so callers can compare it ("render cancelled").
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) throw "the shell is not available";
  const message = JSON.stringify({ cmd, args });
  const sent = early.get(message);
  early.delete(message);
  const started = sent ? sent.started : callObserver ? performance.now() : 0;
  let answer: unknown;
  try {
    answer = await (sent ? sent.answer : handler.postMessage(message));
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  } finally {
    callObserver?.(cmd, started, sent?.ended ?? performance.now());
  }
  return (typeof answer === "string" ? JSON.parse(answer) : answer) as T;
}

// Set by the test hooks only: sees every call's start and end (page milliseconds).
let callObserver: ((cmd: string, started: number, ended: number) => void) | null = null;
export function observeCalls(observer: (cmd: string, started: number, ended: number) => void): void {
  callObserver = observer;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

// The shell calls this with each event, in emission order.
export function deliverEvent(event: string, payload: unknown): void {
  for (const cb of listeners.get(event) ?? []) {
    try {
      cb(payload);
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }
}

if (typeof window !== "undefined") window.__kbEvent = deliverEvent;

// Subscribes to an event; the returned function unsubscribes.
export function listen<T>(event: string, cb: (payload: T) => void): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const l = cb as Listener;
  set.add(l);
  return () => set!.delete(l);
}

function encodePath(path: string): string {
  return path
    .split("/")
    .map((part) => encodeURIComponent(part))
    .join("/");
}

// A URL the web view may load for a file inside the asset scope (images, fonts).
export function convertFileSrc(path: string): string {
  const scheme = window.__KB_SHELL__?.fileScheme ?? "kbfile";
  return `${scheme}://localhost${encodePath(path)}`;
}

// A URL the media player can read (previews, exported clips).
export function mediaSrc(path: string): string {
  const base = window.__KB_SHELL__?.mediaBase;
  return base ? `${base}${encodePath(path)}` : convertFileSrc(path);
}

// True when the window has a title bar of its own above the page (GTK's header bar), which
// moves and maximises the window: the page then draws no strips for that.
export function systemTitleBar(): boolean {
  return typeof window !== "undefined" && window.__KB_SHELL__?.systemTitleBar === true;
}

// True when the program was started for the end-to-end tests.
export function underAutomation(): boolean {
  return typeof window !== "undefined" && window.__KB_SHELL__?.automation === true;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

// Events the updater reports while it downloads and installs, each tagged with the channel
// the page gave the call.
export type UpdateEvent =
  | { event: "Started"; data: { content_length?: number | null } }
  | { event: "Progress"; data: { chunk_length: number } }
  | { event: "Finished"; data?: unknown };

interface UpdateProgress {
  channel: unknown;
  event: string;
  data?: unknown;
}

let channels = 0;

// Plug-in calls: each is checked by the shell against the window's capability. No other
// module names a plug-in operation.
export const shellApi = {
  openFile: (filter: FileFilter, title?: string) =>
    invoke<string | null>("dialog.open", {
      multiple: false,
      directory: false,
      title: title ?? null,
      filters: [filter],
    }),
  revealItem: (path: string) => invoke<null>("opener.reveal_item", { paths: [path] }),
  openUrl: (url: string) => invoke<null>("opener.open_url", { url }),
  isPermissionGranted: () => invoke<boolean>("notification.is_permission_granted"),
  requestPermission: () => invoke<string>("notification.request_permission"),
  showNotification: (title: string, body: string) => invoke<null>("notification.notify", { title, body }),
  // Said by the desktop's screen reader; assertive interrupts it, polite waits its turn.
  announce: (text: string, politeness: "polite" | "assertive") => invoke<null>("announcer.say", { text, politeness }),
  restart: () => invoke<null>("process.restart"),
  startDragging: () => invoke<null>("window.start_dragging"),
  toggleMaximize: () => invoke<null>("window.toggle_maximize"),
  checkUpdate: () => invoke<UpdateOffer | null>("updater.check"),
  downloadAndInstall: async (onEvent: (e: UpdateEvent) => void) => {
    const channel = ++channels;
    const off = listen<UpdateProgress>("shell://update-progress", (p) => {
      if (p.channel === channel) onEvent({ event: p.event, data: p.data } as UpdateEvent);
    });
    try {
      return await invoke<null>("updater.download_and_install", { channel });
    } finally {
      off();
    }
  },
};

// The window's focus as notifications see it; the test hooks can pretend it is elsewhere.
let pretendUnfocused = false;
export function setPretendUnfocused(value: boolean): void {
  pretendUnfocused = value;
}

function windowFocused(): boolean {
  return !pretendUnfocused && document.hasFocus();
}

// A desktop notification, only while the window is not in front. Never fails.
export async function notify(title: string, body: string): Promise<void> {
  try {
    if (windowFocused()) return;
    const pagePermission = typeof Notification === "undefined" ? "default" : Notification.permission;
    let granted = pagePermission === "default" ? await shellApi.isPermissionGranted() : pagePermission === "granted";
    if (!granted) {
      granted = (await shellApi.requestPermission()) === "granted";
    }
    if (granted) await shellApi.showNotification(title, body);
  } catch {
    // notifications are a courtesy
  }
}

// Files dragged onto the window: the shell takes them and reports enter (with paths), over,
// drop (with paths) and leave.
export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
  position: { x: number; y: number };
}

export function onDragDrop(cb: (e: DragDropEvent) => void): () => void {
  return listen<DragDropEvent>("shell://drag-drop", cb);
}
