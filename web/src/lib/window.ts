// The window is undecorated: moving, minimising, maximising and closing to
// the tray go through the shell's window operations. Where the shell offers
// none (a plain browser, an older shell) the controls are not shown.
import { bridge } from "@ui/ipc/bridge";

export type WindowOp = "startMove" | "minimize" | "toggleMaximize" | "close";

export function windowControlsAvailable(): boolean {
  return typeof bridge().window === "function";
}

export function windowOp(op: WindowOp, args?: Record<string, unknown>): void {
  const w = bridge().window;
  if (w) void w(op, args).catch(() => {});
}

export interface WindowState {
  maximized: boolean;
  minimized: boolean;
  composited: boolean;
}

/** The window's state as the shell reports it (the "tallowmere:window-state" DOM event). */
export function watchWindowState(onState: (s: WindowState) => void): () => void {
  const handler = (e: Event) => {
    const detail = (e as CustomEvent).detail as WindowState | undefined;
    if (detail && typeof detail === "object") onState(detail);
  };
  window.addEventListener("tallowmere:window-state", handler);
  const w = bridge().window;
  if (w) {
    void w("state")
      .then((s) => s && typeof s === "object" && onState(s as WindowState))
      .catch(() => {});
  }
  return () => window.removeEventListener("tallowmere:window-state", handler);
}

/**
 * Without a compositor the shell cannot draw the window's transparent
 * corners: transparent pixels would keep what was drawn before. The page is
 * then drawn opaque and square.
 */
export function applyOpaqueFallback(): void {
  if ((globalThis as { __TALLOWMERE_OPAQUE__?: boolean }).__TALLOWMERE_OPAQUE__) {
    document.documentElement.classList.add("opaque");
  }
}
