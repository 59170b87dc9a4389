// The first script of every page: it picks the surface from the URL
// fragment ("#/hud", "#/tray", anything else is the main window) and loads
// that surface's bundle only. The bundle is written into the document while
// it is being parsed, so it runs before the page reports ready and no event
// the shell delivers after that finds the page without its listeners.
import { applyOpaqueFallback } from "./lib/window";

export function surfaceOf(hash: string): "main" | "hud" | "tray" {
  return hash.startsWith("#/hud") ? "hud" : hash.startsWith("#/tray") ? "tray" : "main";
}

const surface = surfaceOf(location.hash);
document.body.dataset.surface = surface;
applyOpaqueFallback();
const bundle = surface === "main" ? "app" : surface;
document.write(`<script src="/assets/${bundle}.js"></script>`);
