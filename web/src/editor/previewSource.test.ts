import { expect, test, vi } from "vitest";
import { previewSource, videoUrl, type SourceState } from "./previewSource";

vi.mock("../shell", () => ({ mediaSrc: (path: string) => `http://127.0.0.1:9/token${path}`, sendEarly: () => {} }));

interface Ask {
  proxy: boolean;
  resolve(answer: string): void;
  reject(text: string): void;
}

function setUp() {
  const asked: Ask[] = [];
  const states: SourceState[] = [];
  const source = previewSource(
    (proxy) => new Promise((resolve, reject) => asked.push({ proxy, resolve, reject })),
    (s) => states.push(s),
  );
  return { asked, states, source, last: () => states.at(-1) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

test("addresses play as they are; paths through the media server", () => {
  expect(videoUrl("https://cdn.example/v.mp4")).toBe("https://cdn.example/v.mp4");
  expect(videoUrl("http://127.0.0.1:8/v.mp4")).toBe("http://127.0.0.1:8/v.mp4");
  expect(videoUrl("/home/u/v.mp4")).toBe("http://127.0.0.1:9/token/home/u/v.mp4");
  expect(videoUrl("httpfile.mp4")).toBe("http://127.0.0.1:9/tokenhttpfile.mp4");
});

test("an undecodable source asks for the proxy once, and a proxy that fails too ends it", async () => {
  const { asked, source, last } = setUp();
  source.open();
  asked[0].resolve("/v/talk.mkv");
  await flush();
  expect(last()).toEqual({ url: "http://127.0.0.1:9/token/v/talk.mkv", preparing: false, error: null });
  // Aborted or network errors are not the codec's fault.
  source.mediaError(1);
  source.mediaError(2);
  expect(asked).toHaveLength(1);
  source.mediaError(4);
  expect(last()?.preparing).toBe(true);
  source.mediaError(3);
  source.mediaError(4);
  expect(asked.map((a) => a.proxy)).toEqual([false, true]);
  asked[1].resolve("/d/projects/p/preview.mp4");
  await flush();
  expect(last()).toEqual({ url: "http://127.0.0.1:9/token/d/projects/p/preview.mp4", preparing: false, error: null });
  // A late event of the replaced source does not count against the proxy.
  source.mediaError(4, "http://127.0.0.1:9/token/v/talk.mkv");
  expect(last()?.error).toBeNull();
  source.mediaError(4, "http://127.0.0.1:9/token/d/projects/p/preview.mp4");
  source.mediaError(3);
  expect(asked).toHaveLength(2);
  expect(last()?.error).toBe("This video can't be previewed.");
});

test("failures show their text and the proxy is not asked again", async () => {
  const { asked, source, last } = setUp();
  source.open();
  asked[0].resolve("/v/talk.mkv");
  await flush();
  source.mediaError(4);
  asked[1].reject("couldn't prepare a preview: ffmpeg failed (exit code 1): bad");
  await flush();
  expect(last()).toMatchObject({
    preparing: false,
    error: "couldn't prepare a preview: ffmpeg failed (exit code 1): bad",
  });
  source.mediaError(4);
  expect(asked).toHaveLength(2);
  expect(last()?.error).toBe("couldn't prepare a preview: ffmpeg failed (exit code 1): bad");

  const missing = setUp();
  missing.source.open();
  missing.asked[0].reject("The source video is missing. Was it moved or deleted?");
  await flush();
  expect(missing.last()).toEqual({
    url: null,
    preparing: false,
    error: "The source video is missing. Was it moved or deleted?",
  });
});

test("answers after closing change nothing", async () => {
  const { asked, states, source } = setUp();
  source.open();
  source.dispose();
  asked[0].resolve("/v/talk.mp4");
  await flush();
  expect(states).toEqual([]);
});
