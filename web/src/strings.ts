// Every text the interface shows. Screens take their words from here, so the wording is
// decided in one place (including where Linux words replace the original ones).

export const S = {
  appName: "Kettlebrim",
  somethingWrong: "Something went wrong.",

  // the frame
  sections: "Sections",
  home: "Home",
  library: "Library",
  exports: "Exports",
  insights: "Insights",
  settings: "Settings",
  analyzing: "Analyzing",
  exporting: "Exporting",
  updateTo: (version: string) => `Update to ${version}`,

  // analysis
  clipsReady: "Clips are ready",
  clipsFound: (n: number, title: string) => `${n} clips found in ${title}.`,
  dropVideo: "Drop an MP4, MOV, MKV or WEBM video.",

  // the cloud question
  cloudTitle: "Transcribe with OpenAI?",
  cloudLine: "Only the audio is uploaded, using your own OpenAI account.",
  cloudCostLead: "Estimated cost · ",
  cloudCostTail: " of audio",
  cloudBilling: "Whisper at $0.006 per minute, billed by OpenAI. Kettlebrim never charges for it.",
  cloudNoKey: "Add your OpenAI API key first.",
  openSettings: "Open Settings",
  useThisComputer: "Use this computer instead (free)",
  cancel: "Cancel",
  transcribe: "Transcribe",

  // the update offer
  updateReady: (version: string) => `Kettlebrim ${version} is ready`,
  updateCurrent: (version: string) => `You have ${version}. Your projects and settings stay as they are.`,
  updateNotes: "Release notes",
  updateDownloading: "Downloading",
  updateRestarting: "Restarting…",
  updateBusy: "Finish the current export or analysis first.",
  later: "Later",
  installAndRestart: "Install and Restart",

  // start-up
  couldNotStart: "Kettlebrim couldn't start",
  tryAgain: "Try Again",

  // onboarding
  welcome: "Welcome to Kettlebrim",
  startUsing: "Start using Kettlebrim",

  // times and amounts
  justNow: "Just now",
  minutesAgo: (n: number) => `${n} min ago`,
  hoursAgo: (n: number) => `${n} hr ago`,
  yesterday: "Yesterday",
  underOneCent: "under $0.01",

  // results, export and the captions sheet
  newProject: "New",
  resultsLine: (duration: string, words: string, clips: number) => `${duration} · ${words} words · ${clips} clips found`,
  findWithAi: "Find with AI",
  findWithAiTip: "Pick clips with your AI provider",
  aspectGroup: "Aspect",
  captions: "Captions",
  noCaptions: "No captions",
  captionsTip: "Caption style and font",
  captionsUnsupportedTip: "Captions need FFmpeg with libass",
  exportClips: (n: number) => (n === 0 ? "Export Clips" : `Export ${n} ${n === 1 ? "Clip" : "Clips"}`),
  stop: "Stop",
  selectAll: "Select All",
  deselectAll: "Deselect All",
  exportedCount: (k: number) => `${k} exported`,
  trimAndPreview: "Trim and preview",
  waiting: "Waiting",
  rendering: "Rendering",
  exported: "Exported",
  exportFinished: "Export finished",
  readyToPost: (n: number) => `${n} ${n === 1 ? "clip is" : "clips are"} ready to post.`,
  done: "Done",
  captionsUnsupported: "Captions need an FFmpeg build with libass. Clips export without them.",
  noneStyle: "None",
  font: "Font",
  styleDefault: "Style default",
  removeFontNamed: (family: string) => `Remove ${family}`,
  removeFont: "Remove font",
  addFont: "+ Add font…",
  fontFilter: "Font",
  fontNote: "Add any .ttf or .otf file. It's copied into Kettlebrim and used for the preview and every export.",
  previewWords: ["THIS", "CHANGED", "EVERYTHING"],

  // Linux wording for texts the later screens show.
  runsOnThisComputer: "Runs on this computer",
  homeLine: "Everything runs on this computer. Your video never leaves it.",
  pasteShortcut: "Ctrl+V",
  ffmpegMissingBefore: "FFmpeg was not found. Install it with your package manager (",
  ffmpegMissingCode: "sudo apt install ffmpeg",
  ffmpegMissingAfter: ") and reopen Kettlebrim.",
  showInFolder: "Show in Folder",
  savedInKeyring: "Saved in the keyring",
  settingsNote:
    "Your videos never leave this computer. With an AI provider, only the transcript text is sent, using your own account. Keys are stored in the system keyring.",
  keyStoredNote: "Stored in the system keyring, never in a file. You can skip this and add it later in Settings.",
  browserKeyring: (name: string) => `Your keyring may ask to unlock "${name} Safe Storage". Allow it.`,
  noBrowser:
    "No supported browser found. Supported: Chrome, Firefox, Edge, Brave, Opera, Vivaldi, Chromium and Whale.",
  bestModelDescription: "99 languages. The most accurate, and the slowest, especially on older computers.",

  // the clip editor
  clipsBack: "Clips",
  clipTitle: "Clip title",
  save: "Save",
  play: "Play",
  pause: "Pause",
  elapsedOfLength: (elapsed: string, length: string) => `${elapsed} / ${length}`,
  transcript: "Transcript",
  transcriptHint: "Drag across words to set the clip · click a word to jump there",
  rangeText: (start: string, end: string) => `${start} – ${end}`,
  lengthSeconds: (n: number) => `${n}s`,
  fitsAll: "Fits Shorts, Reels and TikTok",
  fitsReelsTikTok: "Fits Reels and TikTok",
  fitsTikTok: "Fits TikTok",
  longForShortForm: "Long for short-form",
  keyHintAnd: " and ",
  keyHintTail: " set start and end at the playhead",
  clipStart: "Clip start",
  clipEnd: "Clip end",
  preparingPreview: "Preparing preview…",
  updating: "Updating",
  loadingPreview: "Loading preview",
  cantPreview: "This video can't be previewed.",
  preview: "Preview",
  timeline: "Timeline",
} as const;
