import { beforeEach, expect, test, vi } from "vitest";
import type { Clip, OpenedProject } from "../types";

// The export, the output settings and the fonts, with the command wrapper, the font loader
// and the notifications faked; the store is real.
const fake = vi.hoisted(() => ({
  calls: [] as unknown[][],
  answers: {} as Record<string, (...args: unknown[]) => Promise<unknown>>,
  notes: [] as [string, string][],
  faces: [] as string[],
}));

vi.mock("../api", async (original) => {
  const real = await original<typeof import("../api")>();
  const api = new Proxy(
    {},
    {
      get:
        (_t, name: string) =>
        (...args: unknown[]) => {
          fake.calls.push([name, ...args]);
          const answer = fake.answers[name];
          return answer ? answer(...args) : Promise.reject(`unexpected command ${name}`);
        },
    },
  );
  return { ...real, api };
});

vi.mock("../shell", async (original) => ({
  ...(await original<typeof import("../shell")>()),
  notify: async (title: string, body: string) => void fake.notes.push([title, body]),
}));

vi.mock("../fonts", async (original) => ({
  ...(await original<typeof import("../fonts")>()),
  loadFontFace: async (f: { family: string }) => void fake.faces.push(f.family),
}));

const { useAppStore } = await import("./appStore");
const initial = useAppStore.getState();

const clip = (n: number): Clip => ({
  id: `clip-${String(n).padStart(2, "0")}`,
  start: n * 10,
  end: n * 10 + 3,
  title: `Clip ${n}`,
  hook: "h",
  score: 70,
  reason: "",
});

const project = (n: number): OpenedProject => ({
  project_id: "0123456789abcdef",
  title: "Talk",
  project_dir: "/d/projects/0123456789abcdef",
  input: "/v/talk.mp4",
  media: { duration: 150, width: 320, height: 240, fps: 30, video_codec: "h264", has_audio: true },
  language: "en",
  word_count: 100,
  clips: Array.from({ length: n }, (_, i) => clip(i + 1)),
});

const exported = (id: string) => ({
  clip_id: id,
  output: `/d/projects/0123456789abcdef/exports/${id}.mp4`,
  encoder: "x264",
});
const names = () => fake.calls.map((c) => c[0]);
const state = () => useAppStore.getState();

// A command whose answer the test gives when it likes.
function pending(name: string) {
  let settle!: { ok(v: unknown): void; fail(e: unknown): void };
  fake.answers[name] = () => new Promise((ok, fail) => (settle = { ok, fail }));
  return () => settle;
}

beforeEach(() => {
  useAppStore.setState(initial, true);
  useAppStore.setState({
    analysis: project(3),
    view: "results",
    job: "job-analysis",
    selected: new Set(["clip-03", "clip-01"]),
  });
  localStorage.clear();
  fake.calls = [];
  fake.notes = [];
  fake.faces = [];
  fake.answers = { cancelJob: async () => null };
});

test("an export sends the selected clips in the analysis's order under snake_case keys; the answer shows the files and notifies", async () => {
  useAppStore.setState({
    aspect: "square",
    styleId: "boxed",
    font: "Inter",
    renders: { "clip-02": { progress: 1, output: "/old.mp4" } },
  });
  const answer = pending("renderClips");
  const run = state().exportSelected();
  const job = state().job!;
  expect(job).toMatch(/^job-[0-9a-z]+-[0-9a-z]{5}$/);
  expect(job).not.toBe("job-analysis");
  expect([state().exporting, state().renders]).toEqual([
    true,
    { "clip-01": { progress: 0 }, "clip-03": { progress: 0 } },
  ]);
  expect(fake.calls[0]).toEqual([
    "renderClips",
    {
      job,
      project_dir: "/d/projects/0123456789abcdef",
      input: "/v/talk.mp4",
      clips: [clip(1), clip(3)],
      aspect: "square",
      style_id: "boxed",
      font: "Inter",
    },
  ]);
  state().pipelineProgress({ job, stage: "render", progress: 0.5, clip_id: "clip-01" });
  expect(state().renders["clip-01"]).toEqual({ progress: 0.5 });
  answer().ok([exported("clip-01"), exported("clip-03")]);
  await run;
  expect(state().renders).toEqual({
    "clip-01": { progress: 1, output: exported("clip-01").output },
    "clip-03": { progress: 1, output: exported("clip-03").output },
  });
  expect(state().exporting).toBe(false);
  expect(fake.notes).toEqual([["Export finished", "2 clips are ready to post."]]);
});

