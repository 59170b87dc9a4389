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
  /** The message's status as the service lists it ("sent" once a plain draft card went out). */
  readonly status: Cell<string>;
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

/** The status under which a stopped reply is kept with the chat service. */
const STOPPED = "stopped";

/** How a listed message is shown: a reply the user stopped stays stopped, one that never came stays failed. */
function listedState(m: ChatMessage): MessageState {
  if (m.role !== "assistant" || isCard(m)) return "final";
  return m.status === STOPPED ? "stopped" : m.status === "failed" ? "failed" : "final";
}

function item(m: Pick<ChatMessage, "id" | "sessionId" | "role" | "body"> & Partial<ChatMessage>, state: MessageState): MessageItem {
  return {
    id: m.id,
    sessionId: m.sessionId,
    role: m.role,
    kind: m.kind ?? null,
    payloadJson: new Cell(m.payloadJson ?? null),
    status: new Cell(typeof m.status === "string" ? m.status : ""),
    attachmentIds: m.attachmentIds ?? [],
    // To the millisecond, as the native side stamps messages: a reply made
    // in the same second as its question still sorts after it.
    createdAt: m.createdAt ?? new Date().toISOString(),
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
  /** A reply streamed here → the user message it answers, until the assistant's own copy replaces it. */
  private answers = new Map<string, string>();
  private flushQueued = false;
  private heldLastFrame = false;
  /** Threads with a reply streaming, for the Stop button. */
  readonly streaming = new Cell<ReadonlySet<string>>(new Set());
  /** Told when a reply waits for the assistant to wake, when a reply ends, and when a thread gets activity. */
  onReplyWaking: () => void = () => {};
  onReplyEnded: (outcome: "done" | "failed") => void = () => {};
  onActivity: (sessionId: string) => void = () => {};
  /**
   * Asked first in a frame that would apply streamed chunks: true when the
   * view took that frame to move, and the chunks wait for the next one.
   * Moving the view redraws all of it, so that frame should do nothing else.
   */
  beforeChunks: (() => boolean) | null = null;

  constructor(private schedule: Scheduler = frame) {}

  start(): () => void {
    const offs = [
      listen("chat-stream-chunk", (c) => this.onChunk(c)),
      listen("chat-message-inserted", (p) => {
        const sessionId = (p as { sessionId?: unknown } | null)?.sessionId;
        this.insert(p);
        for (const id of this.threads.keys()) if (typeof sessionId !== "string" || sessionId === id) void this.load(id);
        if (typeof sessionId === "string") this.onActivity(sessionId);
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  // A message the native side stored for a thread (a reply mirrored from
  // Slack) shows at once; the listing that follows settles it like any other.
  private insert(p: unknown): void {
    const m = p as Partial<ChatMessage> | null;
    if (!m || typeof m.id !== "string" || typeof m.sessionId !== "string") return;
    if (typeof m.role !== "string" || typeof m.body !== "string") return;
    const t = this.threads.get(m.sessionId);
    if (!t || this.byId.has(m.id)) return;
    const fresh = item({ ...m, id: m.id, sessionId: m.sessionId, role: m.role, body: m.body }, "final");
    this.byId.set(fresh.id, fresh);
    t.items.set([...t.items.get(), fresh]);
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
    this.answers.clear();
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
  // never shown twice. Nor is the same reply: the assistant files its answer
  // under an id of its own, so the copy that sync brings back replaces the
  // reply streamed here once that has ended, and stays out of view while it
  // is still streaming. A reply the user stopped stays as it was stopped,
  // here and after a restart: the assistant's copy of that turn, which holds
  // what the user chose not to read, stays out of view.
  private merge(t: ThreadMessages, list: ChatMessage[]): void {
    list = list.filter((m) => m && typeof m.id === "string");
    const copies = this.syncedCopies(t, list);
    const hidden = new Set<string>();
    const replaced = new Set<string>();
    for (const [localId, copyId] of copies) {
      const s = this.byId.get(localId)?.state.get() ?? "stopped";
      if (s === "streaming" || s === "waking" || s === "sending" || s === "stopped") hidden.add(copyId);
      else {
        replaced.add(localId);
        this.answers.delete(localId);
      }
    }
    const seen = new Set<string>();
    const next: MessageItem[] = [];
    for (const m of list) {
      if (seen.has(m.id) || hidden.has(m.id)) continue;
      seen.add(m.id);
      const existing = this.byId.get(m.id);
      if (existing) {
        const live = existing.state.get();
        if (live === "final" || live === "stopped") {
          existing.body.set(m.body);
          existing.payloadJson.set(m.payloadJson ?? null);
          existing.status.set(typeof m.status === "string" ? m.status : "");
        }
        next.push(existing);
      } else {
        const fresh = item(m, listedState(m));
        this.byId.set(fresh.id, fresh);
        next.push(fresh);
      }
    }
    // Messages sent from this window that the service does not list yet
    // (its copy of a finished reply arrives later) stay where they were.
    for (const local of t.items.get()) {
      if (!seen.has(local.id) && !replaced.has(local.id)) next.push(local);
    }
    // A conversation reads in time order, by the service's times where it
    // listed the message (this machine's clock may differ from the one that
    // stamped the assistant's copies); equal times keep the listed order.
    const order = new Map(next.map((m, i) => [m.id, i]));
    const listedAt = new Map(list.map((m) => [m.id, typeof m.createdAt === "string" ? m.createdAt : ""]));
    const at = (m: MessageItem) => listedAt.get(m.id) || m.createdAt;
    next.sort((a, b) => at(a).localeCompare(at(b)) || order.get(a.id)! - order.get(b.id)!);
    t.items.set(next);
  }

  // Pairs each reply streamed here with the assistant's own copy of it: a
  // listed assistant text message after the user message it answers that
  // nothing else claimed, the one with the same text first (a stopped
  // reply's copy holds more than was shown). Replies are paired in the order
  // of their user messages, so two turns sent close together each find their
  // own copy. A stopped reply that comes back from the service (after a
  // restart nothing here remembers which question it answered) answers the
  // user message before it, and its copy lies before the next one.
  private syncedCopies(t: ThreadMessages, list: ChatMessage[]): Map<string, string> {
    const pairs = new Map<string, string>();
    const position = new Map(list.map((m, i) => [m.id, i]));
    const turns: { id: string; after: number; before: number; body: string }[] = [];
    for (const m of t.items.get()) {
      const question = this.answers.get(m.id);
      const unlisted = !position.has(m.id) || m.state.get() === "stopped";
      if (question !== undefined && unlisted && position.has(question)) {
        turns.push({ id: m.id, after: position.get(question)!, before: list.length, body: m.body.get() });
      }
    }
    list.forEach((m, i) => {
      if (m.role !== "assistant" || m.status !== STOPPED || this.answers.has(m.id)) return;
      let after = i - 1;
      while (after >= 0 && list[after]!.role !== "user") after--;
      let before = i + 1;
      while (before < list.length && list[before]!.role !== "user") before++;
      if (after >= 0) turns.push({ id: m.id, after, before, body: m.body });
    });
    turns.sort((a, b) => a.after - b.after);
    const claimed = new Set<string>();
    for (const turn of turns) {
      const candidates = list.filter(
        (m, i) =>
          i > turn.after && i < turn.before && m.id !== turn.id && m.role === "assistant" && !isCard(m) &&
          m.status !== STOPPED && !claimed.has(m.id) && !this.answers.has(m.id),
      );
      const body = turn.body.trim();
      const copy = candidates.find((m) => m.body.trim() === body) ?? candidates[0];
      if (!copy) continue;
      claimed.add(copy.id);
      pairs.set(turn.id, copy.id);
    }
    return pairs;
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
    this.answers.set(reply.id, user.id);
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
      this.onReplyEnded(reply.state.get() === "failed" ? "failed" : "done");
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
        continue;
      }
      await this.keepStopped(m);
    }
  }

  // The stream itself is stored nowhere: the stopped reply, with the text
  // the user saw, is filed with the chat service under the id reserved for
  // it, so that it is there after a restart and on every machine. Failing
  // that, it is shown until this window closes, which is all a stop without
  // a connection can give.
  private async keepStopped(m: MessageItem): Promise<void> {
    try {
      await invoke("persist_card_row", {
        sessionId: m.sessionId,
        messageId: m.id,
        kind: "text",
        payloadJson: "{}",
        body: m.body.get(),
        createdAt: m.createdAt,
        status: STOPPED,
      });
    } catch {}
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
        this.onReplyWaking();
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
  }

  private queueFlush(): void {
    if (this.flushQueued) return;
    this.flushQueued = true;
    this.schedule(() => this.frameFlush());
  }

  // Never two frames in a row: the chunks always reach the screen.
  private frameFlush(): void {
    if (!this.heldLastFrame && this.flushQueued && this.pending.size > 0 && this.beforeChunks?.()) {
      this.heldLastFrame = true;
      this.schedule(() => this.frameFlush());
      return;
    }
    this.heldLastFrame = false;
    this.flush();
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
