import { afterEach, describe, expect, test, vi } from "vitest";
import {
  convertFileSrc,
  deliverEvent,
  invoke,
  mediaSrc,
  notify,
  sendEarly,
  setPretendUnfocused,
  shellApi,
  type UpdateEvent,
} from "./shell";

afterEach(() => {
  delete window.__KB_SHELL__;
  delete window.webkit;
  setPretendUnfocused(false);
  vi.restoreAllMocks();
});

describe("local-file URLs", () => {
  test.each([
    ["/d/projects/p1/a #1 ?%.mp4", "/d/projects/p1/a%20%231%20%3F%25.mp4"],
    ["/d/fonts/Ünï.ttf", "/d/fonts/%C3%9Cn%C3%AF.ttf"],
  ])("%s", (path, encoded) => {
    window.__KB_SHELL__ = { fileScheme: "kbfile", mediaBase: "http://127.0.0.1:4242/abcd" };
    expect(convertFileSrc(path)).toBe(`kbfile://localhost${encoded}`);
    expect(mediaSrc(path)).toBe(`http://127.0.0.1:4242/abcd${encoded}`);
    const url = new URL(mediaSrc(path));
    expect(url.hash).toBe("");
    expect(url.search).toBe("");
    expect(decodeURIComponent(url.pathname)).toBe(`/abcd${path}`);
  });
});

describe("calls sent early", () => {
  // Each message posted, answered with its own text (or refused for "broken").
  const posted = () => {
    const messages: string[] = [];
    window.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: async (m: string) => {
            messages.push(m);
            if (JSON.parse(m).cmd === "broken") throw new Error("no such thing");
            return JSON.stringify(`answer ${messages.length}`);
          },
        },
      },
    };
    return messages;
  };

  test("the first call with the same message takes the early answer; later ones and other arguments ask anew", async () => {
    const messages = posted();
    sendEarly([
      ["app_state", {}],
      ["list_projects", { limit: 12 }],
    ]);
    expect(messages).toHaveLength(2);
    expect(await invoke("app_state")).toBe("answer 1");
    expect(await invoke("list_projects", { limit: 12 })).toBe("answer 2");
    expect(messages).toHaveLength(2);
    expect(await invoke("app_state")).toBe("answer 3");
    expect(await invoke("list_projects", { limit: null })).toBe("answer 4");
  });

  test("a failed early call rejects its own caller with the text and drops the answers not yet taken", async () => {
    const messages = posted();
    sendEarly([
      ["broken", {}],
      ["app_state", {}],
    ]);
    await expect(invoke("broken")).rejects.toBe("no such thing");
    expect(await invoke("app_state")).toBe("answer 3");
    expect(messages.map((m) => JSON.parse(m).cmd)).toEqual(["broken", "app_state", "app_state"]);
  });
});

describe("notify", () => {
  const shellCalls = (granted: boolean) => {
    const calls: string[] = [];
    window.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: async (m: string) => {
            const { cmd } = JSON.parse(m) as { cmd: string };
            calls.push(cmd);
            if (cmd === "notification.is_permission_granted") return JSON.stringify(granted);
            if (cmd === "notification.request_permission") return JSON.stringify(granted ? "granted" : "denied");
            return "null";
          },
        },
      },
    };
    return calls;
  };

  test("stays quiet while the window has focus", async () => {
    const calls = shellCalls(true);
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    await notify("Clips are ready", "3 clips found in Talk.");
    expect(calls).toEqual([]);
  });

  test("shows when unfocused, asking the shell about permission", async () => {
    const calls = shellCalls(true);
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    setPretendUnfocused(true);
    await notify("Clips are ready", "3 clips found in Talk.");
    expect(calls).toEqual(["notification.is_permission_granted", "notification.notify"]);
  });

  test("asks once when not granted, and shows nothing when refused", async () => {
    const calls = shellCalls(false);
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    await notify("t", "b");
    expect(calls).toEqual(["notification.is_permission_granted", "notification.request_permission"]);
  });
});

test("an install hears only its own channel, and stops listening once it settles", async () => {
  let answer: (v: string) => void = () => {};
  const sent: { cmd: string; args: { channel?: unknown } }[] = [];
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (m: string) => {
          sent.push(JSON.parse(m));
          return new Promise((ok) => (answer = ok));
        },
      },
    },
  };
  const heard: UpdateEvent[] = [];
  const done = shellApi.downloadAndInstall((e) => heard.push(e));
  expect(sent.map((s) => s.cmd)).toEqual(["updater.download_and_install"]);
  const channel = sent[0].args.channel;
  expect(channel).not.toBeUndefined();
  deliverEvent("shell://update-progress", { channel, event: "Started", data: { content_length: 10 } });
  deliverEvent("shell://update-progress", {
    channel: `${String(channel)}x`,
    event: "Progress",
    data: { chunk_length: 5 },
  });
  deliverEvent("shell://update-progress", { channel, event: "Progress", data: { chunk_length: 10 } });
  answer("null");
  await done;
  deliverEvent("shell://update-progress", { channel, event: "Finished", data: {} });
  expect(heard).toEqual([
    { event: "Started", data: { content_length: 10 } },
    { event: "Progress", data: { chunk_length: 10 } },
  ]);
});
