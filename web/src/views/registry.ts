// The main window's pages. An area of the program adds its page by calling
// registerView from its own file (imported once from main.tsx); the
// navigation, the router and keyboard access come with it.
import type { ComponentType } from "preact";
import { Cell } from "@ui/lib/cell";

export interface ViewProps {
  /** Route parameters: "thread/abc" gives { param: "abc" }. */
  param: string | null;
}

export interface ViewDef {
  id: string;
  title: string;
  /** Position in the navigation; lower comes first. */
  order: number;
  /** Shown in the navigation bar (pages reached only by link are not). */
  nav: boolean;
  component: ComponentType<ViewProps>;
}

const views = new Map<string, ViewDef>();
export const registryVersion = new Cell(0);

export function registerView(def: ViewDef): void {
  views.set(def.id, def);
  registryVersion.update((n) => n + 1);
}

export function allViews(): ViewDef[] {
  return [...views.values()].sort((a, b) => a.order - b.order);
}

export function findView(id: string): ViewDef | undefined {
  return views.get(id);
}

export interface Route {
  view: string;
  param: string | null;
}

export const route = new Cell<Route>({ view: "chat", param: null });

export function navigate(view: string, param: string | null = null): void {
  const cur = route.get();
  if (cur.view !== view || cur.param !== param) route.set({ view, param });
}
