// The messages of each open thread and the replies streaming into them.
//
// Every message keeps its body in a cell of its own: a streamed chunk
// updates that one message and nothing else re-renders, so the composer's
// draft and focus survive a reply. Chunks are coalesced to one update per
// frame, so a fast stream costs one Markdown render per frame, not per
// chunk.
import { invoke, listen } from "@ui/ipc/bridge";
import type { ChatMessage, ChatStreamChunk } from "@ui/ipc/records";
import { describeError, type UserError } from "@ui/ipc/errors";
import { Cell } from "@ui/lib/cell";
import { report } from "@ui/lib/notices";
import type { LoadState } from "./threads";

export type MessageState = "final" | "sending" | "streaming" | "waking" | "stopped" | "failed";

export interface MessageItem {
  readonly id: string;
  readonly sessionId: string;
  readonly role: string;
  readonly kind: string | null;
  /** A card's payload text; a card command writes it anew on the service, and the next listing brings it here. */
  readonly payloadJson: Cell<string | null>;
  readonly attachmentIds: readonly string[];
  readonly createdAt: string;
  readonly body: Cell<string>;
  readonly state: Cell<MessageState>;
  readonly error: Cell<UserError | null>;
}

export interface ThreadMessages {
  readonly items: Cell<MessageItem[]>;
  readonly load: Cell<LoadState>;
}

export interface HistoryEntry {
  role: "user" | "assistant";
  content: string;
}

type Scheduler = (fn: () => void) => void;

const frame: Scheduler = (fn) =>
  typeof requestAnimationFrame === "function" ? void requestAnimationFrame(() => fn()) : void setTimeout(fn, 0);

function item(m: Pick<ChatMessage, "id" | "sessionId" | "role" | "body"> & Partial<ChatMessage>, state: MessageState): MessageItem {
  return {
    id: m.id,
    sessionId: m.sessionId,
    role: m.role,
    kind: m.kind ?? null,
    payloadJson: new Cell(m.payloadJson ?? null),
    attachmentIds: m.attachmentIds ?? [],
    createdAt: m.createdAt ?? new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
    body: new Cell(m.body),
    state: new Cell(state),
    error: new Cell<UserError | null>(null),
  };
}

export function isCard(m: { kind: string | null }): boolean {
  return m.kind !== null && m.kind !== "" && m.kind !== "text";
}

export class ConversationModel {
  private threads = new Map<string, ThreadMessages>();
  private byId = new Map<string, MessageItem>();
  private pending = new Map<string, string>();
  private flushQueued = false;
  /** Threads with a reply streaming, for the Stop button. */
  readonly streaming = new Cell<ReadonlySet<string>>(new Set());
  /** Told when a reply fails because no assistant is provisioned, and when a thread gets activity. */
  onNotProvisioned: () => void = () => {};
  onActivity: (sessionId: string) => void = () => {};

  constructor(private schedule: Scheduler = frame) {}

