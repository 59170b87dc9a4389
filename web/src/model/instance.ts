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

export class InstanceModel {
  readonly view = new Cell<InstanceView>({ phase: "unknown", reply: null });
  private generation = 0;

  clear(): void {
    this.generation++;
    this.view.set({ phase: "unknown", reply: null });
  }

  async check(wake = false): Promise<void> {
    const mine = ++this.generation;
    if (this.view.get().phase === "unknown") this.view.set({ phase: "checking", reply: null });
    try {
      const reply = await invoke("instance_current", wake ? { wake: true } : {});
      if (mine !== this.generation) return;
      clearPlace("instance");
      this.view.set({ phase: phaseOf(reply), reply });
    } catch (e) {
      if (mine !== this.generation) return;
      if (isMissing(e)) {
        clearPlace("instance");
        this.view.set({ phase: "none", reply: null });
      } else {
        this.view.set({ phase: "trouble", reply: this.view.get().reply });
        report("instance", e, "check your assistant");
      }
    }
  }

  async provision(): Promise<void> {
    const mine = ++this.generation;
    this.view.set({ phase: "provisioning", reply: this.view.get().reply });
    try {
      const reply = await invoke("instance_provision");
      if (mine !== this.generation) return;
      clearPlace("instance");
      this.view.set({ phase: phaseOf(reply), reply });
    } catch (e) {
      if (mine !== this.generation) return;
      this.view.set({ phase: "none", reply: null });
      report("instance", e, "set up your assistant");
    }
  }

  /** A reply failed for want of an instance. */
  notProvisioned(): void {
    this.generation++;
    this.view.set({ phase: "none", reply: null });
  }
}
