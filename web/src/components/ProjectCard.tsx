import { memo, useState } from "react";
import { formatDuration, relativeTime } from "../format";
import { titleHue } from "../screenHelpers";
import { convertFileSrc } from "../shell";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import type { Project } from "../types";
import { useFreshName } from "./useFreshName";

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
// a second click on the remove button. A long grid hands one tile element to another project
// as it scrolls, so what the tile remembers is tied to the project it was for.
export const ProjectCard = memo(function ProjectCard({ project }: { project: Project }) {
  const [failedPicture, setFailedPicture] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const { id, title, thumbnail, source_exists: present } = project;
  const asking = confirming === id;
  const detail = `${present ? S.clipCount(project.clip_count) : S.videoMissing}${S.dot}${relativeTime(project.updated_at)}`;
  const duration = formatDuration(project.duration);
  // A tile handed to another project, or whose video went missing, is read by its new name.
  const name = S.projectTile(title, detail, duration);
  const openButton = useFreshName(name);
  const removeButton = useFreshName(asking ? S.confirmRemoveProject(title) : S.removeProject(title), true);
  return (
    <div className={present ? "project-card" : "project-card missing"} onMouseLeave={() => setConfirming(null)}>
      {/* Named by its title, then its facts: not by the placeholder's letter and the badge that
          come first in the tile. */}
      <button
        key={openButton.key}
        {...openButton.props}
        className="card-open"
        aria-label={name}
        title={present ? S.openProject(title) : S.videoNotFound(project.source_path)}
        aria-disabled={present ? undefined : true}
        onClick={() => present && void useAppStore.getState().openProject(id)}
      >
        <div className="card-picture">
          <Placeholder title={title} />
          {/* Kept while the tile scrolls through projects with and without a picture. */}
          <img
            src={thumbnail && failedPicture !== thumbnail ? convertFileSrc(thumbnail) : undefined}
            hidden={!thumbnail || failedPicture === thumbnail}
            alt=""
            decoding="async"
            onError={() => thumbnail && setFailedPicture(thumbnail)}
          />
          <span className="card-duration">{duration}</span>
        </div>
        {/* Cut short with an ellipsis: the whole name on hover. */}
        <div className="card-title" title={title}>
          {title}
        </div>
        <div className="card-detail">{detail}</div>
      </button>
      <button
        key={removeButton.key}
        {...removeButton.props}
        className={asking ? "card-remove confirming" : "card-remove"}
        aria-label={asking ? S.confirmRemoveProject(title) : S.removeProject(title)}
        // The question lasts while the pointer is on the tile or the focus on the button.
        onBlur={(e) => {
          removeButton.props.onBlur(e);
          setConfirming(null);
        }}
        onClick={() => {
          if (asking) void useAppStore.getState().deleteProject(id);
          else setConfirming(id);
        }}
      >
        {asking ? (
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
