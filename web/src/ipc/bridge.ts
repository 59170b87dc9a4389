// The one way the UI reaches the native side: typed commands and events over
// window.__TALLOWMERE__, which the desktop shell injects before our scripts
// run. Names and argument shapes come from the generated declarations, so a
// command renamed natively fails the UI's type check.
import type { CommandArgs, CommandName, CommandReplies, EventName } from "@generated/ipc";
import type {
  CardOutcome, ChatMessage, ChatSession, ChatStreamChunk, ContactsDisambiguation, InstanceReply, IntegrationWriteReply, LinkPreview, Permissions,
  StagedAttachment, User,
} from "./records";

export interface Bridge {
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): () => void;
  emit(event: string, payload: unknown): Promise<unknown>;
  /** The shell's window operations, when the shell offers them; each answers the window's state. */
  window?: (op: string, args?: Record<string, unknown>) => Promise<unknown>;
  /** What the user should know that is no error of an action (a sign-in that will not be kept). */
  notices?: () => Promise<unknown>;
}

// Replies the UI reads closely, narrower than the table's documentation.
export interface KnownReplies {
  list_sessions: ChatSession[];
  list_messages: ChatMessage[];
  send_message: { userMessageId: string; assistantMessageId: string };
  login: User | null;
  current_user: User | null;
  is_signed_in: { signedIn: boolean; user: User | null };
  instance_current: InstanceReply;
  instance_provision: InstanceReply;
  pick_attachment: StagedAttachment | null;
  stage_attachment_path: StagedAttachment;
  stage_attachment_bytes: StagedAttachment;
  fetch_link_preview: LinkPreview;
  app_about: { name: string; version: string; copyright: string };
  check_permissions: Permissions;
  request_microphone: Permissions;
  apply_proposal: string;
  save_skill: string;
  apply_integration_write: IntegrationWriteReply;
  connect_integration: CardOutcome;
}
// Every name above must be a command: a rename on the native side fails here.
type Unknown<T> = Exclude<keyof T, CommandName>;
const _knownRepliesAreCommands: Unknown<KnownReplies> extends never ? true : never = true;
void _knownRepliesAreCommands;

export type Reply<N extends CommandName> = N extends keyof KnownReplies ? KnownReplies[N] : CommandReplies[N];

export interface EventPayloads {
  "chat-stream-chunk": ChatStreamChunk;
  "chat-message-inserted": unknown;
  "account-changed": string | null;
  "deep-link": string[];
  "tray-navigate": { target: "settings" | "help" | "thread"; sessionId?: string };
  "transcript-partial": { text?: string; level?: number | null; warming?: boolean };
  "hero-turn": { transcript: string };
  "turn-ended": { outcome?: string; failureReason?: string | null; holdMs?: number };
  "hud-state": { tag: string; [key: string]: unknown };
  "hud-approval-decision": { messageId: string; decision: "approve" | "reject" };
  "ble-event": { kind: string; action?: string; level?: number; name?: string | null };
  "ble-discover": { id: string; name: string | null; rssi: number | null };
  "update-available": string;
  "update-ready": string;
  "update-error": string;
  "update-check-result": string;
  "contacts-disambiguation": ContactsDisambiguation;
}
const _knownEventsExist: Exclude<keyof EventPayloads, EventName> extends never ? true : never = true;
void _knownEventsExist;

export type Payload<E extends EventName> = E extends keyof EventPayloads ? EventPayloads[E] : unknown;

// Outside the desktop shell (a plain browser, a test without a fake) every
// command fails the way an unknown command does, and nothing is heard.
const absent: Bridge = {
  invoke: (name) => Promise.reject(`Command ${name} not found`),
  listen: () => () => {},
  emit: () => Promise.resolve(null),
};

let current: Bridge | null = null;

export function bridge(): Bridge {
  if (current) return current;
  const injected = (globalThis as { __TALLOWMERE__?: Bridge }).__TALLOWMERE__;
  return injected ?? absent;
}

/** Tests put a fake in place of the shell. */
export function setBridge(b: Bridge | null): void {
  current = b;
}

type ArgsParam<N extends CommandName> = {} extends CommandArgs[N] ? [args?: CommandArgs[N]] : [args: CommandArgs[N]];

export function invoke<N extends CommandName>(name: N, ...rest: ArgsParam<N>): Promise<Reply<N>> {
  return bridge().invoke(name, rest[0] ?? {}) as Promise<Reply<N>>;
}

export function listen<E extends EventName>(event: E, callback: (payload: Payload<E>) => void): () => void {
  return bridge().listen(`tallowmere://${event}`, callback as (p: unknown) => void);
}

/** A command whose area is not built yet answers "… is not available yet"; callers hide the feature instead of failing. */
export function isNotAvailable(error: unknown): boolean {
  const text = typeof error === "string" ? error : (error as { message?: unknown; kind?: unknown } | null)?.message;
  if ((error as { kind?: unknown } | null)?.kind === "notAvailable") return true;
  return typeof text === "string" && /is not available yet$/.test(text);
}
