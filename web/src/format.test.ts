import { expect, test } from "vitest";
import { countOf } from "./format";
import { S } from "./strings";

test.each([
  [0, S.clip, "0 clips"],
  [1, S.clip, "1 clip"],
  [2, S.clip, "2 clips"],
  [1, S.word, "1 word"],
  [12345, S.word, `${(12345).toLocaleString()} words`],
])("%j with %j reads %j", (n, noun, text) => expect(countOf(n, noun)).toBe(text));
