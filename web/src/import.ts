// What the Home screen takes in: video files by extension, video links by their form.
export const videoExtensions = ["mp4", "mov", "mkv", "webm", "m4v"] as const;

// The text after the last "." of the file name, lower-cased, is one of ours.
export function isVideoFile(path: string): boolean {
  const name = path.split(/[/\\]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  if (dot < 0) return false;
  return (videoExtensions as readonly string[]).includes(name.slice(dot + 1).toLowerCase());
}

// "http://" or "https://" in any case, then at least four characters and no white space.
export function isVideoLink(text: string): boolean {
  return /^https?:\/\/\S{4,}$/i.test(text.trim());
}
