// A document for tests: happy-dom's window, its globals made the page's.
import { Window } from "happy-dom";

const window = new Window({ url: "app://localhost/index.html" });
const g = globalThis as Record<string, unknown>;
for (const key of [
  "document", "HTMLElement", "HTMLTextAreaElement", "HTMLInputElement", "Node", "Event", "KeyboardEvent", "MouseEvent",
  "InputEvent", "CustomEvent", "localStorage", "requestAnimationFrame", "cancelAnimationFrame", "getComputedStyle",
  "File", "DataTransfer", "ClipboardEvent", "SVGElement", "Element", "Text", "DocumentFragment", "FocusEvent", "PointerEvent",
]) {
  if (!(key in g) || key === "Event" || key === "CustomEvent") g[key] = (window as unknown as Record<string, unknown>)[key];
}
g.window = window;

export const doc = window.document;

/** Lets queued promise callbacks and Preact's deferred renders run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

export function mount(): HTMLElement {
  doc.body.innerHTML = '<div id="app"></div>';
  return doc.getElementById("app") as unknown as HTMLElement;
}
