import { expect, test } from "vitest";
import { cssString } from "./css";

test.each([
  ["Inter", '"Inter"'],
  ['Evil", sans; } body {x:1', '"Evil\\", sans; } body {x:1"'],
  ["back\\slash", '"back\\\\slash"'],
  ["two\nlines\r\f", '"two\\a lines\\d \\c "'],
])("cssString(%j)", (text, quoted) => expect(cssString(text)).toBe(quoted));

// One CSS string token: no bare quote, backslash or line break inside.
const ONE_STRING = /^"(?:[^"\\\n\r\f]|\\[^\n\r\f])*"$/;

test("hostile families stay one string token", () => {
  for (const text of ['Evil", sans; } body {x:1', 'a\\"; x:1', "\\", "\n}\n", "\\\n"]) {
    expect(cssString(text)).toMatch(ONE_STRING);
  }
});
