// Catch-up drafts as the UI reads them: cards of the catch-up thread whose
// payload holds an inbound message and the reply Kelu drafted for it.
import type { ChatMessage } from "@ui/ipc/records";

export const catchupThread = "catchup-default";

export interface ReplyTarget {
  sendable: boolean;
  emailTo: string | null;
  subject: string | null;
}

export interface CatchupDraft {
  id: string;
  channel: string;
  sender: string;
  inbound: string;
  draft: string;
  userState: string;
  local: boolean;
  target: ReplyTarget | null;
}

export interface Suppression {
  id: string;
  senderEmail: string;
  domain: string | null;
  label: string;
  ruleText: string | null;
  createdAt: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const optStr = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);

/** The draft a card holds, or null when the card is no catch-up draft. */
export function readDraft(message: Pick<ChatMessage, "id" | "payloadJson">): CatchupDraft | null {
  if (!message.payloadJson) return null;
  let p: unknown;
  try {
    p = JSON.parse(message.payloadJson);
  } catch {
    return null;
  }
  if (!p || typeof p !== "object" || Array.isArray(p)) return null;
  const o = p as Record<string, unknown>;
  if (typeof o.channel !== "string" || typeof o.draft !== "string") return null;
  const t = o.reply_target && typeof o.reply_target === "object" ? (o.reply_target as Record<string, unknown>) : null;
  return {
    id: message.id,
    channel: o.channel,
    sender: str(o.sender),
    inbound: str(o.inbound),
    draft: o.draft,
    userState: typeof o.user_state === "string" ? o.user_state : "pending",
    local: o.local === true,
    target: t ? { sendable: t.sendable === true, emailTo: optStr(t.email_to), subject: optStr(t.subject) } : null,
  };
}

/** Whether Send can deliver this draft from here. */
export function canSend(d: CatchupDraft): boolean {
  return !!d.target?.sendable && ["email", "slack", "linear"].includes(d.channel);
}

const channelNames: Record<string, string> = { email: "E-mail", slack: "Slack", linear: "Linear", imessage: "Messages" };
export function channelName(channel: string): string {
  return channelNames[channel] ?? channel;
}

/** A picker card's candidates, each as one line a person reads. */
export function candidateLines(payloadJson: string | null): string[] {
  let p: unknown;
  try {
    p = payloadJson ? JSON.parse(payloadJson) : {};
  } catch {
    return [];
  }
  const list = p && typeof p === "object" && !Array.isArray(p) ? (p as { candidates?: unknown }).candidates : undefined;
  if (!Array.isArray(list)) return [];
  return list.map((c, i) => {
    if (typeof c === "string") return c;
    if (c && typeof c === "object") {
      const o = c as Record<string, unknown>;
      const who = optStr(o.sender) ?? optStr(o.from) ?? optStr(o.name);
      const what = optStr(o.text) ?? optStr(o.preview) ?? optStr(o.snippet) ?? optStr(o.subject) ?? optStr(o.label);
      if (who || what) return [who, what].filter(Boolean).join(": ");
    }
    return `Message ${i + 1}`;
  });
}

/** The picker's recorded state: "picked" with its index, "dismissed", or open. */
export function pickerState(payloadJson: string | null): { status: string | null; picked: number | null } {
  try {
    const p = payloadJson ? (JSON.parse(payloadJson) as Record<string, unknown>) : {};
    return {
      status: typeof p.status === "string" ? p.status : null,
      picked: typeof p.pickedIndex === "number" ? p.pickedIndex : null,
    };
  } catch {
    return { status: null, picked: null };
  }
}

/** The payload text with its "status" set, as the native side writes it. */
export function withStatus(payloadJson: string | null, status: string): string {
  let p: unknown = {};
  try {
    p = payloadJson ? JSON.parse(payloadJson) : {};
  } catch {
    p = {};
  }
  const o = p && typeof p === "object" && !Array.isArray(p) ? (p as Record<string, unknown>) : {};
  return JSON.stringify({ ...o, status });
}
