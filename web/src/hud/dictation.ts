// The dictation as the HUD page runs it. The dictation key is only
// announced ("hotkey"); the page does the rest: on the press it remembers
// the field and reads what surrounds it while the microphone opens; on the
// release it takes the transcript, has it cleaned for the place it goes,
// and inserts it, never into a password field. The user's words are never
// lost: when the clean-up gives nothing usable, or keeps the user waiting,
// the raw transcript goes in. A tip may follow. A correction is spoken too:
// the service revises the last insertion with it, the revision replaces
// that insertion in place, and the service is told how the user changed it.
import { invoke, listen } from "@ui/ipc/bridge";

interface Context {
  appContext?: string;
  appBundleId?: string;
  windowTitle?: string;
  screenContext?: string;
  recipientHint?: string;
  contextBefore?: string;
  contextAfter?: string;
}

/** What the last dictation put into the application, for a correction. */
export interface LastDictation {
  rawTranscript: string;
  inserted: string;
  appKind: string;
  recipientHint?: string;
  /** Where it went, for the revision of a spoken correction. */
  context?: Context;
}

/** What a finished dictation came to. */
export type DictationResult =
  | { kind: "inserted"; text: string; strategy: string; tip: string }
  | { kind: "corrected"; text: string }
  | { kind: "nothing"; reason?: string }
  | { kind: "refused"; error: string };

/**
 * How long the clean-up may take before the raw words go in instead. The
 * service call itself has no limit, and a user holding the key expects the
 * words in a moment, not whenever a stalled service answers.
 */
export const CLEANUP_PATIENCE_MS = 10_000;

export interface DictationOptions {
  /** Settles when the page stops waiting for the clean-up (tests pass their own). */
  cleanupPatience?: () => Promise<unknown>;
}

const text = (v: unknown) => (typeof v === "string" ? v : undefined);
const quiet = <T,>(p: Promise<T>): Promise<T | null> => p.catch(() => null);

/** The clean-up's answer, or null once the page's patience runs out first. */
function withinPatience<T>(work: Promise<T>, options: DictationOptions): Promise<T | null> {
  if (options.cleanupPatience) return Promise.race([work, options.cleanupPatience().then(() => null)]);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), CLEANUP_PATIENCE_MS);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

type Cleaned = { text?: unknown; fillerOnly?: unknown; appKind?: unknown } | null;

let context: Promise<Context> | null = null;
let last: LastDictation | null = null;

export function lastDictation(): LastDictation | null {
  return last;
}

/** The key went down: remember the field, read its surroundings, start listening. */
export async function beginDictation(): Promise<void> {
  void quiet(invoke("track_dictation_field"));
  context = (async () => {
    const [screen, caret, app] = await Promise.all([
      quiet(invoke("dictation_screen_context", { includeScreen: true })),
      quiet(invoke("dictation_context")),
      quiet(invoke("frontmost_app")),
    ]);
    const s = (screen ?? {}) as Record<string, unknown>;
    const c = (caret ?? {}) as Record<string, unknown>;
    return {
      appContext: text(app),
      appBundleId: text(s.appBundleId),
      windowTitle: text(s.windowTitle),
      screenContext: text(s.screenContext),
      recipientHint: text(s.recipientHint),
      contextBefore: text(c.before),
      contextAfter: text(c.after),
    };
  })();
  await invoke("start_dictation");
}

/** The key came up: transcript, clean-up, insertion, then the tip. */
export async function finishDictation(options: DictationOptions = {}): Promise<DictationResult> {
  const stop = (await invoke("stop_dictation")) as { text?: unknown; reason?: unknown };
  const raw = text(stop?.text) ?? "";
  const ctx = (await (context ?? Promise.resolve({}))) as Context;
  context = null;
  if (!raw.trim()) return { kind: "nothing", reason: text(stop?.reason) };

  const cleaned = (await withinPatience(quiet(invoke("clean_dictation", { transcript: raw, ...ctx })), options)) as Cleaned;
  if (cleaned?.fillerOnly === true) return { kind: "nothing" };
  return insertWords(raw, text(cleaned?.text) || raw, cleaned, ctx);
}

