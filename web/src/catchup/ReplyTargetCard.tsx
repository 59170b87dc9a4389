// The reply-target picker: Kelu could not tell which message a reply should
// answer, so it lists the candidates and the user picks one or dismisses it.
import { useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { describeError, type UserError } from "@ui/ipc/errors";
import { useCell } from "@ui/lib/cell";
import type { ChatMessage } from "@ui/ipc/records";
import { registerCard, type CardProps } from "@ui/cards/registry";
import { candidateLines, pickerState, withStatus } from "./model";

export function ReplyTargetCard({ message }: CardProps) {
  const payload = useCell(message.payloadJson);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<UserError | null>(null);
  const lines = candidateLines(payload);
  const { status, picked } = pickerState(payload);

  // The card shows what the service now holds: the saved card a pick
  // answers with, or the status a dismissal wrote.
  async function act(action: () => Promise<unknown>, what: string, done: (reply: unknown) => string | null) {
    setBusy(true);
    setError(null);
    try {
      message.payloadJson.set(done(await action()));
    } catch (e) {
      setError(describeError(e, what));
    }
    setBusy(false);
  }

  return (
    <div class="card" role="group" aria-label="Which message should the reply answer?" data-testid="reply-target-picker">
      <div class="label">Which message should the reply answer?</div>
      {lines.length === 0 ? <p>No messages to choose from.</p> : (
        <ul>
          {lines.map((line, i) => (
            <li key={i} class="row">
              <span>{line}</span>
              {picked === i && status === "picked" ? <strong> (chosen)</strong> : (
                <button class="ghost" disabled={busy} aria-label={`Reply to: ${line}`} data-testid="reply-target-pick"
                  onClick={() => void act(() => invoke("pick_reply_target", { messageId: message.id, candidateIndex: i }), "choose this message",
                    (saved) => (saved as ChatMessage).payloadJson)}>
                  Reply to this
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {status === "dismissed" ? <p>Dismissed.</p> : (
        <button class="ghost" disabled={busy} data-testid="reply-target-dismiss"
          onClick={() => void act(() => invoke("dismiss_reply_target", { messageId: message.id }), "dismiss this choice",
            () => withStatus(payload, "dismissed"))}>
          Dismiss
        </button>
      )}
      {error && <p role="alert">{error.text}</p>}
    </div>
  );
}

registerCard("replyTargetPicker", ReplyTargetCard);
