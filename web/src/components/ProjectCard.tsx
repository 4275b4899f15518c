import { memo, useState } from "react";
import { formatDuration, relativeTime } from "../api";
import { titleHue } from "../screenHelpers";
import { convertFileSrc } from "../shell";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { Project } from "../types";

function Placeholder({ title }: { title: string }) {
  const h = titleHue(title);
  const letter = ([...title.trim()][0] ?? "").toUpperCase();
  return (
    <div
      className="card-placeholder"
      style={{
        background: `linear-gradient(135deg, hsla(${h}, 30%, 55%, 0.22), hsla(${(h + 50) % 360}, 30%, 45%, 0.32))`,
      }}
    >
      {letter}
    </div>
  );
}

// One imported video: its picture, title, clips and age. Opens the project; removes it after
// a second click on the remove button.
export const ProjectCard = memo(function ProjectCard({ project }: { project: Project }) {
  const openProject = useAppStore((s) => s.openProject);
  const deleteProject = useAppStore((s) => s.deleteProject);
  const [pictureFailed, setPictureFailed] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const { title, source_exists: present } = project;
  const detail = `${present ? S.clipCount(project.clip_count) : S.videoMissing}${S.dot}${relativeTime(project.updated_at)}`;
  return (
    <div className={present ? "project-card" : "project-card missing"} onMouseLeave={() => setConfirming(false)}>
      <button
        className="card-open"
        title={present ? S.openProject(title) : S.videoNotFound(project.source_path)}
        aria-disabled={present ? undefined : true}
        onClick={() => present && void openProject(project.id)}
      >
        <div className="card-picture">
          {project.thumbnail && !pictureFailed ? (
            <img src={convertFileSrc(project.thumbnail)} alt="" decoding="async" onError={() => setPictureFailed(true)} />
          ) : (
            <Placeholder title={title} />
          )}
          <span className="card-duration">{formatDuration(project.duration)}</span>
        </div>
        <div className="card-title">{title}</div>
        <div className="card-detail">{detail}</div>
      </button>
      <button
        className={confirming ? "card-remove confirming" : "card-remove"}
        aria-label={confirming ? S.confirmRemoveProject(title) : S.removeProject(title)}
        onClick={() => {
          if (confirming) void deleteProject(project.id);
          else setConfirming(true);
        }}
      >
        {confirming ? (
          S.removeQuestion
        ) : (
          <svg viewBox="0 0 12 12" aria-hidden="true">
            <path d="M3 3l6 6M9 3l-6 6" />
          </svg>
        )}
      </button>
    </div>
  );
});
