// Cards the assistant proposes and the user approves here: scheduled jobs,
// reminders, skills, integration writes and connections, personal tasks.
// A card shows its fields, its status and its error; Approve, Reject and
// Edit call the card commands, and the thread is listed again afterwards so
// the card shows what was written back (status, result keys, error).
import { useRef, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { describeError, type UserError } from "@ui/ipc/errors";
import { useCell } from "@ui/lib/cell";
import { useApp } from "@ui/main/context";
import { registerCard, type CardProps } from "./registry";

type Payload = Record<string, unknown>;

export function parsePayload(text: string | null): Payload {
  if (!text) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Payload) : {};
  } catch {
    return {};
  }
}

/** Keys the native side writes after an approval, with their labels. */
export const resultKeys: Record<string, string> = {
  savedSkillId: "Skill",
  jobId: "Job",
  responseStatus: "Reply status",
  modifiedCount: "Messages changed",
  issueIdentifier: "Issue",
  issueUrl: "Issue link",
  approvalToken: "Approval",
  fileId: "File",
  webViewLink: "File link",
  conferencingUrl: "Meeting link",
  completedAt: "Completed",
};
const bookkeeping = new Set(["status", "errorMessage", "taskMeta", "placeholderUnfilled", ...Object.keys(resultKeys)]);

interface KindInfo {
  title: string;
  /** How the card is approved. */
  approve: "apply" | "write" | "connect" | "task" | "none";
  /** Which fields Edit offers: the skill's own, or the card's "body". */
  edit: "skill" | "body" | "none";
}

const skill: KindInfo = { title: "Save a skill", approve: "apply", edit: "skill" };
const kinds: Record<string, KindInfo> = {
  cron: { title: "Scheduled job", approve: "apply", edit: "body" },
  cronProposal: { title: "Scheduled job", approve: "apply", edit: "body" },
  reminder: { title: "Reminder", approve: "apply", edit: "body" },
  reminderProposal: { title: "Reminder", approve: "apply", edit: "body" },
  calendar: { title: "Calendar event", approve: "apply", edit: "body" },
  calendarProposal: { title: "Calendar event", approve: "apply", edit: "body" },
  save_skill_proposal: skill,
  integration_write: { title: "Integration write", approve: "write", edit: "none" },
  connect_integration: { title: "Connect a service", approve: "connect", edit: "none" },
  personal_task: { title: "Task", approve: "task", edit: "body" },
};

function show(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (Array.isArray(value) && value.every((v) => typeof v === "string")) return value.join(", ");
  return JSON.stringify(value);
}

