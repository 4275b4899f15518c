// The window's sections by id. The store names a section by its id alone, so it needs none of
// the screens; sections.tsx gives each id its row (label, icon, screen) in the sidebar's order.
export type Section = "home" | "library" | "exports" | "insights";
