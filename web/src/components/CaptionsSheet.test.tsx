import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { useAppStore } from "../stores/appStore";
import type { CaptionStyle } from "../types";
import { CaptionsSheet } from "./CaptionsSheet";

const fake = vi.hoisted(() => ({
  dialogs: [] as unknown[],
  dialogAnswer: null as string | null | Promise<never>,
  added: [] as string[],
  removed: [] as string[],
  addFails: null as string | null,
}));

vi.mock("../shell", async (original) => {
  const real = await original<typeof import("../shell")>();
  return {
    ...real,
    shellApi: {
      ...real.shellApi,
      openFile: async (filter: unknown) => {
        fake.dialogs.push(filter);
        return fake.dialogAnswer;
      },
    },
  };
});

const initial = useAppStore.getState();

const style = (id: string, name: string, extra: Partial<CaptionStyle> = {}): CaptionStyle => ({
  id,
  name,
  font: "Arial",
  size: 0.052,
  bold: true,
  uppercase: true,
  color: "#FFFFFF",
  highlight: "#FFE14D",
  outline_color: "#000000",
  outline: 0.004,
  shadow: 0.0015,
  boxed: false,
  box_color: "#000000",
  position: "bottom",
  margin: 0.22,
  pop: 112,
  ...extra,
});

const STYLES = [
  style("bold-pop", "Bold Pop"),
  style("clean", "Clean", { uppercase: false, pop: 100 }),
  style("subtitle", "Classic Subtitle", { uppercase: false, highlight: null }),
];
const hostile = { family: 'Evil"; color: red', path: "/d/fonts/evil.ttf" };
const inter = { family: "Inter", path: "/d/fonts/Inter.ttf" };

beforeEach(() => {
  useAppStore.setState(initial, true);
  fake.dialogs = [];
  fake.dialogAnswer = null;
  fake.added = [];
  fake.removed = [];
  fake.addFails = null;
  useAppStore.setState({
    styles: STYLES,
    fonts: [inter, hostile],
    captionsOpen: true,
    env: { ffmpeg: "/usr/bin/ffmpeg", encoders: ["x264"], captions_supported: true, error: null },
    addFont: async (path: string) => {
      if (fake.addFails) throw fake.addFails;
      fake.added.push(path);
    },
    removeFont: async (f) => {
      fake.removed.push(f.path);
      throw "not a Kettlebrim font";
    },
  });
  render(
    <LazyMotion features={domAnimation} strict>
      <CaptionsSheet />
    </LazyMotion>,
  );
});
afterEach(() => cleanup());

const sheet = () => screen.getByRole("dialog", { name: "Captions" });

const tiles = () => within(screen.getByRole("radiogroup", { name: "Caption style" })).getAllByRole("radio");
const chosen = () => tiles().map((t) => t.getAttribute("aria-checked") === "true");
const stops = () => tiles().map((t) => t.tabIndex === 0);

test("the styles in their order, then None, as one radio group; choosing sets the style; Done closes", async () => {
  // Each tile is named by the name it shows (the sample text is not part of it).
  const names = ["Bold Pop", "Clean", "Classic Subtitle", "None"];
  expect(names.map((name) => within(sheet()).getByRole("radio", { name }))).toEqual(tiles());
  expect(chosen()).toEqual([true, false, false, false]);
  expect(tiles()[3].textContent).toBe("No captionsNone");
  fireEvent.click(tiles()[3]);
  expect(useAppStore.getState().styleId).toBeNull();
  fireEvent.click(tiles()[1]);
  expect(useAppStore.getState().styleId).toBe("clean");
  fireEvent.click(screen.getByRole("button", { name: "Done" }));
  expect(useAppStore.getState().captionsOpen).toBe(false);
});

describe("the style grid's keys: one Tab stop, the arrows choose", () => {
  test.each<[string, string | null, string, string | null]>([
    ["the first style", "bold-pop", "ArrowRight", "clean"],
    ["the last style", "subtitle", "ArrowDown", null],
    ["None", null, "ArrowRight", "bold-pop"],
    ["the first style", "bold-pop", "ArrowLeft", null],
  ])("from %s (%j), %s chooses %j and takes the focus and the Tab stop", (_name, from, key, to) => {
    act(() => useAppStore.setState({ styleId: from }));
    const ids = [...STYLES.map((st) => st.id), null];
    const at = ids.indexOf(from);
    expect(stops()).toEqual(ids.map((_, i) => i === at));
    tiles()[at].focus();
    fireEvent.keyDown(tiles()[at], { key });
    expect(useAppStore.getState().styleId).toBe(to);
    const want = ids.map((id) => id === to);
    expect([chosen(), stops()]).toEqual([want, want]);
    expect(document.activeElement).toBe(tiles()[ids.indexOf(to)]);
  });

  test("a style no longer listed leaves the first tile the Tab stop; other keys choose nothing", () => {
    act(() => useAppStore.setState({ styleId: "gone" }));
    expect([chosen(), stops()]).toEqual([
      [false, false, false, false],
      [true, false, false, false],
    ]);
    for (const key of ["Tab", "Enter", "a"]) fireEvent.keyDown(tiles()[0], { key });
    expect(useAppStore.getState().styleId).toBe("gone");
  });
});

