// Outside text (titles, reasons, font names, errors) reaches the page only as React text.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";

const root = join(__dirname);
const FORBIDDEN = [
  /dangerouslySetInnerHTML/,
  /\binnerHTML\b/,
  /\bouterHTML\b/,
  /\beval\(/,
  /\bnew Function\b/,
  /insertAdjacentHTML/,
];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
  });
}

test("no module writes markup or runs text as code", () => {
  const files = sources(root);
  expect(files.length).toBeGreaterThan(10);
  const hits = files.flatMap((f) =>
    readFileSync(f, "utf8")
      .split("\n")
      .flatMap((line, i) => (FORBIDDEN.some((re) => re.test(line)) ? [`${f}:${i + 1}: ${line.trim()}`] : [])),
  );
  expect(hits).toEqual([]);
});

// Screens and components change a store through its actions; only tests seed state directly.
test("no module sets a store's state from outside its actions", () => {
  const hits = sources(root).flatMap((f) =>
    readFileSync(f, "utf8")
      .split("\n")
      .flatMap((line, i) => (/\.setState\(/.test(line) ? [`${f}:${i + 1}: ${line.trim()}`] : [])),
  );
  expect(hits).toEqual([]);
});
