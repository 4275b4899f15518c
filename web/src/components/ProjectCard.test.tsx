import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { useAppStore } from "../stores/appStore";
import type { Project } from "../types";
import { ProjectCard } from "./ProjectCard";
import { useAnnouncements } from "../announce";

const openProject = vi.fn(async () => {});
const deleteProject = vi.fn(async () => {});

const project = (over: Partial<Project> = {}): Project => ({
  id: "p1",
  title: "Weekly podcast",
  source_path: "/v/podcast.mp4",
  source_url: null,
  project_dir: "/d/projects/p1",
  thumbnail: null,
  duration: 3725,
  clip_count: 1,
  created_at: 1,
  updated_at: Math.floor(Date.now() / 1000) - 7200,
  source_exists: true,
  ...over,
});

beforeEach(() => {
  useAppStore.setState({ openProject, deleteProject });
  openProject.mockClear();
  deleteProject.mockClear();
});
afterEach(cleanup);

test("a tile opens its project; its picture falls back to the placeholder with the title's letter", () => {
  render(<ProjectCard project={project({ thumbnail: "/d/projects/p1/thumbnail.jpg" })} />);
  const open = screen.getByTitle("Open Weekly podcast");
  expect(open.textContent).toContain("1:02:05");
  expect(open.textContent).toContain("1 clip · 2 hr ago");
  // Named by the title first, not by the placeholder's letter and the badge drawn before it.
  expect(screen.getByRole("button", { name: "Weekly podcast, 1 clip · 2 hr ago, 1:02:05" })).toBe(open);
  const img = open.querySelector("img")!;
  expect([img.getAttribute("src"), img.hidden]).toEqual(["kbfile://localhost/d/projects/p1/thumbnail.jpg", false]);
  act(() => void fireEvent.error(img));
  expect([img.hasAttribute("src"), img.hidden]).toEqual([false, true]);
  expect(open.querySelector(".card-placeholder")!.textContent).toBe("W");
  fireEvent.click(open);
  expect(openProject.mock.calls).toEqual([["p1"]]);
});

test("the same title gets the same placeholder colours", () => {
  render(
    <>
      <ProjectCard project={project({ id: "a", title: " talk" })} />
      <ProjectCard project={project({ id: "b", title: " talk" })} />
      <ProjectCard project={project({ id: "c", title: "Other" })} />
    </>,
  );
  const [a, b, c] = [...document.querySelectorAll<HTMLElement>(".card-placeholder")];
  expect(a.style.background).toBe(b.style.background);
  expect(a.style.background).not.toBe(c.style.background);
  expect(a.textContent).toBe("T");
});

test("a missing source: Video missing with its age, not openable, the path as tooltip", () => {
  render(<ProjectCard project={project({ source_exists: false, clip_count: 4 })} />);
  const open = screen.getByTitle("Original video not found: /v/podcast.mp4");
  expect(open.textContent).toContain("Video missing · 2 hr ago");
  expect(
    screen.getByRole("button", {
      name: "Weekly podcast, Video missing · 2 hr ago, 1:02:05",
      description: "Original video not found: /v/podcast.mp4",
    }),
  ).toBe(open);
  fireEvent.click(open);
  expect(openProject).not.toHaveBeenCalled();
});

test("remove asks once, removes on the second click, and forgets the question when the pointer or the focus leaves", () => {
  render(<ProjectCard project={project({ clip_count: 3 })} />);
  expect(screen.getByText("3 clips", { exact: false })).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "Remove Weekly podcast" }));
  expect(screen.getByRole("button", { name: "Confirm remove Weekly podcast" }).textContent).toBe("Remove?");
  fireEvent.blur(screen.getByRole("button", { name: "Confirm remove Weekly podcast" }));
  fireEvent.click(screen.getByRole("button", { name: "Remove Weekly podcast" }));
  expect(deleteProject).not.toHaveBeenCalled();
  fireEvent.mouseLeave(document.querySelector(".project-card")!);
  fireEvent.click(screen.getByRole("button", { name: "Remove Weekly podcast" }));
  expect(deleteProject).not.toHaveBeenCalled();
  fireEvent.click(screen.getByRole("button", { name: "Confirm remove Weekly podcast" }));
  expect(deleteProject.mock.calls).toEqual([["p1"]]);
  expect(openProject).not.toHaveBeenCalled();
});

test("renamed in place, the tile is a new element; the question a key press asks is said", () => {
  const { rerender } = render(<ProjectCard project={project({ clip_count: 2 })} />);
  const before = screen.getByRole("button", { name: /^Weekly podcast, 2 clips/ });
  rerender(<ProjectCard project={project({ clip_count: 2, source_exists: false })} />);
  const after = screen.getByRole("button", { name: /^Weekly podcast, Video missing/ });
  expect(after).not.toBe(before);
  const remove = screen.getByRole("button", { name: "Remove Weekly podcast" });
  remove.focus();
  fireEvent.click(remove);
  expect(useAnnouncements.getState().polite?.text).toBe("Confirm remove Weekly podcast");
  expect(document.activeElement).toBe(remove);
});
