import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { planRequests } from "./planRequests";

// A request the test answers by hand.
interface Deferred {
  params: number;
  resolve(answer: string): void;
  reject(text: string): void;
}

let sent: Deferred[];
let shown: string[];
let scheduler: ReturnType<typeof planRequests<number, string>>;

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  shown = [];
  scheduler = planRequests<number, string>(
    (params) =>
      new Promise((resolve, reject) => {
        sent.push({ params, resolve, reject });
      }),
    (answer) => shown.push(answer),
    (text) => shown.push(`failed: ${text}`),
  );
});

afterEach(() => {
  scheduler.dispose();
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

test("a burst of changes sends one request, 450 ms after the last", async () => {
  for (const p of [1, 2, 3]) {
    scheduler.change(p);
    await vi.advanceTimersByTimeAsync(200);
  }
  expect(sent).toHaveLength(0);
  await vi.advanceTimersByTimeAsync(249);
  expect(sent).toHaveLength(0);
  await vi.advanceTimersByTimeAsync(1);
  expect(sent.map((d) => d.params)).toEqual([3]);
  sent[0].resolve("plan 3");
  await settle();
  expect(shown).toEqual(["plan 3"]);
});

test("nothing is sent while a request is out; its answer is dropped and the latest goes next", async () => {
  scheduler.change(1);
  await vi.advanceTimersByTimeAsync(450);
  expect(sent).toHaveLength(1);
  scheduler.change(2);
  await vi.advanceTimersByTimeAsync(1000);
  scheduler.change(3);
  await vi.advanceTimersByTimeAsync(1000);
  expect(sent).toHaveLength(1);
  sent[0].resolve("plan 1");
  await settle();
  // Replaced by later changes: not shown; the latest parameters go at once.
  expect(shown).toEqual([]);
  expect(sent.map((d) => d.params)).toEqual([1, 3]);
  sent[1].resolve("plan 3");
  await settle();
  expect(shown).toEqual(["plan 3"]);
  await vi.advanceTimersByTimeAsync(5000);
  expect(sent).toHaveLength(2);
});

test("a change whose wait has not run out when the request answers waits its 450 ms", async () => {
  scheduler.change(1);
  await vi.advanceTimersByTimeAsync(450);
  scheduler.change(2);
  await vi.advanceTimersByTimeAsync(100);
  sent[0].resolve("plan 1");
  await settle();
  expect([shown, sent.length]).toEqual([[], 1]);
  await vi.advanceTimersByTimeAsync(350);
  expect(sent.map((d) => d.params)).toEqual([1, 2]);
});

test("a failure is shown unless replaced; a replaced one is dropped", async () => {
  scheduler.change(1);
  await vi.advanceTimersByTimeAsync(450);
  sent[0].reject("clip clip-01 is too short");
  await settle();
  expect(shown).toEqual(["failed: clip clip-01 is too short"]);
  scheduler.change(2);
  await vi.advanceTimersByTimeAsync(450);
  scheduler.change(3);
  sent[1].reject("late");
  await settle();
  expect(shown).toEqual(["failed: clip clip-01 is too short"]);
});

test("after closing, no request is sent and no answer shown", async () => {
  scheduler.change(1);
  await vi.advanceTimersByTimeAsync(450);
  scheduler.change(2);
  scheduler.dispose();
  sent[0].resolve("plan 1");
  await vi.advanceTimersByTimeAsync(1000);
  expect([shown, sent.length]).toEqual([[], 1]);
});