test.each([
  [true, false],
  [false, true],
])("captions supported %j: the libass note shown %j", (supported, shown) => {
  act(() => useAppStore.setState({ env: { ffmpeg: null, encoders: [], captions_supported: supported, error: null } }));
  expect(!!screen.queryByText("Captions need an FFmpeg build with libass. Clips export without them.")).toBe(shown);
});

test("the previews: upper case as is, otherwise capitalised; the second word in the highlight, popped only above 100", () => {
  const preview = (name: string) => screen.getByRole("radio", { name }).querySelector(".style-preview")!;
  const words = (name: string) => [...preview(name).querySelectorAll("span > span")] as HTMLElement[];
  expect(preview("Bold Pop").textContent).toBe("THIS CHANGED EVERYTHING");
  expect(preview("Clean").textContent).toBe("This Changed Everything");
  expect([words("Bold Pop")[1].style.color, words("Bold Pop")[1].style.fontSize]).toEqual(["#FFE14D", "112%"]);
  expect([words("Clean")[1].style.color, words("Clean")[1].style.fontSize]).toEqual(["#FFE14D", ""]);
  expect(words("Classic Subtitle").map((w) => w.getAttribute("style"))).toEqual([null, null, null]);
  expect((preview("Bold Pop") as HTMLElement).style.height).toBe("150px");
});

test("the previews draw the chosen user font and keep the margin at 0.14 or less", () => {
  act(() => useAppStore.setState({ font: "Inter" }));
  const block = screen.getByRole("radio", { name: "Bold Pop" }).querySelector(".style-preview > div") as HTMLElement;
  expect(block.style.fontFamily).toMatch(/^"?Inter"?, Arial, sans-serif$/);
  // 0.14 × 1920 = 268.8 → 269 output pixels at 232.5 / 1920
  expect(parseFloat(block.style.bottom)).toBeCloseTo(32.57421875, 5);
});

test("font chips: Style default, then each family drawn in itself as one CSS string; choosing sets the font", () => {
  const chips = [...sheet().querySelectorAll(".chip")] as HTMLElement[];
  expect(chips.map((c) => c.textContent)).toEqual(["Style default", "Inter", 'Evil"; color: red', "+ Add font…"]);
  expect(chips[0].getAttribute("aria-pressed")).toBe("true");
  expect(chips[2].style.color).toBe("");
  expect(chips[2].style.fontFamily).toBe('"Evil\\"; color: red", sans-serif');
  fireEvent.click(chips[1]);
  expect(useAppStore.getState().font).toBe("Inter");
  expect(chips[1].getAttribute("aria-pressed")).toBe("true");
  fireEvent.click(chips[0]);
  expect(useAppStore.getState().font).toBeNull();
});

test("a remove control per font; a failure is a toast", async () => {
  const remove = screen.getByRole("button", { name: "Remove Inter" });
  expect(remove.getAttribute("title")).toBe("Remove font");
  fireEvent.click(remove);
  await vi.waitFor(() => expect(useAppStore.getState().toast).toBe("not a Kettlebrim font"));
  expect(fake.removed).toEqual(["/d/fonts/Inter.ttf"]);
});

test("Add font asks the dialog for one font file and adds the chosen path; nothing chosen adds nothing; failures toast", async () => {
  const add = screen.getByRole("button", { name: "+ Add font…" });
  fireEvent.click(add);
  await vi.waitFor(() => expect(fake.dialogs).toHaveLength(1));
  expect(fake.dialogs[0]).toEqual({ name: "Font", extensions: ["ttf", "otf", "TTF", "OTF"] });
  expect(fake.added).toEqual([]);

  fake.dialogAnswer = "/home/u/Inter.ttf";
  fireEvent.click(add);
  await vi.waitFor(() => expect(fake.added).toEqual(["/home/u/Inter.ttf"]));

  fake.addFails = "That font file is too large.";
  fireEvent.click(add);
  await vi.waitFor(() => expect(useAppStore.getState().toast).toBe("That font file is too large."));
});

test("the note under the chips", () => {
  expect(
    screen.getByText(
      "Add any .ttf or .otf file. It's copied into Kettlebrim and used for the preview and every export.",
    ),
  ).toBeTruthy();
});
