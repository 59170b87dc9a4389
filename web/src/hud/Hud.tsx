// The HUD overlay: the state the native side reports ("hud-state"), the
// live transcript, the microphone level and the engines' warm-up
// ("transcript-partial"), an approval card with its two buttons, and after
// an inserted dictation a button to correct it by speaking.
//
// The HUD never takes the keyboard focus: everything reads at a glance and
// every control works with one click. Buttons keep the focus where it is
// (the press is not allowed to move it), and the native side hands the
// focus back to the user's application should the window manager give it
// to the HUD anyway.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "@ui/ipc/bridge";
import { Cell, useCell } from "@ui/lib/cell";
import { beginCorrection, finishCorrection, followDictationKey, lastDictation, stateAfter, type DictationResult } from "@ui/hud/dictation";

export interface HudState {
  tag: string;
  [key: string]: unknown;
}

/** A card waiting for the user's decision in the HUD. */
export interface HudApproval {
  messageId: string;
  title: string;
  summary?: string;
}

type Orb = "listening" | "processing" | "done" | "error";

interface View {
  title: string;
  orb?: Orb;
  detail: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** What each state looks like: a title, the orb beside it, and one line under it. */
export function viewOf(state: HudState, partial: string): View {
  switch (state.tag) {
    case "idle":
      return { title: "Ready", detail: "" };
    case "listening":
      return { title: "Listening…", orb: "listening", detail: partial };
    case "processing":
      return { title: "Working on it…", orb: "processing", detail: str(state.transcript) || partial };
    case "routed": {
      const r = (state.result ?? {}) as { recipient?: unknown; summary?: unknown };
      return { title: `Sent to ${str(r.recipient) || "Kelu"}`, orb: "done", detail: str(r.summary) };
    }
    case "error":
      // A brief error is a short word on something the user can simply
      // retry; the others tell what to do.
      return { title: state.brief === true ? str(state.message) || "Something went wrong" : "Something went wrong",
               orb: "error", detail: state.brief === true ? "" : str(state.message) };
    case "dictationListening":
      return { title: "Dictating…", orb: "listening", detail: partial };
    case "dictationCleaning":
      return { title: "Tidying up…", orb: "processing", detail: "" };
    case "dictationInserted":
      return { title: "Inserted", orb: "done", detail: "" };
    case "dictationCopied":
      return { title: "Copied — paste it where you need it", orb: "done", detail: "" };
    default:
      return { title: "", detail: "" };
  }
}

const liveStates = new Set(["listening", "dictationListening"]);
const keepsPartial = new Set(["listening", "dictationListening", "processing"]);

/** The card the HUD shows, if any. */
export const hudApproval = new Cell<HudApproval | null>(null);

/** Shows a card in the HUD: the HUD comes up and catches the mouse, and the hero key waits for a decision. */
export async function showHudApproval(card: HudApproval): Promise<void> {
  hudApproval.set(card);
  await invoke("set_hud_interactive", { interactive: true, approval: true }).catch(() => {});
}

// A press on a HUD button must not pull the focus into the HUD.
const keepFocus = (e: Event) => e.preventDefault();

function ApprovalCard({ card }: { card: HudApproval }) {
  // One decision per card, however fast the clicks come.
  const decided = useRef(false);
  const [busy, setBusy] = useState(false);
  const decide = async (decision: "approve_action" | "reject_action") => {
    if (decided.current) return;
    decided.current = true;
    setBusy(true);
    if (hudApproval.get() === card) hudApproval.set(null);
    await invoke(decision, { messageId: card.messageId }).catch(() => {});
  };
  return (
    <div class="hud-approval" role="group" aria-label="Approve this action?">
      <div class="hud-text">
        <div class="hud-title">{card.title}</div>
        {card.summary ? <div class="hud-detail">{card.summary}</div> : null}
      </div>
      <div class="hud-actions">
        <button type="button" class="hud-button reject" tabIndex={-1} disabled={busy} onMouseDown={keepFocus}
          onClick={() => void decide("reject_action")}>
          Reject
        </button>
        <button type="button" class="hud-button approve" tabIndex={-1} disabled={busy} onMouseDown={keepFocus}
          onClick={() => void decide("approve_action")}>
          Approve
        </button>
      </div>
    </div>
  );
}

/** Where a spoken correction of the last dictation stands. */
type Correcting = "off" | "listening" | "working";

/** One HUD button: it never takes the focus from the user's field, by keyboard or by a press. */
function HudButton(props: { kind: string; label: string; name: string; onPress: () => void }) {
  return (
    <button type="button" class={`hud-button ${props.kind}`} tabIndex={-1} aria-label={props.name}
      onMouseDown={keepFocus} onClick={props.onPress}>
      {props.label}
    </button>
  );
}

export function Hud() {
  const [state, setState] = useState<HudState>({ tag: "idle" });
  const [correcting, setCorrecting] = useState<Correcting>("off");
  const [corrected, setCorrected] = useState(false);
  // The phase as the click handlers see it, however fast the clicks come.
  const correction = useRef<Correcting>("off");
  const moveCorrection = (phase: Correcting) => {
    correction.current = phase;
    setCorrecting(phase);
  };
  const [partial, setPartial] = useState("");
  const [level, setLevel] = useState(0);
  const [warming, setWarming] = useState(false);
  const approval = useCell(hudApproval);
  useEffect(() => {
    const offs = [
      listen("hud-state", (s) => {
        const next: HudState = s && typeof s === "object" && typeof s.tag === "string" ? s : { tag: "hidden" };
        setState(next);
        // A state of the native side (a voice turn, Escape) ends a correction's display.
        moveCorrection("off");
        setCorrected(false);
        if (!keepsPartial.has(next.tag)) setPartial("");
        if (!liveStates.has(next.tag)) setLevel(0);
        // A new voice state replaces a card still showing.
        if (next.tag !== "processing" && next.tag !== "hidden") hudApproval.set(null);
      }),
      listen("transcript-partial", (p) => {
        if (!p || typeof p !== "object") return;
        if (typeof p.text === "string") setPartial(p.text);
        if ("level" in p) setLevel(typeof p.level === "number" && Number.isFinite(p.level) ? Math.min(1, Math.max(0, p.level)) : 0);
        if (typeof p.warming === "boolean") setWarming(p.warming);
      }),
      listen("turn-ended", () => {
        setPartial("");
        setLevel(0);
        setWarming(false);
      }),
      // The page runs a dictation itself and draws its states.
      followDictationKey((tag) => {
        setState({ tag });
        moveCorrection("off");
        setCorrected(false);
        if (!keepsPartial.has(tag)) setPartial("");
        if (!liveStates.has(tag)) setLevel(0);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const show = (tag: string) => {
    setState({ tag });
    if (!keepsPartial.has(tag)) setPartial("");
    if (!liveStates.has(tag)) setLevel(0);
  };
  const startCorrection = async () => {
    if (correction.current !== "off") return;
    moveCorrection("listening");
    setCorrected(false);
    show("dictationListening");
    try {
      await beginCorrection();
    } catch {
      moveCorrection("off");
      show("hidden");
    }
  };
  const endCorrection = async () => {
    if (correction.current !== "listening") return;
    moveCorrection("working");
    show("dictationCleaning");
    const result = await finishCorrection().catch((e): DictationResult => ({ kind: "refused", error: String(e) }));
    moveCorrection("off");
    setCorrected(result.kind === "corrected");
    show(stateAfter(result));
  };

  if (approval) {
    return (
      <div class="hud">
        <div class="hud-card interactive" data-state="approval" role="status" aria-live="polite">
          <ApprovalCard card={approval} />
        </div>
      </div>
    );
  }
  const view = viewOf(state, partial);
  if (correcting === "listening") view.title = "Say the correction…";
  else if (corrected && state.tag === "dictationInserted") view.title = "Corrected";
  const live = liveStates.has(state.tag);
  const canCorrect = state.tag === "dictationInserted" && correcting === "off" && lastDictation() !== null;
  return (
    <div class="hud">
      <div class={`hud-card${state.tag === "hidden" ? " hidden-state" : ""}`} data-state={state.tag} role="status" aria-live="polite">
        <div class={`hud-orb${view.orb ? ` ${view.orb}` : ""}`} aria-hidden="true" />
        <div class="hud-text">
          <div class="hud-title">{view.title}</div>
          <div class="hud-detail">{live && warming && !view.detail ? "Getting ready — keep talking" : view.detail}</div>
          {live ? (
            <div class="hud-level" role="meter" aria-label="Microphone level" aria-valuemin={0} aria-valuemax={100}
              aria-valuenow={Math.round(level * 100)}>
              <div class="hud-level-fill" style={{ width: `${Math.round(level * 100)}%` }} />
            </div>
          ) : null}
        </div>
        {canCorrect || correcting === "listening" ? (
          <div class="hud-actions">
            {canCorrect ? (
              <HudButton kind="correct" label="Correct" name="Correct the inserted text by speaking"
                onPress={() => void startCorrection()} />
            ) : (
              <HudButton kind="approve" label="Done" name="Done: replace the text with the correction"
                onPress={() => void endCorrection()} />
            )}
          </div>
        ) : null}
      </div>
    </div>
  );
}
