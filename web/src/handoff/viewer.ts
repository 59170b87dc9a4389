// The hand-off viewer's logic, without markup: the frame loop that long-polls
// the next frame, and the input gatherer that turns pointer, wheel and key
// activity into the remote browser's events and sends them in batches.
import { invoke } from "@ui/ipc/bridge";

export interface Frame {
  b64: string;
  seq: number;
  url: string;
  width: number;
  height: number;
}

export type InputEvent =
  | { t: "move"; x: number; y: number }
  | { t: "down" | "up"; x: number; y: number; button: "left" | "right" }
  | { t: "wheel"; dx: number; dy: number; x: number; y: number }
  | { t: "text"; b64: string }
  | { t: "key"; key: string };

/** Keys the remote page receives as keys rather than as typed text. */
const plainKeys = new Set(["Enter", "Tab", "Backspace", "Escape", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown",
  "Delete", "Home", "End", "PageUp", "PageDown"]);
const shiftKeys = new Set(["Tab", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]);
const controlKeys = new Set(["a", "z", "Backspace"]);

/** The special key a keydown stands for, or null (typed text, or nothing we send). */
export function specialKey(key: string, shift: boolean, control: boolean): string | null {
  if (control) return controlKeys.has(key) ? `Control+${key}` : null;
  if (shift && shiftKeys.has(key)) return `Shift+${key}`;
  return plainKeys.has(key) ? key : null;
}

/** Base64 of the text's UTF-8 bytes. */
export function utf8Base64(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export const maxBatch = 50;
const moveEveryMs = 250;
const wheelWindowMs = 100;
const textWindowMs = 80;
const maxTextChars = 200;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}
const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

/**
 * Gathers input and sends it. Moves are sent only while a button is held,
 * at most one per 250 ms (the latest position wins); a press or release
 * follows a move to its own point; wheel steps are summed over 100 ms;
 * typed characters are gathered for 80 ms or up to 200 characters.
 */
export class InputGatherer {
  private queue: InputEvent[] = [];
  private held = false;
  private lastMoveAt = -Infinity;
  private pendingMove: { x: number; y: number } | null = null;
  private moveTimer: unknown = null;
  private wheel: { dx: number; dy: number; x: number; y: number } | null = null;
  private wheelTimer: unknown = null;
  private text = "";
  private textTimer: unknown = null;
  private sending = false;
  private stopped = false;
  /** False once the page reported that typing would go into a password field. */
  typingAllowed = true;

  constructor(
    private readonly send: (events: InputEvent[]) => Promise<unknown>,
    private readonly timers: Timers = realTimers,
  ) {}

  stop(): void {
    this.stopped = true;
    for (const t of [this.moveTimer, this.wheelTimer, this.textTimer]) if (t !== null) this.timers.clearTimeout(t);
    this.queue = [];
  }

  move(x: number, y: number): void {
    if (!this.held) return;
    const wait = this.lastMoveAt + moveEveryMs - this.timers.now();
    if (wait <= 0) {
      this.lastMoveAt = this.timers.now();
      this.push({ t: "move", x, y });
      return;
    }
    this.pendingMove = { x, y };
    if (this.moveTimer === null) {
      this.moveTimer = this.timers.setTimeout(() => {
        this.moveTimer = null;
        const at = this.pendingMove;
        this.pendingMove = null;
        if (at && this.held) {
          this.lastMoveAt = this.timers.now();
          this.push({ t: "move", ...at });
        }
      }, wait);
    }
  }

  button(kind: "down" | "up", x: number, y: number, button: "left" | "right"): void {
    this.flushText();
    this.held = kind === "down";
    this.pendingMove = null;
    this.lastMoveAt = this.timers.now();
    this.queue.push({ t: "move", x, y });
    this.push({ t: kind, x, y, button });
  }

  scroll(dx: number, dy: number, x: number, y: number): void {
    if (!this.wheel) this.wheel = { dx: 0, dy: 0, x, y };
    this.wheel.dx += dx;
    this.wheel.dy += dy;
    this.wheel.x = x;
    this.wheel.y = y;
    if (this.wheelTimer === null) {
      this.wheelTimer = this.timers.setTimeout(() => {
        this.wheelTimer = null;
        const w = this.wheel;
        this.wheel = null;
        if (w && (Math.round(w.dx) !== 0 || Math.round(w.dy) !== 0)) {
          this.push({ t: "wheel", dx: Math.round(w.dx), dy: Math.round(w.dy), x: w.x, y: w.y });
        }
      }, wheelWindowMs);
    }
  }

  type(chars: string): void {
    if (!this.typingAllowed) return;
    for (const c of chars) {
      this.text += c;
      if ([...this.text].length >= maxTextChars) this.flushText();
    }
    if (this.text && this.textTimer === null) {
      this.textTimer = this.timers.setTimeout(() => {
        this.textTimer = null;
        this.flushText();
      }, textWindowMs);
    }
  }

  key(name: string): void {
    this.flushText();
    this.push({ t: "key", key: name });
  }

  private flushText(): void {
    if (this.textTimer !== null) {
      this.timers.clearTimeout(this.textTimer);
      this.textTimer = null;
    }
    if (!this.text) return;
    const text = this.text;
    this.text = "";
    if (this.typingAllowed) this.push({ t: "text", b64: utf8Base64(text) });
  }

  private push(event: InputEvent): void {
    if (this.stopped) return;
    this.queue.push(event);
    void this.drain();
  }

  /** One batch in flight at a time, so events reach the page in order. */
  private async drain(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    try {
      while (this.queue.length > 0 && !this.stopped) {
        const batch = this.queue.splice(0, maxBatch);
        await this.send(batch);
      }
    } finally {
      this.sending = false;
    }
  }
}

export type FrameLoopEnd = "ended" | "failed" | "stopped";

/**
 * Long-polls frames until the hand-off ends: a null reply polls again at
 * once, a failed poll waits a second and tries again, and eight failures in
 * a row give up.
 */
export async function runFrameLoop(
  handoffId: string,
  onFrame: (frame: Frame) => void,
  shouldStop: () => boolean,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<FrameLoopEnd> {
  let since = 0;
  let failures = 0;
  while (!shouldStop()) {
    let reply: unknown;
    try {
      reply = await invoke("handoff_frame", { handoffId, since });
      failures = 0;
    } catch {
      if (++failures >= 8) return "failed";
      await wait(1000);
      continue;
    }
    if (shouldStop()) break;
    if (reply === null || typeof reply !== "object") continue;
    if ((reply as { ended?: unknown }).ended === true) return "ended";
    const frame = reply as Frame;
    if (typeof frame.b64 === "string" && typeof frame.seq === "number") {
      since = frame.seq;
      onFrame(frame);
    }
  }
  return "stopped";
}