test("one exported clip is announced in the singular", async () => {
  useAppStore.setState({ selected: new Set(["clip-02"]) });
  fake.answers.renderClips = async () => [exported("clip-02")];
  await state().exportSelected();
  expect(fake.notes).toEqual([["Export finished", "1 clip is ready to post."]]);
});

test("nothing selected or no analysis: no export", async () => {
  useAppStore.setState({ selected: new Set() });
  await state().exportSelected();
  useAppStore.setState({ analysis: null, selected: new Set(["clip-01"]) });
  await state().exportSelected();
  expect([names(), state().exporting]).toEqual([[], false]);
});

test.each([
  ["cancelled", null],
  ["render cancelled", null],
  ["unknown caption style nope", "unknown caption style nope"],
])("an export failing with %j toasts %j and leaves no progress bars", async (text, toast) => {
  const answer = pending("renderClips");
  const run = state().exportSelected();
  state().pipelineProgress({ job: state().job!, stage: "render", progress: 0.4, clip_id: "clip-01" });
  answer().fail(text);
  await run;
  expect([state().toast, state().renders, state().exporting]).toEqual([toast, {}, false]);
  expect(fake.notes).toEqual([]);
});

test("Stop cancels the running export, even after another project has opened", async () => {
  const answer = pending("renderClips");
  const run = state().exportSelected();
  const job = state().job!;
  state().cancelExport();
  fake.answers.openProject = async () => ({ ...project(2), title: "Other" });
  await state().openProject("fedcba9876543210");
  state().cancelExport();
  expect(fake.calls.filter((c) => c[0] === "cancelJob")).toEqual([
    ["cancelJob", job],
    ["cancelJob", job],
  ]);
  answer().fail("render cancelled");
  await run;
});

test("an export answer arriving after another project opened writes nothing and only ends the export", async () => {
  const answer = pending("renderClips");
  const run = state().exportSelected();
  fake.answers.openProject = async () => ({ ...project(2), title: "Other" });
  await state().openProject("fedcba9876543210");
  expect(state().exporting).toBe(true);
  // The other project's clips have the same ids: its cards must not show these files.
  answer().ok([exported("clip-01"), exported("clip-03")]);
  await run;
  expect([state().analysis?.title, state().renders, state().exporting, fake.notes]).toEqual(["Other", {}, false, []]);
});

test("a late export failure after another project opened shows nothing", async () => {
  const answer = pending("renderClips");
  const run = state().exportSelected();
  fake.answers.openProject = async () => project(2);
  await state().openProject("fedcba9876543210");
  answer().fail("disk full");
  await run;
  expect([state().toast, state().exporting]).toEqual([null, false]);
});

test.each([
  ["setAspect", (s: ReturnType<typeof state>) => s.setAspect("landscape"), { aspect: "landscape" }],
  ["setStyle", (s: ReturnType<typeof state>) => s.setStyle(null), { styleId: null }],
  ["setFont", (s: ReturnType<typeof state>) => s.setFont("Inter"), { font: "Inter" }],
])("%s changes the output and clears every render entry", (_name, act, want) => {
  useAppStore.setState({ renders: { "clip-01": { progress: 1, output: "/x.mp4" } } });
  act(state());
  expect(state()).toMatchObject({ ...want, renders: {} });
});

test("selection: toggle adds and removes, selectAll takes every clip or none", () => {
  const s = state();
  s.toggle("clip-02");
  expect([...state().selected].sort()).toEqual(["clip-01", "clip-02", "clip-03"]);
  s.toggle("clip-01");
  expect([...state().selected].sort()).toEqual(["clip-02", "clip-03"]);
  s.selectAll(false);
  expect(state().selected.size).toBe(0);
  s.selectAll(true);
  expect([...state().selected]).toEqual(["clip-01", "clip-02", "clip-03"]);
});

