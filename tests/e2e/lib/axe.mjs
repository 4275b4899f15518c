// The accessibility check a flow runs on each screen and sheet it shows: axe-core in the
// running page, failing on any "serious" or "critical" violation.
import assert from "node:assert/strict";
import AxeBuilder from "@axe-core/webdriverio";
import { appearance } from "./harness.mjs";
import { settled } from "./screens.mjs";

// Rules left out, each for a reason that holds for every screen. (None today.)
const DISABLED = [];

// Checks what the window shows now; `where` names it in the failure. The legacy mode runs in
// the one window: the default opens a second one on a data: address, which this shell refuses.
export async function checkAccessibility(browser, where) {
  // A fading screen or sheet reads as low contrast: check what stands still.
  await settled(browser);
  // The appearance asked for is the one the page shows, or the check would pass on the wrong one.
  const dark = await browser.execute(() => matchMedia("(prefers-color-scheme: dark)").matches);
  assert.equal(dark ? "dark" : "light", appearance(), `the appearance of ${where}`);
  const builder = new AxeBuilder({ client: browser }).setLegacyMode(true);
  if (DISABLED.length > 0) builder.disableRules(DISABLED);
  const { violations } = await builder.analyze();
  const bad = violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(bad, [], `accessibility of ${where} (${appearance()} appearance)`);
}
