// The HUD overlay: the voice turn's state, as the native side reports it
// with "hud-state", and the live transcript. Each state's look is one entry
// of `hudStates`; the interactive states (approval, dictation results…)
// plug in here as entries with a component of their own.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { listen } from "@ui/ipc/bridge";

export interface HudState {
  tag: string;
  [key: string]: unknown;
}

export interface HudStateDef {
  title: string;
  orb?: "listening" | "processing" | "done" | "error";
  /** The line under the title; `partial` is the live transcript. */
  detail?: (s: HudState, partial: string) => string;
  /** A state that needs more than a title and a line draws itself. */
  component?: ComponentType<{ state: HudState; partial: string }>;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export const hudStates: Record<string, HudStateDef> = {
  hidden: { title: "" },
  idle: { title: "Ready" },
  listening: { title: "Listening…", orb: "listening", detail: (_s, p) => p },
  processing: { title: "Working on it…", orb: "processing", detail: (s, p) => str(s.transcript) || p },
  routed: {
    title: "Sent",
    orb: "done",
    detail: (s) => {
      const r = s.result as { recipient?: string; summary?: string } | undefined;
      return r ? [r.recipient, r.summary].filter(Boolean).join(" — ") : "";
    },
  },
  error: { title: "Something went wrong", orb: "error", detail: (s) => str(s.brief) || str(s.message) },
  dictationListening: { title: "Dictating…", orb: "listening", detail: (_s, p) => p },
  dictationCleaning: { title: "Tidying up…", orb: "processing" },
  dictationInserted: { title: "Inserted", orb: "done" },
  dictationCopied: { title: "Copied to the clipboard", orb: "done" },
};

const keepsPartial = new Set(["listening", "dictationListening", "processing"]);

export function Hud() {
  const [state, setState] = useState<HudState>({ tag: "idle" });
  const [partial, setPartial] = useState("");
  useEffect(() => {
    const offs = [
      listen("hud-state", (s) => {
        const next = s && typeof s === "object" ? s : { tag: String(s) };
        setState(next);
        if (!keepsPartial.has(next.tag)) setPartial("");
      }),
      listen("transcript-partial", (p) => {
        if (p && typeof p.text === "string") setPartial(p.text);
      }),
      listen("turn-ended", () => setPartial("")),
    ];
    return () => offs.forEach((off) => off());
  }, []);
  const def = hudStates[state.tag] ?? { title: state.tag };
  const Custom = def.component;
  return (
    <div class="hud">
      <div class={`hud-card${state.tag === "hidden" ? " hidden-state" : ""}`} data-state={state.tag} role="status" aria-live="polite">
        {Custom ? (
          <Custom state={state} partial={partial} />
        ) : (
          <>
            <div class={`hud-orb${def.orb ? ` ${def.orb}` : ""}`} aria-hidden="true" />
            <div class="hud-text">
              <div class="hud-title">{def.title}</div>
              <div class="hud-detail">{def.detail ? def.detail(state, partial) : ""}</div>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
