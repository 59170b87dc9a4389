import { useCell } from "@ui/lib/cell";
import type { InstancePhase } from "@ui/model/instance";
import { Notices } from "./Notices";
import { useApp } from "./context";

const words: Record<InstancePhase, string | null> = {
  unknown: null,
  checking: "Checking your assistant…",
  none: "Your assistant is not set up yet.",
  provisioning: "Setting up your assistant… This can take a minute.",
  asleep: "Your assistant is asleep. It wakes when you send a message.",
  waking: "Waking your assistant…",
  ready: null,
  waitlisted: "You are on the waiting list for an assistant.",
  trouble: "Your assistant is not reachable right now.",
};

/** The assistant's instance, in view whenever it is not simply ready. */
export function InstanceBanner() {
  const app = useApp();
  const view = useCell(app.instance.view);
  const text = words[view.phase];
  const busy = view.phase === "checking" || view.phase === "provisioning" || view.phase === "waking";
  return (
    <div class="instance-area">
      <Notices place="instance" />
      {text && (
        <div class={`instance-banner phase-${view.phase}`} data-testid="instance" data-phase={view.phase} role="status" aria-busy={busy ? "true" : undefined}>
          {busy && <span class="spinner" aria-hidden="true" />}
          <span>
            {text}
            {view.phase === "waitlisted" && view.reply?.waitlistPosition != null && ` Position ${view.reply.waitlistPosition}${view.reply.waitlistTotal != null ? ` of ${view.reply.waitlistTotal}` : ""}.`}
          </span>
          {view.phase === "none" && (
            <button class="primary" data-testid="provision" aria-label="Set up my assistant" onClick={() => app.instance.provision()}>
              Set up my assistant
            </button>
          )}
          {(view.phase === "asleep" || view.phase === "trouble") && (
            <button aria-label="Wake my assistant" onClick={() => app.instance.check(true)}>
              {view.phase === "asleep" ? "Wake now" : "Try again"}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