test("applyClips replaces the list, selects its first five and clears the renders", () => {
  useAppStore.setState({ renders: { "clip-01": { progress: 1, output: "/x.mp4" } } });
  const clips = Array.from({ length: 7 }, (_, i) => clip(i + 11));
  state().applyClips(clips);
  expect([state().analysis?.clips, [...state().selected], state().renders]).toEqual([
    clips,
    ["clip-11", "clip-12", "clip-13", "clip-14", "clip-15"],
    {},
  ]);
  expect(state().analysis?.title).toBe("Talk");
});

test("the editor opens and closes on the results", () => {
  state().openEditor("clip-02");
  expect([state().view, state().editing]).toEqual(["editor", "clip-02"]);
  state().closeEditor();
  expect([state().view, state().editing]).toEqual(["results", null]);
});

test("New returns Home with nothing kept and reloads the recent projects", async () => {
  fake.answers.listProjects = async () => [];
  useAppStore.setState({
    input: "/v/talk.mp4",
    inputTitle: "Talk",
    sourceUrl: "https://x",
    renders: { a: { progress: 1 } },
  });
  state().reset();
  expect(state()).toMatchObject({
    view: "import",
    input: null,
    inputTitle: null,
    sourceUrl: null,
    analysis: null,
    job: null,
    renders: {},
  });
  expect(state().selected.size).toBe(0);
  await vi.waitFor(() => expect(names()).toEqual(["listProjects"]));
});

const inter = { family: "Inter", path: "/d/fonts/Inter.ttf" };
const dejavu = { family: "DejaVu Sans", path: "/d/fonts/DejaVuSansCondensed-Oblique.ttf" };

test("adding a font registers it, reloads the list and chooses it", async () => {
  useAppStore.setState({ renders: { "clip-01": { progress: 1, output: "/x.mp4" } } });
  fake.answers.addCaptionFont = async () => dejavu;
  fake.answers.captionFonts = async () => [dejavu, inter];
  await state().addFont("/home/u/DejaVuSansCondensed-Oblique.ttf");
  expect(fake.calls.slice(0, 2)).toEqual([
    ["addCaptionFont", "/home/u/DejaVuSansCondensed-Oblique.ttf"],
    ["captionFonts"],
  ]);
  expect(fake.faces[0]).toBe("DejaVu Sans");
  expect([state().fonts, state().font, state().renders, localStorage.getItem("captionFont")]).toEqual([
    [dejavu, inter],
    "DejaVu Sans",
    {},
    "DejaVu Sans",
  ]);
});

test("removing the chosen font returns to the style's font and clears the renders; another font stays chosen", async () => {
  fake.answers.removeCaptionFont = async () => null;
  fake.answers.captionFonts = async () => [inter];
  state().setFont("DejaVu Sans");
  useAppStore.setState({ fonts: [dejavu, inter], renders: { "clip-01": { progress: 1, output: "/x.mp4" } } });
  await state().removeFont(dejavu);
  expect(fake.calls[0]).toEqual(["removeCaptionFont", dejavu.path]);
  expect([state().font, state().fonts, state().renders, localStorage.getItem("captionFont")]).toEqual([
    null,
    [inter],
    {},
    null,
  ]);

  fake.answers.captionFonts = async () => [];
  state().setFont("Inter");
  useAppStore.setState({ fonts: [dejavu, inter] });
  fake.answers.captionFonts = async () => [inter];
  await state().removeFont(dejavu);
  expect(state().font).toBe("Inter");
});

test("a font the command refuses is not chosen and the failure reaches the caller", async () => {
  fake.answers.addCaptionFont = async () => Promise.reject("That file isn't a font Kettlebrim can read.");
  await expect(state().addFont("/home/u/notes.ttf")).rejects.toBe("That file isn't a font Kettlebrim can read.");
  expect(state().font).toBeNull();
});
