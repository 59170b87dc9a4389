// Cards the assistant proposes and the user approves here: scheduled jobs,
// reminders, skills, integration writes and connections, personal tasks.
// A card shows its fields, its status and its error; Approve, Reject and
// Edit call the card commands, and the thread is listed again afterwards so
// the card shows what was written back (status, result keys, error).
import { useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { useCell } from "@ui/lib/cell";
import { registerCard, type CardProps } from "./registry";
import { useCardCommand } from "./command";
import { ErrorNotice } from "@ui/main/ErrorNotice";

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
// Not shown as fields: bookkeeping, and file content (its size is in the
// summary; the raw base64 means nothing to a reader).
const bookkeeping = new Set(["status", "errorMessage", "taskMeta", "placeholderUnfilled", "contentBase64", ...Object.keys(resultKeys)]);

interface KindInfo {
  title: string;
  /** One plain sentence of what approving the card does. */
  summary?: (p: Payload) => string | null;
  /** How the card is approved. */
  approve: "apply" | "write" | "connect" | "task" | "none";
  /** Which fields Edit offers: the skill's own, or the card's "body". */
  edit: "skill" | "body" | "none";
}

const skill: KindInfo = { title: "Save a skill", approve: "apply", edit: "skill" };

const text = (p: Payload, key: string): string => (typeof p[key] === "string" ? (p[key] as string).trim() : "");
const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

function gmailSummary(p: Payload): string | null {
  const verbs: Record<string, string> = { archive: "Archive", mark_read: "Mark as read:", mark_unread: "Mark as unread:" };
  const verb = verbs[text(p, "action").toLowerCase()];
  if (!verb) return null;
  const ids = Array.isArray(p.messageIds) ? p.messageIds.filter((id) => typeof id === "string" && id.trim()) : [];
  const what = text(p, "threadId") ? "one conversation" : plural(ids.length, "message");
  const account = text(p, "fromAccountKey") || text(p, "fromAccountEmail") || text(p, "account");
  return `${verb} ${what} in Gmail${account ? ` (${account})` : ""}.`;
}

const linearPriorities = ["No priority", "Urgent", "High", "Medium", "Low"];
function linearSummary(p: Payload): string | null {
  const title = text(p, "title");
  if (!title) return null;
  const priority = typeof p.priority === "number" ? linearPriorities[p.priority] : undefined;
  return `Create the Linear issue “${title}”${priority ? ` (${priority})` : ""}.`;
}

/** The decoded size of base64 text, in words. */
function contentSize(p: Payload): string | null {
  const b64 = typeof p.contentBase64 === "string" ? p.contentBase64.replace(/\s/g, "") : "";
  if (!b64) return null;
  const bytes = Math.floor((b64.length * 3) / 4) - (b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0);
  if (bytes < 1024) return plural(bytes, "byte");
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function driveSummary(p: Payload): string | null {
  const size = contentSize(p);
  const sized = size ? ` (${size})` : "";
  const file = text(p, "filename");
  const folder = text(p, "destinationFolderId");
  const into = folder && folder !== "root" ? " in the chosen folder" : "";
  switch (p.action) {
    case "create_folder": return `Create the folder “${file}” in Google Drive${into}.`;
    case "save": return `Upload “${file}”${sized} to Google Drive${into}.`;
    case "update": return `Replace a Drive file's content${sized}.`;
    case "rename": return `Rename a Drive file to “${text(p, "newName")}”.`;
    case "delete": return "Move a Drive file to the trash.";
    case "move": return "Move a Drive file to another folder.";
    default: return null;
  }
}

function calendarSummary(p: Payload): string | null {
  const title = text(p, "title");
  if (!title) return null;
  const guests = Array.isArray(p.attendees) ? p.attendees.filter((a) => a && typeof a === "object" && typeof (a as Payload).email === "string").length : 0;
  return `Add “${title}” to Google Calendar${guests ? ` and invite ${plural(guests, "guest")} with a Meet link` : ""}.`;
}

function purchaseSummary(p: Payload): string | null {
  const label = text(p, "label");
  if (!label) return null;
  const total = text(p, "total");
  const site = text(p, "site");
  return `Allow the payment “${label}”${total ? ` of ${total}` : ""}${site ? ` on ${site}` : ""}.`;
}

const gmail: KindInfo = { title: "Gmail action", approve: "apply", edit: "none", summary: gmailSummary };
const linear: KindInfo = { title: "Linear issue", approve: "apply", edit: "body", summary: linearSummary };
const drive: KindInfo = { title: "Google Drive", approve: "apply", edit: "none", summary: driveSummary };
const calendar: KindInfo = { title: "Calendar event", approve: "apply", edit: "body", summary: calendarSummary };
const kinds: Record<string, KindInfo> = {
  cron: { title: "Scheduled job", approve: "apply", edit: "body" },
  cronProposal: { title: "Scheduled job", approve: "apply", edit: "body" },
  reminder: { title: "Reminder", approve: "apply", edit: "body" },
  reminderProposal: { title: "Reminder", approve: "apply", edit: "body" },
  calendar,
  calendarProposal: calendar,
  gmail_modify: gmail,
  gmail_modify_proposal: gmail,
  linear_create_issue: linear,
  linear_create_issue_proposal: linear,
  drive,
  drive_proposal: drive,
  save_skill_proposal: skill,
  integration_write: { title: "Integration write", approve: "write", edit: "none" },
  connect_integration: { title: "Connect a service", approve: "connect", edit: "none" },
  personal_task: { title: "Task", approve: "task", edit: "body" },
  browser_approval: { title: "Approve a purchase", approve: "apply", edit: "none", summary: purchaseSummary },
  browser_approval_proposal: { title: "Approve a purchase", approve: "apply", edit: "none", summary: purchaseSummary },
};

// A result worth knowing about, though not worth reading: the approval
// token is a credential for the assistant, so the card only says it exists.
const hiddenResults = new Set(["approvalToken"]);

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
  const info = kinds[message.kind ?? ""] ?? { title: message.kind ?? "Card", approve: "none", edit: "none" };
  const payload = parsePayload(useCell(message.payloadJson));
  const { busy, failure, run } = useCardCommand(message.sessionId);
  const [editing, setEditing] = useState<string | null>(null);
  const [secret, setSecret] = useState("");
  const [reply, setReply] = useState<string | null>(null);

  const status = typeof payload.status === "string" ? payload.status : "pending";
  const errorMessage = typeof payload.errorMessage === "string" ? payload.errorMessage : null;
  const card = { messageId: message.id, sessionId: message.sessionId, payloadJson: message.payloadJson.get() };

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

  const summary = info.summary?.(payload) ?? null;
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
      {summary && (
        <p class="proposal-summary" data-testid="card-summary">
          {summary}
        </p>
      )}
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
              <dd>{hiddenResults.has(k) ? "Granted" : show(payload[k])}</dd>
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
      {failure && <ErrorNotice error={failure} />}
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
