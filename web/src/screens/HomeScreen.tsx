import { useEffect, useState } from "react";
import { errorText } from "../api";
import { ProjectCard } from "../components/ProjectCard";
import { Segmented, type Segment } from "../components/Segmented";
import { isVideoFile, isVideoLink, videoExtensions } from "../import";
import { onDragDrop, shellApi } from "../shell";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";
import "./home.css";

const MODEL_CHOICES: Segment<string>[] = [
  { id: "base.en", label: "Fast" },
  { id: "small.en", label: "Accurate" },
  { id: "large-v3-turbo", label: "Best" },
];

const RECENT_SHOWN = 3;

function isTextField(target: EventTarget | null): boolean {
  return (
    target instanceof HTMLElement &&
    (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable)
  );
}

function DropZone() {
  const start = useAppStore((s) => s.start);
  const showToast = useAppStore((s) => s.showToast);
  const [dragging, setDragging] = useState(false);

  // Files come from the shell's drag-and-drop events, and only while this screen is shown.
  useEffect(
    () =>
      onDragDrop((e) => {
        if (e.type === "enter" || e.type === "over") setDragging(true);
        else if (e.type === "leave") setDragging(false);
        else {
          setDragging(false);
          const video = e.paths.find(isVideoFile);
          if (video) void start(video);
          else showToast(S.dropVideo);
        }
      }),
    [start, showToast],
  );

  const choose = async () => {
    try {
      const path = await shellApi.openFile({ name: S.videoFilter, extensions: [...videoExtensions] });
      if (path) void start(path);
    } catch (e) {
      showToast(errorText(e));
    }
  };

  return (
    <button className={dragging ? "drop-zone dragging" : "drop-zone"} onClick={() => void choose()}>
      <svg viewBox="0 0 24 24" aria-hidden="true">
        <path d="M12 16V4m0 0l-4 4m4-4l4 4M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4" />
      </svg>
      {dragging ? (
        <span className="drop-title">{S.releaseToImport}</span>
      ) : (
        <>
          <span className="drop-title">{S.dropHere}</span>
          <span className="drop-line">
            {S.dropOr}
            <span className="link">{S.chooseFile}</span>
            {S.dropFormats}
          </span>
        </>
      )}
    </button>
  );
}

function LinkField() {
  const startUrl = useAppStore((s) => s.startUrl);
  const [text, setText] = useState("");
  const link = isVideoLink(text);
  const go = () => {
    if (link) void startUrl(text.trim());
  };
  return (
    <div className="link-block">
      <div className={link ? "link-field valid" : "link-field"}>
        <input
          type="text"
          value={text}
          placeholder={S.linkPlaceholder}
          aria-label={S.videoLink}
          spellCheck={false}
          autoCorrect="off"
          autoCapitalize="off"
          autoComplete="off"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") go();
          }}
        />
        {text === "" && <kbd className="paste-hint">{S.pasteShortcut}</kbd>}
        {link && (
          <button className="primary" onClick={go}>
            {S.importLink}
          </button>
        )}
      </div>
      <p className="muted small">{S.ownVideosOnly}</p>
    </div>
  );
}

function ModelChoice() {
  const modelId = useAppStore((s) => s.modelId);
  const models = useAppStore((s) => s.models);
  const setModel = useAppStore((s) => s.setModel);
  const chosen = models.find((m) => m.id === modelId);
  return (
    <div className="model-choice">
      <span className="muted">{S.transcription}</span>
      <Segmented label={S.transcription} segments={MODEL_CHOICES} value={modelId} onChange={setModel} />
      {chosen && !chosen.installed && <span className="muted">{S.modelDownload(chosen.size_mb)}</span>}
    </div>
  );
}

function Warnings() {
  const env = useAppStore((s) => s.env);
  if (!env) return null;
  if (env.error)
    return (
      <p className="warning error-text">
        {S.ffmpegMissingBefore}
        <code>{S.ffmpegMissingCode}</code>
        {S.ffmpegMissingAfter}
      </p>
    );
  if (!env.captions_supported) return <p className="warning">{S.noLibass}</p>;
  return null;
}

function RecentProjects() {
  const projects = useAppStore((s) => s.projects);
  const setSection = useAppStore((s) => s.setSection);
  return (
    <section className="recent">
      <div className="recent-head">
        <h2>{S.recent}</h2>
        {projects.length > RECENT_SHOWN && (
          <button className="link" onClick={() => setSection("library")}>
            {S.seeAllInLibrary}
          </button>
        )}
      </div>
      <div className="recent-tiles">
        {projects.slice(0, RECENT_SHOWN).map((p) => (
          <ProjectCard key={p.id} project={p} />
        ))}
      </div>
    </section>
  );
}

// Where a video comes in: a drop, the file dialog, a link or a paste.
export function HomeScreen() {
  const startUrl = useAppStore((s) => s.startUrl);
  const hasRecent = useAppStore((s) => s.projects.length > 0);

  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      if (isTextField(e.target)) return;
      const text = e.clipboardData?.getData("text/plain").trim() ?? "";
      if (!isVideoLink(text)) return;
      e.preventDefault();
      void startUrl(text);
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, [startUrl]);

  return (
    <div className={hasRecent ? "home compact" : "home"}>
      <div className="home-intro">
        <img className="mark" src="/logo-mark.svg" alt="" />
        <h1>{S.homeHeading}</h1>
        <p className="muted">{S.homeLine}</p>
      </div>
      <DropZone />
      <LinkField />
      <ModelChoice />
      <Warnings />
      {hasRecent && <RecentProjects />}
    </div>
  );
}
