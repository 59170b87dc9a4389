// The command road every card's buttons share.
import { useRef, useState } from "preact/hooks";
import { describeError, type UserError } from "@ui/ipc/errors";
import { useApp } from "@ui/main/context";

export interface CardCommand {
  busy: boolean;
  failure: UserError | null;
  setFailure: (failure: UserError | null) => void;
  /**
   * Runs `command`, then lists the thread again so the card shows what was
   * written back. `action` names what was being done ("approve this card"),
   * or turns a rejection into words itself.
   */
  run: (action: string | ((error: unknown) => UserError), command: () => Promise<unknown>) => Promise<void>;
}

export function useCardCommand(sessionId: string): CardCommand {
  const app = useApp();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<UserError | null>(null);
  // One command at a time per card: a second click while one runs would
  // carry the effect out twice. The flag is a ref, not state, so that two
  // clicks before the next render still see it.
  const inFlight = useRef(false);

  async function run(action: string | ((error: unknown) => UserError), command: () => Promise<unknown>) {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setFailure(null);
    try {
      await command();
      await app.conversation.load(sessionId);
    } catch (e) {
      setFailure(typeof action === "string" ? describeError(e, action) : action(e));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }

  return { busy, failure, setFailure, run };
}
