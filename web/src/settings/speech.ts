// What the speech engine tells the windows about its models: it reports
// "warming" while a model is loaded or downloaded and clears it when ready.
// A download that reports how far it got fills the bar; otherwise the bar
// shows activity without a figure.
import { listen } from "@ui/ipc/bridge";
import { Cell } from "@ui/lib/cell";

export interface SpeechModelState {
  phase: "unknown" | "preparing" | "ready";
  /** 0..1 when the engine says how far a download got. */
  progress: number | null;
}

export const speechModel = new Cell<SpeechModelState>({ phase: "unknown", progress: null });

export function watchSpeechModel(): () => void {
  return listen("transcript-partial", (p) => {
    if (!p || typeof p !== "object" || !("warming" in p)) return;
    const progress = typeof (p as { progress?: unknown }).progress === "number" ? (p as { progress: number }).progress : null;
    speechModel.set(p.warming ? { phase: "preparing", progress } : { phase: "ready", progress: null });
  });
}
