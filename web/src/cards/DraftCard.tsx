// Replies the assistant drafted for the user: an e-mail, a Slack message or
// a plain draft on some channel. The card shows who the reply goes to and
// what it says; Send delivers it once through `send_draft`, and the thread
// is listed again so the card shows what was written back (sent, or why
// not).
import { useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { describeError, type UserError } from "@ui/ipc/errors";
import { useCell } from "@ui/lib/cell";
import { registerCard, type CardProps } from "./registry";
import { parsePayload } from "./ProposalCard";
import { useCardCommand } from "./command";
import { ErrorNotice } from "@ui/main/ErrorNotice";

type Payload = Record<string, unknown>;
type DraftKind = "email" | "slack" | "plain";

export interface DraftView {
  kind: DraftKind;
  title: string;
  /** Label and value rows: who it goes to, the subject, the sending account. */
  recipients: [string, string][];
  body: string;
  sent: boolean;
  failure: string | null;
}

const str = (p: Payload, key: string): string => (typeof p[key] === "string" ? (p[key] as string).trim() : "");

function person(value: unknown): string {
  if (!value || typeof value !== "object") return "";
  const r = value as Payload;
  const address = str(r, "address");
  const name = str(r, "displayName");
  if (!address) return name;
  return name && name !== address ? `${name} <${address}>` : address;
}

const channelNames: Record<string, string> = { slack: "Slack", email: "E-mail", teams: "Teams", outlook: "Outlook" };

/** What a draft card shows, from its kind, payload and message status. */
export function draftView(kind: string | null, payload: Payload, messageStatus: string): DraftView {
  const failed = payload.status === "failed";
  const failure = failed ? (typeof payload.errorMessage === "string" ? payload.errorMessage : "Send failed.") : null;
  if (kind === "emailProposal") {
    const cc = Array.isArray(payload.cc) ? payload.cc.map(person).filter(Boolean) : [];
    const rows: [string, string][] = [["To", person(payload.to) || "No recipient yet"]];
    if (cc.length) rows.push(["Cc", cc.join(", ")]);
    if (str(payload, "subject")) rows.push(["Subject", str(payload, "subject")]);
    const from = str(payload, "fromAccountKey") || str(payload, "fromAccountEmail");
    if (from) rows.push(["From", from]);
    const body = typeof payload.body === "string" ? payload.body : "";
    return { kind: "email", title: "E-mail draft", recipients: rows, body, sent: payload.status === "applied", failure };
  }
  if (kind === "slackProposal") {
    const name = str(payload, "displayName");
    const target = str(payload, "target");
    const to = name && target && name !== target ? `${name} (${target})` : name || target;
    const rows: [string, string][] = [["To", to || "No recipient yet"]];
    if (str(payload, "threadTs")) rows.push(["Where", "In the thread"]);
    if (str(payload, "account")) rows.push(["From", str(payload, "account")]);
    const body = typeof payload.body === "string" ? payload.body : "";
    return { kind: "slack", title: "Slack draft", recipients: rows, body, sent: payload.status === "applied", failure };
  }
  const recipient = str(payload, "recipient");
  const handle = str(payload, "recipientHandle");
  const channel = typeof payload.channel === "string" ? payload.channel : "";
  const rows: [string, string][] = [
    ["To", recipient && handle && recipient !== handle ? `${recipient} (${handle})` : recipient || handle || "No recipient yet"],
  ];
  if (channel) rows.push(["Via", channelNames[channel] ?? channel]);
  const body = typeof payload.body === "string" ? payload.body : "";
  return { kind: "plain", title: "Draft", recipients: rows, body, sent: messageStatus === "sent", failure: null };
}

/** A send's rejection in words; a send that may have gone out never reads as a plain failure. */
export function sendFailure(error: unknown): UserError {
  const described = describeError(error, "send this draft");
  const detail = described.detail;
  if (detail.startsWith("Sent, but")) return { text: detail, detail };
  if (/timed out/i.test(detail)) {
    return {
      text: "The service did not answer in time, so this message may or may not have gone out. Check the conversation before sending it again.",
      detail,
    };
  }
  return described;
}

export function DraftCard({ message }: CardProps) {
  const payload = parsePayload(useCell(message.payloadJson));
  const view = draftView(message.kind, payload, useCell(message.status));
  const { busy, failure: error, run } = useCardCommand(message.sessionId);
  // A refused send of a plain draft is not written into its card: the
  // answer itself is what the card shows until the next send.
  const [refusal, setRefusal] = useState<string | null>(null);
  const [sentHere, setSentHere] = useState(false);
  const sent = view.sent || sentHere;
  const failure = refusal ?? view.failure;

  // A second click while a send runs is refused by the card's one command at
  // a time: it would deliver the message twice.
  async function send() {
    if (sent) return;
    await run(sendFailure, async () => {
      const reply = await invoke("send_draft", { messageId: message.id });
      if (reply.status === "applied") {
        setRefusal(null);
        setSentHere(true);
      } else {
        setRefusal(typeof reply.confirmation === "string" ? reply.confirmation : "Send failed.");
      }
    });
  }

  const state = busy ? "sending" : sent ? "sent" : failure ? "failed" : "draft";
  const stateText = { sending: "Sending…", sent: "Sent", failed: "Not sent", draft: "Draft" }[state];
  const headingId = `draft-${message.id}-title`;
  return (
    <article class="proposal draft-card" data-status={state} aria-labelledby={headingId} aria-busy={busy ? "true" : undefined}>
      <header class="proposal-head">
        <span class="proposal-title" id={headingId}>
          {view.title}
        </span>
        <span class={`proposal-status status-${state === "sent" ? "applied" : state}`} data-testid="draft-state" aria-live="polite">
          {stateText}
        </span>
      </header>
      <dl class="proposal-fields" data-testid="draft-recipients">
        {view.recipients.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <div class="draft-body" data-testid="draft-body" aria-label="Message">
        {view.body.trim() ? view.body : <em>Empty draft</em>}
      </div>
      {failure && !sent && (
        <div class="proposal-error" role="alert" data-testid="draft-failure">
          {failure}
        </div>
      )}
      {error && <ErrorNotice error={error} testId="draft-error" />}
      {!sent && (
        <div class="proposal-actions">
          <button disabled={busy} data-testid="draft-send" onClick={() => void send()}>
            {busy ? "Sending…" : failure ? "Try again" : "Send"}
          </button>
        </div>
      )}
    </article>
  );
}

for (const kind of ["emailProposal", "slackProposal", "draft", "email", "slack"]) registerCard(kind, DraftCard);
