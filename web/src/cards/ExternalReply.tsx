// A reply someone wrote in Slack to a message sent from this thread,
// brought here by the native side's Slack mirror: who wrote it, and what.
import { useCell } from "@ui/lib/cell";
import { parsePayload } from "./ProposalCard";
import { registerCard, type CardProps } from "./registry";

export function replySender(payloadJson: string | null): string {
  const name = parsePayload(payloadJson).senderName;
  return typeof name === "string" && name !== "" ? name : "Reply";
}

function ExternalReply({ message }: CardProps) {
  const body = useCell(message.body);
  const payload = useCell(message.payloadJson);
  return (
    <div class="external-reply">
      <div class="proposal-title">
        {replySender(payload)} <span class="muted">replied on Slack</span>
      </div>
      <div class="text">{body}</div>
    </div>
  );
}

registerCard("externalReply", ExternalReply);
