// The page's side of the shell: commands and plug-in calls over the "ipc" message handler,
// events delivered by the shell, and URLs for local files and media.

type Handler = { postMessage(message: string): Promise<unknown> };

interface ShellInfo {
  mediaBase?: string;
  fileScheme?: string;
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

// Sends one call and resolves with the parsed answer. A failure rejects with the command's
// own text as a plain string, so callers can compare it ("render cancelled").
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) throw "the shell is not available";
  let answer: unknown;
  try {
    answer = await handler.postMessage(JSON.stringify({ cmd, args }));
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
  return (typeof answer === "string" ? JSON.parse(answer) : answer) as T;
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

// Plug-in calls: each is checked by the shell against the window's capability.
export const shellApi = {
  openFile: (filter: { name: string; extensions: string[] }, title?: string) =>
    invoke<string | null>("dialog.open", { multiple: false, directory: false, title: title ?? null, filters: [filter] }),
  revealItem: (path: string) => invoke<null>("opener.reveal_item", { paths: [path] }),
  openUrl: (url: string) => invoke<null>("opener.open_url", { url }),
  isPermissionGranted: () => invoke<boolean>("notification.is_permission_granted"),
  requestPermission: () => invoke<string>("notification.request_permission"),
  notify: (title: string, body: string) => invoke<null>("notification.notify", { title, body }),
  restart: () => invoke<null>("process.restart"),
  startDragging: () => invoke<null>("window.start_dragging"),
  toggleMaximize: () => invoke<null>("window.toggle_maximize"),
  checkUpdate: () => invoke<unknown>("updater.check"),
};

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