  start(): () => void {
    const offs = [
      listen("chat-stream-chunk", (c) => this.onChunk(c)),
      listen("chat-message-inserted", (p) => {
        const sessionId = (p as { sessionId?: unknown } | null)?.sessionId;
        for (const id of this.threads.keys()) if (typeof sessionId !== "string" || sessionId === id) void this.load(id);
        if (typeof sessionId === "string") this.onActivity(sessionId);
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  thread(sessionId: string): ThreadMessages {
    let t = this.threads.get(sessionId);
    if (!t) {
      t = { items: new Cell<MessageItem[]>([]), load: new Cell<LoadState>("idle") };
      this.threads.set(sessionId, t);
    }
    return t;
  }

  message(id: string): MessageItem | undefined {
    return this.byId.get(id);
  }

  /** Everything goes: the next account starts from nothing. */
  clear(): void {
    for (const id of this.streamingIds()) void invoke("cancel_stream", { messageId: id }).catch(() => {});
    this.threads.clear();
    this.byId.clear();
    this.pending.clear();
    this.streaming.set(new Set());
  }

  async load(sessionId: string): Promise<void> {
    const t = this.thread(sessionId);
    if (t.load.get() !== "loaded") t.load.set("loading");
    try {
      const list = await invoke("list_messages", { sessionId });
      if (this.threads.get(sessionId) !== t) return; // cleared meanwhile
      this.merge(t, Array.isArray(list) ? list : []);
      t.load.set("loaded");
    } catch (e) {
      if (this.threads.get(sessionId) !== t) return;
      t.load.set("failed");
      report(`conversation:${sessionId}`, e, "load this conversation");
    }
  }

  // What the service lists wins for settled messages; a message this window
  // is still sending or streaming keeps its live state, and the same id is
  // never shown twice.
  private merge(t: ThreadMessages, list: ChatMessage[]): void {
    const seen = new Set<string>();
    const next: MessageItem[] = [];
    for (const m of list) {
      if (!m || typeof m.id !== "string" || seen.has(m.id)) continue;
      seen.add(m.id);
      const existing = this.byId.get(m.id);
      if (existing) {
        const live = existing.state.get();
        if (live === "final" || live === "stopped") {
          existing.body.set(m.body);
          existing.payloadJson.set(m.payloadJson ?? null);
        }
        next.push(existing);
      } else {
        const fresh = item(m, "final");
        this.byId.set(fresh.id, fresh);
        next.push(fresh);
      }
    }
    // Messages sent from this window that the service does not list yet
    // (its copy of a finished reply arrives later) stay where they were.
    for (const local of t.items.get()) {
      if (!seen.has(local.id)) next.push(local);
    }
    // A conversation reads in time order; equal times keep the listed order.
    const order = new Map(next.map((m, i) => [m.id, i]));
    next.sort((a, b) => a.createdAt.localeCompare(b.createdAt) || order.get(a.id)! - order.get(b.id)!);
    t.items.set(next);
  }

  /** The conversation as the assistant reads it: the thread's text messages in order, cards left out. */
  history(sessionId: string): HistoryEntry[] {
    const out: HistoryEntry[] = [];
    for (const m of this.thread(sessionId).items.get()) {
      if (isCard(m) || m.state.get() === "failed") continue;
      if (m.role !== "user" && m.role !== "assistant") continue;
      const content = m.body.get();
      if (!content.trim()) continue;
      out.push({ role: m.role, content });
    }
    return out;
  }

  /** Sends and streams the reply. False when the message was not taken (the draft stays). */
  async send(sessionId: string, text: string, attachmentIds: string[] = []): Promise<boolean> {
    const body = text.trim();
    if (!body && attachmentIds.length === 0) return false;
    const t = this.thread(sessionId);
    const history = this.history(sessionId);
    let ids: { userMessageId: string; assistantMessageId: string };
    try {
      ids = await invoke("send_message", { sessionId, body, attachmentIds: attachmentIds.length ? attachmentIds : null });
    } catch (e) {
      report(`composer:${sessionId}`, e, "send your message");
      return false;
    }
    if (this.threads.get(sessionId) !== t) return true; // signed out meanwhile
    const user = item({ id: ids.userMessageId, sessionId, role: "user", body, attachmentIds }, "final");
    const reply = item({ id: ids.assistantMessageId, sessionId, role: "assistant", body: "" }, "streaming");
    for (const m of [user, reply]) this.byId.set(m.id, m);
    t.items.update((list) => [...list.filter((m) => m.id !== user.id && m.id !== reply.id), user, reply]);
    this.onActivity(sessionId);
    void this.stream(sessionId, reply, [...history, { role: "user", content: body }], attachmentIds);
    return true;
  }

  private async stream(sessionId: string, reply: MessageItem, messages: HistoryEntry[], attachmentIds: string[]): Promise<void> {
    this.markStreaming(sessionId, true);
    try {
      await invoke("open_stream", {
        messageId: reply.id,
        sessionId,
        messages,
        attachmentIds: attachmentIds.length ? attachmentIds : null,
      });
      this.flush();
      // Resolved without "done": the turn was stopped.
      const s = reply.state.get();
      if (s === "streaming" || s === "waking") reply.state.set("stopped");
    } catch (e) {
      this.flush();
      this.fail(reply, e);
    } finally {
      this.markStreaming(sessionId, false);
      this.onActivity(sessionId);
    }
  }

  async stop(sessionId: string): Promise<void> {
    for (const m of this.thread(sessionId).items.get()) {
      const s = m.state.get();
      if (s !== "streaming" && s !== "waking") continue;
      try {
        await invoke("cancel_stream", { messageId: m.id });
        this.flush();
        m.state.set("stopped");
      } catch (e) {
        report(`composer:${sessionId}`, e, "stop the reply");
      }
    }
  }

  onChunk(c: ChatStreamChunk): void {
    if (!c || typeof c.messageId !== "string") return;
    const m = this.byId.get(c.messageId);
    if (!m) return;
    switch (c.kind) {
      case "delta":
        if (m.state.get() === "stopped") return;
        this.pending.set(m.id, (this.pending.get(m.id) ?? "") + c.text);
        if (m.state.get() === "waking") m.state.set("streaming");
        this.queueFlush();
        break;
      case "waking":
        if (m.body.get() === "" && !this.pending.has(m.id)) m.state.set("waking");
        break;
      case "done":
        this.pending.delete(m.id);
        m.body.set(c.finalBody);
        m.state.set("final");
        break;
      case "error":
        this.flush();
        this.fail(m, c.message);
        break;
      default:
        break;
    }
  }

  dismissError(messageId: string): void {
    this.byId.get(messageId)?.error.set(null);
  }

  private fail(m: MessageItem, e: unknown): void {
    if (m.state.get() === "final" || m.state.get() === "stopped") return;
    m.state.set("failed");
    m.error.set(describeError(e, "get a reply"));
    if (typeof e === "string" && e === "assistant not provisioned") this.onNotProvisioned();
  }

  private queueFlush(): void {
    if (this.flushQueued) return;
    this.flushQueued = true;
    this.schedule(() => this.flush());
  }

  /** Applies the chunks received so far. */
  flush(): void {
    this.flushQueued = false;
    if (this.pending.size === 0) return;
    const start = globalThis.performance?.now();
    for (const [id, text] of this.pending) {
      const m = this.byId.get(id);
      if (m) m.body.set(m.body.get() + text);
    }
    this.pending.clear();
    // The script work of a frame of streaming, up to the rendered DOM (the
    // renders run as microtasks queued above), for the frame benchmark to
    // read as "stream-frame" measures.
    const perf = globalThis.performance;
    if (start !== undefined && typeof perf?.measure === "function") {
      queueMicrotask(() => {
        try {
          perf.measure("stream-frame", { start, end: perf.now() });
          if (perf.getEntriesByName("stream-frame").length > 5000) perf.clearMeasures("stream-frame");
        } catch {}
      });
    }
  }

  private streamingIds(): string[] {
    const out: string[] = [];
    for (const m of this.byId.values()) if (m.state.get() === "streaming" || m.state.get() === "waking") out.push(m.id);
    return out;
  }

  private markStreaming(sessionId: string, on: boolean): void {
    const next = new Set(this.streaming.get());
    if (on) next.add(sessionId);
    else next.delete(sessionId);
    this.streaming.set(next);
  }
}