function fieldLabel(key: string): string {
  const words = key.replace(/([a-z])([A-Z])/g, "$1 $2").replace(/_/g, " ").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function ProposalCard({ message }: CardProps) {
  const app = useApp();
  const info = kinds[message.kind ?? ""] ?? { title: message.kind ?? "Card", approve: "none", edit: "none" };
  const payload = parsePayload(useCell(message.payloadJson));
  const [busy, setBusy] = useState(false);
  const inFlight = useRef(false);
  const [failure, setFailure] = useState<UserError | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [secret, setSecret] = useState("");
  const [reply, setReply] = useState<string | null>(null);

  const status = typeof payload.status === "string" ? payload.status : "pending";
  const errorMessage = typeof payload.errorMessage === "string" ? payload.errorMessage : null;
  const card = { messageId: message.id, sessionId: message.sessionId, payloadJson: message.payloadJson.get() };

  // One command at a time per card: a second click while one runs would
  // carry the effect out twice. The flag is a ref, not state, so that two
  // clicks before the next render still see it.
  async function run(action: string, command: () => Promise<unknown>) {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setFailure(null);
    try {
      await command();
      await app.conversation.load(message.sessionId);
    } catch (e) {
      setFailure(describeError(e, action));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }

  const approve = () =>
    run("approve this card", async () => {
      if (info.approve === "write") {
        const r = await invoke("apply_integration_write", card);
        setReply(r.responseBody);
      } else if (info.approve === "connect") {
        await invoke("connect_integration", { ...card, secret });
        setSecret("");
      } else {
        await invoke("apply_proposal", { ...card, kind: message.kind });
      }
    });
  const reject = () => run("reject this card", () => invoke("reject_proposal", { ...card, kind: message.kind }));
  const saveEdit = (text: string) =>
    run("edit this card", async () => {
      await invoke("update_proposal_body", { ...card, kind: message.kind, body: text });
      setEditing(null);
    });
  const done = typeof payload.completedAt === "string";
  const toggleTask = () =>
    run("update this task", () =>
      invoke("set_personal_task_complete", { messageId: message.id, sessionId: message.sessionId, payloadJson: card.payloadJson, complete: !done }),
    );

  const fields = Object.entries(payload).filter(([k, v]) => !bookkeeping.has(k) && show(v) !== "");
  const results = Object.entries(resultKeys).filter(([k]) => payload[k] !== undefined && payload[k] !== null && k !== "completedAt");
  const startEdit = () =>
    setEditing(
      info.edit === "skill"
        ? JSON.stringify({ name: payload.name ?? "", description: payload.description ?? "", instructions: payload.instructions ?? "", triggers: payload.triggers ?? [] }, null, 2)
        : show(payload.body),
    );

  return (
    <div class="proposal" data-status={status} aria-busy={busy ? "true" : undefined}>
      <header class="proposal-head">
        <span class="proposal-title">{info.title}</span>
        <span class={`proposal-status status-${status}`} data-testid="card-status">
          {status}
        </span>
      </header>
      {fields.length > 0 && (
        <dl class="proposal-fields">
          {fields.map(([k, v]) => (
            <div key={k}>
              <dt>{fieldLabel(k)}</dt>
              <dd>{show(v)}</dd>
            </div>
          ))}
        </dl>
      )}
      {results.length > 0 && (
        <dl class="proposal-results" data-testid="card-results">
          {results.map(([k, label]) => (
            <div key={k}>
              <dt>{label}</dt>
              <dd>{show(payload[k])}</dd>
            </div>
          ))}
        </dl>
      )}
      {reply && <pre class="proposal-reply">{reply}</pre>}
      {errorMessage && (
        <div class="proposal-error" role="alert" data-testid="card-error">
          {errorMessage}
        </div>
      )}
      {failure && (
        <div class="notice" role="alert">
          <span class="notice-text">{failure.text}</span>
          <details class="notice-detail">
            <summary>Details</summary>
            <code>{failure.detail}</code>
          </details>
        </div>
      )}
      {editing !== null ? (
        <div class="proposal-edit">
          <textarea
            aria-label={`Edit ${info.title}`}
            data-testid="card-edit-text"
            value={editing}
            onInput={(e) => setEditing((e.target as HTMLTextAreaElement).value)}
          />
          <button disabled={busy} onClick={() => void saveEdit(editing)}>Save</button>
          <button class="ghost" disabled={busy} onClick={() => setEditing(null)}>Cancel</button>
        </div>
      ) : (
        <div class="proposal-actions">
          {info.approve === "connect" && (
            <input
              type="password"
              autocomplete="off"
              aria-label="API key"
              data-testid="card-secret"
              value={secret}
              onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
            />
          )}
          {info.approve === "task" ? (
            <button disabled={busy} data-testid="card-complete" onClick={() => void toggleTask()}>
              {done ? "Reopen" : "Mark done"}
            </button>
          ) : (
            info.approve !== "none" && (
              <button disabled={busy} data-testid="card-approve" onClick={() => void approve()}>
                {status === "failed" ? "Try again" : "Approve"}
              </button>
            )
          )}
          {info.edit !== "none" && (
            <button class="ghost" disabled={busy} data-testid="card-edit" onClick={startEdit}>
              Edit
            </button>
          )}
          {info.approve !== "task" && (
            <button class="ghost" disabled={busy} data-testid="card-reject" onClick={() => void reject()}>
              Reject
            </button>
          )}
        </div>
      )}
    </div>
  );
}

for (const kind of Object.keys(kinds)) registerCard(kind, ProposalCard);
