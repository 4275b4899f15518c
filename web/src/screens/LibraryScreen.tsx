import { useMemo, useState } from "react";
import { api } from "../api";
import { ProjectGrid } from "../components/ProjectGrid";
import { Segmented } from "../components/Segmented";
import { useCommandAnswer } from "../components/useCommandAnswer";
import { formatDuration } from "../format";
import { libraryView, type LibrarySort } from "../screenHelpers";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import "./collections.css";

const ALL_PROJECTS = 10000;
const SORTS: { id: LibrarySort; label: string }[] = [
  { id: "recent", label: S.sortRecent },
  { id: "longest", label: S.sortLongest },
  { id: "clips", label: S.sortMostClips },
];

// Every imported video. The recent list shows at once; the full list replaces it when it
// comes, and again each time the recent list changes (after a removal, say).
export function LibraryScreen() {
  const recent = useAppStore((s) => s.projects);
  const setSection = useAppStore((s) => s.setSection);
  const [first] = useState(recent);
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState<LibrarySort>("recent");
  // The recent list as the screen opened shows until the full list comes; after a failure the
  // list shown stays.
  const projects = useCommandAnswer(() => api.listProjects(ALL_PROJECTS), [recent]).answer ?? first;

  const shown = useMemo(() => libraryView(projects, query, sort), [projects, query, sort]);
  const total = useMemo(() => projects.reduce((sum, p) => sum + p.duration, 0), [projects]);

  if (projects.length === 0)
    return (
      <div className="collection">
        <header className="collection-head">
          <h1>{S.library}</h1>
        </header>
        <div className="empty-state">
          <h2>{S.noVideos}</h2>
          <p className="muted">{S.noVideosBody}</p>
          <button className="primary" onClick={() => setSection("home")}>
            {S.importVideo}
          </button>
        </div>
      </div>
    );

  return (
    <div className="collection">
      <header className="collection-head">
        <div>
          <h1>{S.library}</h1>
          <p className="muted subtitle">
            {S.videoCount(projects.length)}
            {S.dot}
            {formatDuration(total)}
            {S.inTotal}
          </p>
        </div>
        <div className="collection-tools">
          <input
            type="search"
            placeholder={S.search}
            aria-label={S.searchVideos}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <Segmented label={S.sortBy} segments={SORTS} value={sort} onChange={setSort} />
        </div>
      </header>
      {shown.length === 0 ? (
        <div className="empty-state">
          <h2>{S.noMatches}</h2>
          <p className="muted">{S.noLibraryMatch(query)}</p>
        </div>
      ) : (
        <ProjectGrid projects={shown} />
      )}
    </div>
  );
}
