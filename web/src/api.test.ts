import { describe, expect, test, vi } from "vitest";
import { api, errorText, newJobId } from "./api";
import { fileName, formatDuration, formatUsd, relativeTime } from "./format";
import { deliverEvent, invoke, listen } from "./shell";

describe("helpers", () => {
  test.each([
    [0, "$0"],
    [0.004, "under $0.01"],
    [0.01, "$0.01"],
    [1.005, "$1.00"],
    [12.5, "$12.50"],
  ])("formatUsd(%s) = %s", (v, text) => expect(formatUsd(v)).toBe(text));

  test.each([
    [65, "1:05"],
    [3599.6, "1:00:00"],
    [3725, "1:02:05"],
    [-4, "0:00"],
    [59.4, "0:59"],
  ])("formatDuration(%s) = %s", (v, text) => expect(formatDuration(v)).toBe(text));

  test("relativeTime", () => {
    const now = Date.UTC(2026, 5, 15, 12, 0, 0);
    const ago = (s: number) => relativeTime(now / 1000 - s, now);
    expect(ago(59)).toBe("Just now");
    expect(ago(60 * 7 + 30)).toBe("7 min ago");
    expect(ago(3600 * 5 + 100)).toBe("5 hr ago");
    expect(ago(100_000)).toBe("Yesterday");
    expect(ago(200_000)).toMatch(/^[A-Z][a-z]{2} \d{1,2}$/);
  });

  test("errorText, fileName, newJobId", () => {
    expect(errorText("render cancelled")).toBe("render cancelled");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText({ nope: 1 })).toBe("Something went wrong.");
    expect(fileName("/a/b/c.mp4")).toBe("c.mp4");
    expect(fileName("C:\\x\\y.mov")).toBe("y.mov");
    expect(newJobId()).toMatch(/^job-[0-9a-z]+-[0-9a-z]{5}$/);
  });

  test("newJobId pads a short random part to five characters", () => {
    vi.spyOn(Date, "now").mockReturnValue(36 ** 3);
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    try {
      expect(newJobId()).toBe("job-1000-i0000");
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe("the shell bridge", () => {
  const withHandler = (post: (m: string) => Promise<unknown>) => {
    const sent: unknown[] = [];
    window.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: (m: string) => {
            sent.push(JSON.parse(m));
            return post(m);
          },
        },
      },
    };
    return sent;
  };

  test("sends the command with camelCase argument keys and parses the answer", async () => {
    const sent = withHandler(async () => '{"a":1}');
    await expect(api.transcriptWords("/p", 1, 2)).resolves.toEqual({ a: 1 });
    await api.listProjects();
    expect(sent).toEqual([
      { cmd: "transcript_words", args: { projectDir: "/p", start: 1, end: 2 } },
      { cmd: "list_projects", args: { limit: null } },
    ]);
  });

  test("a failure rejects with the command's text as a plain string", async () => {
    withHandler(async () => {
      throw new Error("render cancelled");
    });
    await expect(invoke("render_clips")).rejects.toBe("render cancelled");
  });

  test("events reach their listeners in order until unsubscribed", () => {
    const seen: unknown[] = [];
    const off = listen("pipeline://progress", (p) => seen.push(p));
    const cb = vi.fn();
    listen("model://progress", cb);
    deliverEvent("pipeline://progress", 1);
    window.__kbEvent!("pipeline://progress", 2);
    off();
    deliverEvent("pipeline://progress", 3);
    expect(seen).toEqual([1, 2]);
    expect(cb).not.toHaveBeenCalled();
  });
});
