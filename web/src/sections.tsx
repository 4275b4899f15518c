// The window's sections, one row each: the sidebar draws them in this order, and the frame shows
// a row's screen while its section is current. A new section is its id in sectionIds.ts, a row
// here and its screen.
import type { ComponentType } from "react";
import { AnalyzingScreen } from "./screens/AnalyzingScreen";
import { ClipEditor } from "./screens/ClipEditor";
import { ExportsScreen } from "./screens/ExportsScreen";
import { HomeScreen } from "./screens/HomeScreen";
import { InsightsScreen } from "./screens/InsightsScreen";
import { LibraryScreen } from "./screens/LibraryScreen";
import { ResultsScreen } from "./screens/ResultsScreen";
import type { Section } from "./sectionIds";
import { useAppStore } from "./stores/appStore";
import type { View } from "./stores/interfaceSlice";
import { S } from "./strings";

// Home walks through the steps of one video; the view says which step is on screen.
const HOME_VIEWS: Record<View, ComponentType> = {
  import: HomeScreen,
  analyzing: AnalyzingScreen,
  results: ResultsScreen,
  editor: ClipEditor,
};

// The view comes as a prop, not from the store, so a screen fading out keeps showing what it
// showed while the next one fades in.
function Home({ view }: { view: View }) {
  const Screen = HOME_VIEWS[view];
  return <Screen />;
}

interface SectionRow {
  id: Section;
  label: string;
  // The outline of its 24×24 sidebar icon.
  icon: string;
  screen: ComponentType<{ view: View }>;
}

export const SECTIONS = [
  {
    id: "home",
    label: S.home,
    icon: "M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z",
    screen: Home,
  },
  {
    id: "library",
    label: S.library,
    icon: "M4 4h5v16H4zM10 4h5v16h-5zM16 5l4 1-3 15-4-1z",
    screen: LibraryScreen,
  },
  {
    id: "exports",
    label: S.exports,
    icon: "M12 3v12m0 0l-4-4m4 4l4-4M4 17v3h16v-3",
    screen: ExportsScreen,
  },
  {
    id: "insights",
    label: S.insights,
    icon: "M4 20V10m6 10V4m6 16v-7m4 7H2",
    screen: InsightsScreen,
  },
] as const satisfies readonly SectionRow[];

// An id in sectionIds.ts without its row here fails to compile, naming the missing id.
type Unlisted = Exclude<Section, (typeof SECTIONS)[number]["id"]>;
const everySectionListed: [Unlisted] extends [never] ? true : Unlisted = true;
void everySectionListed;

export function sectionRow(id: Section): SectionRow {
  return SECTIONS.find((row) => row.id === id) ?? SECTIONS[0];
}

// What a screen says as it comes in ("Results. 3 clips."), by its key ("home-results", "library"):
// the desktop's screen reader does not read a heading that takes the focus, so without it the
// user would not hear where they are.
export function arrivalText(screen: string): string {
  const { analysis, editing } = useAppStore.getState();
  switch (screen) {
    case "home-import":
      return S.arrival(S.home);
    case "home-analyzing":
      return S.arrival(S.analyzing, S.findingMoments);
    case "home-results":
      return S.arrival(S.results, analysis ? S.clipCount(analysis.clips.length) : undefined);
    case "home-editor": {
      const clip = analysis?.clips.find((c) => c.id === editing);
      return clip ? S.arrival(S.trimAndPreviewClip(clip.title)) : S.arrival(S.results);
    }
  }
  return S.arrival(SECTIONS.find((row) => row.id === screen)?.label ?? S.home);
}