/** Puts the words into the focused field (never a password field), remembers them for a correction, fetches the tip. */
async function insertWords(raw: string, words: string, cleaned: Cleaned, ctx: Context): Promise<DictationResult> {
  if ((await quiet(invoke("focused_field"))) === "secure") {
    return { kind: "refused", error: "permission denied: focused field is secure; refusing to insert" };
  }
  let outcome: { strategy?: unknown };
  try {
    outcome = (await invoke("insert_text", { text: words })) as { strategy?: unknown };
  } catch (error) {
    return { kind: "refused", error: typeof error === "string" ? error : String(error) };
  }
  const strategy = text(outcome?.strategy) ?? "";
  last = { rawTranscript: raw, inserted: words, appKind: text(cleaned?.appKind) ?? "", recipientHint: ctx.recipientHint, context: ctx };
  const tip = (await quiet(invoke("dictation_upsell", { transcript: raw, appContext: ctx.appContext }))) as
    | { tip?: unknown }
    | null;
  return { kind: "inserted", text: words, strategy, tip: text(tip?.tip) ?? "" };
}

/** A spoken correction of the last dictation starts: the microphone opens at once. */
export async function beginCorrection(): Promise<void> {
  if (!last) throw "nothing to correct";
  await invoke("start_dictation");
}

/**
 * The spoken correction ends: the service revises the last insertion with
 * it, and the revision replaces that insertion and is reported. When the
 * insertion can no longer be found where it was put (the caret moved, the
 * text changed), the revision goes in at the caret like a dictation, so
 * the words are not lost.
 */
export async function finishCorrection(options: DictationOptions = {}): Promise<DictationResult> {
  const previous = last;
  const stop = (await invoke("stop_dictation")) as { text?: unknown; reason?: unknown };
  const spoken = text(stop?.text) ?? "";
  if (!previous || !spoken.trim()) return { kind: "nothing", reason: text(stop?.reason) };
  const ctx = previous.context ?? {};
  const cleaned = (await withinPatience(
    quiet(invoke("clean_dictation", { transcript: spoken, ...ctx, mode: "revise", previousText: previous.inserted })),
    options,
  )) as Cleaned;
  if (cleaned?.fillerOnly === true) return { kind: "nothing" };
  const revised = text(cleaned?.text) || spoken;
  if (revised === previous.inserted) return { kind: "nothing" };
  if (await correctLastDictation(revised)) return { kind: "corrected", text: revised };
  return insertWords(spoken, revised, cleaned, ctx);
}

/** The user's correction of the last dictation: replaced in place, and reported. */
export async function correctLastDictation(corrected: string): Promise<boolean> {
  const previous = last;
  if (!previous || !corrected || corrected === previous.inserted) return false;
  const replaced = (await quiet(invoke("replace_last_insertion", { previous: previous.inserted, replacement: corrected }))) === true;
  if (!replaced) return false;
  last = { ...previous, inserted: corrected };
  void quiet(
    invoke("post_dictation_correction", {
      rawTranscript: previous.rawTranscript,
      inserted: previous.inserted,
      corrected,
      appKind: previous.appKind,
      recipientHint: previous.recipientHint,
    }),
  );
  return true;
}

/** The HUD state a dictation's result leaves on screen. */
export function stateAfter(result: DictationResult): string {
  if (result.kind === "corrected") return "dictationInserted";
  if (result.kind !== "inserted") return "hidden";
  return result.strategy === "clipboardPaste" ? "dictationCopied" : "dictationInserted";
}

/** Runs dictations from the dictation key's presses and releases, telling `show` what the HUD should draw. */
export function followDictationKey(
  show: (tag: string) => void,
  onResult: (result: DictationResult) => void = () => {},
  options: DictationOptions = {},
): () => void {
  let running: Promise<void> = Promise.resolve();
  let held = false;
  return listen("hotkey", (p) => {
    const event = (p ?? {}) as { role?: unknown; phase?: unknown };
    if (event.role !== "dictation") return;
    if (event.phase === "press" && !held) {
      held = true;
      show("dictationListening");
      running = beginDictation().catch(() => show("hidden"));
    } else if (event.phase === "release" && held) {
      held = false;
      void running.then(async () => {
        show("dictationCleaning");
        const result = await finishDictation(options).catch((e): DictationResult => ({ kind: "refused", error: String(e) }));
        show(stateAfter(result));
        onResult(result);
      });
    }
  });
}
