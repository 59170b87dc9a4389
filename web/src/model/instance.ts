// The user's assistant instance as the user sees it: not set up yet (with a
// button to set it up), being set up, asleep, waking, ready, or in trouble.
import { invoke } from "@ui/ipc/bridge";
import type { InstanceReply } from "@ui/ipc/records";
import { Cell } from "@ui/lib/cell";
import { clearPlace, report } from "@ui/lib/notices";

export type InstancePhase = "unknown" | "checking" | "none" | "provisioning" | "asleep" | "waking" | "ready" | "waitlisted" | "trouble";

export interface InstanceView {
  phase: InstancePhase;
  reply: InstanceReply | null;
}

/** What the user is shown for an instance the service described. */
export function phaseOf(reply: InstanceReply): InstancePhase {
  switch (reply.status) {
    case "running":
      return reply.connectionHost ? "ready" : "waking";
    case "waking":
      return "waking";
    case "asleep":
    case "deep_sleeping":
    case "deep_asleep":
    case "stopped":
      return "asleep";
    case "created":
    case "provisioning":
    case "admitted":
      return "provisioning";
    case "waitlisted":
      return "waitlisted";
    case "deleted":
      return "none";
    default:
      return "trouble";
  }
}

// The service answers "no instance" as a 404 (or a deleted one); that is a
// state to offer set-up for, not an error.
function isMissing(e: unknown): boolean {
  return typeof e === "string" && (/^http 404\b/.test(e) || e === "assistant not provisioned");
}

/** How the model waits: the page's timers and clock, or a test's. */
export interface Clock {
  now(): number;
  after(ms: number, fn: () => void): () => void;
}

const pageClock: Clock = {
  now: () => Date.now(),
  after: (ms, fn) => {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
};

// While the instance is on its way (set-up, waking, a waiting list) the page
// looks again on its own, sooner at first, so the banner clears soon after
// the service is ready without polling it hard for a set-up that takes
// minutes.
const followUpMs = [2_000, 4_000, 8_000, 15_000];
const waitlistFollowUpMs = 60_000;
/** A state older than this is looked at again when the user comes back to the window. */
export const staleAfterMs = 60_000;

function followUpOf(phase: InstancePhase): "soon" | "slow" | null {
  if (phase === "provisioning" || phase === "waking") return "soon";
  if (phase === "waitlisted") return "slow";
  return null;
}

export class InstanceModel {
  readonly view = new Cell<InstanceView>({ phase: "unknown", reply: null });
  private generation = 0;
  private checkedAt: number | null = null;
  private cancelFollowUp: (() => void) | null = null;
  private followUps = 0;

  constructor(private clock: Clock = pageClock) {}

  clear(): void {
    this.generation++;
    this.stopFollowUp();
    this.checkedAt = null;
    this.view.set({ phase: "unknown", reply: null });
  }

  async check(wake = false): Promise<void> {
    const mine = ++this.generation;
    if (this.view.get().phase === "unknown") this.view.set({ phase: "checking", reply: null });
    try {
      const reply = await invoke("instance_current", wake ? { wake: true } : {});
      if (mine !== this.generation) return;
      clearPlace("instance");
      this.settle({ phase: phaseOf(reply), reply });
    } catch (e) {
      if (mine !== this.generation) return;
      if (isMissing(e)) {
        clearPlace("instance");
        this.settle({ phase: "none", reply: null });
      } else {
        this.settle({ phase: "trouble", reply: this.view.get().reply });
        report("instance", e, "check your assistant");
      }
    }
  }

  async provision(): Promise<void> {
    const mine = ++this.generation;
    this.stopFollowUp();
    this.view.set({ phase: "provisioning", reply: this.view.get().reply });
    try {
      const reply = await invoke("instance_provision");
      if (mine !== this.generation) return;
      clearPlace("instance");
      this.settle({ phase: phaseOf(reply), reply });
    } catch (e) {
      if (mine !== this.generation) return;
      this.settle({ phase: "none", reply: null });
      report("instance", e, "set up your assistant");
    }
  }

  /** The user is back at the window: a state seen long ago is looked at again. */
  userReturned(): void {
    const phase = this.view.get().phase;
    if (phase === "unknown" || phase === "checking") return;
    if (this.cancelFollowUp) return; // a look is already due
    if (this.checkedAt === null || this.clock.now() - this.checkedAt >= staleAfterMs) void this.check();
  }

  /** A reply is waiting for the assistant to wake. */
  replyWaking(): void {
    const v = this.view.get();
    if (v.phase === "unknown" || v.phase === "none") return;
    this.generation++;
    this.stopFollowUp();
    this.view.set({ phase: "waking", reply: v.reply });
  }

  /**
   * A reply ended. One that failed, or that had to wake the assistant, says
   * the instance is not what the page last saw: look again. A reply that
   * found no assistant bound is answered by looking too (a set-up may have
   * finished since), which also offers set-up when there is none.
   */
  replyEnded(outcome: "done" | "failed"): void {
    const phase = this.view.get().phase;
    if (outcome === "failed" || phase !== "ready") void this.check();
  }

  private settle(next: InstanceView): void {
    this.view.set(next);
    this.checkedAt = this.clock.now();
    this.stopFollowUp(false);
    const pace = followUpOf(next.phase);
    if (pace === null) {
      this.followUps = 0;
      return;
    }
    const ms = pace === "slow" ? waitlistFollowUpMs : followUpMs[Math.min(this.followUps, followUpMs.length - 1)]!;
    this.followUps++;
    this.cancelFollowUp = this.clock.after(ms, () => {
      this.cancelFollowUp = null;
      void this.check();
    });
  }

  private stopFollowUp(resetPace = true): void {
    this.cancelFollowUp?.();
    this.cancelFollowUp = null;
    if (resetPace) this.followUps = 0;
  }
}
