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
