import { expect, test } from "vitest";
import { countOf, formatTenths } from "./format";
import { S } from "./strings";

test.each([
  [0, S.clip, "0 clips"],
  [1, S.clip, "1 clip"],
  [2, S.clip, "2 clips"],
  [1, S.word, "1 word"],
  [12345, S.word, `${(12345).toLocaleString()} words`],
])("%j with %j reads %j", (n, noun, text) => expect(countOf(n, noun)).toBe(text));

test.each([
  [0, "0:00.0"],
  [19.1, "0:19.1"],
  [64.69, "1:04.6"],
  [59.99, "0:59.9"],
  [3599.95, "59:59.9"],
  [3600.2, "1:00:00.2"],
  [-1, "0:00.0"],
])("formatTenths(%s) is %s: cut to the tenth, never rounded up into the next second", (t, text) => {
  expect(formatTenths(t)).toBe(text);
});

test("every tenth's step from a time on hundredths changes the tenths said", () => {
  for (let h = 0; h < 2000; h++) {
    const t = h / 100;
    const next = Math.round((t + 0.1) * 100) / 100;
    expect(formatTenths(next), `${t} → ${next}`).not.toBe(formatTenths(t));
  }
});
