// Errors stay where they happened (a thread list, a message, the composer,
// the sign-in panel) until the user dismisses them; nothing disappears on a
// timer before it could be read.
import { Cell } from "./cell";
import { describeError } from "@ui/ipc/errors";

export interface Notice {
  id: number;
  place: string;
  text: string;
  detail: string;
}

let next = 1;
export const notices = new Cell<Notice[]>([]);

export function report(place: string, error: unknown, action: string): Notice {
  const { text, detail } = describeError(error, action);
  // The same failure again in the same place is one notice, not a pile.
  const existing = notices.get().find((n) => n.place === place && n.detail === detail);
  if (existing) return existing;
  const notice = { id: next++, place, text, detail };
  notices.update((list) => [...list, notice]);
  return notice;
}

export function dismiss(id: number): void {
  notices.update((list) => list.filter((n) => n.id !== id));
}

export function clearPlace(place: string): void {
  if (notices.get().some((n) => n.place === place)) notices.update((list) => list.filter((n) => n.place !== place));
}

export function clearAll(): void {
  notices.set([]);
}

/**
 * The shell's own notices (a sign-in that will not survive a restart…):
 * those present at start and every new one, shown until dismissed.
 */
export function watchShellNotices(fetchAll: (() => Promise<unknown>) | undefined): () => void {
  const seen = new Set<string>();
  const add = (n: unknown) => {
    const { id, text } = (n ?? {}) as { id?: unknown; text?: unknown };
    if (typeof text !== "string" || !text) return;
    const key = String(id ?? text);
    if (seen.has(key)) return;
    seen.add(key);
    notices.update((list) => [...list, { id: next++, place: "shell", text, detail: "" }]);
  };
  const handler = (e: Event) => add((e as CustomEvent).detail);
  window.addEventListener("tallowmere:notice", handler);
  if (fetchAll) {
    void fetchAll()
      .then((list) => Array.isArray(list) && list.forEach(add))
      .catch(() => {});
  }
  return () => window.removeEventListener("tallowmere:notice", handler);
}
