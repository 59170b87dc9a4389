// The thread list: loading, creating, renaming, pinning, deleting, the
// filter and what is unread. Pins and read marks are this window's own
// memory (the service's thread record has neither), kept per account.
import { invoke } from "@ui/ipc/bridge";
import type { ChatSession } from "@ui/ipc/records";
import { Cell } from "@ui/lib/cell";
import { isoNow, newId } from "@ui/lib/ids";
import { clearPlace, report } from "@ui/lib/notices";
import { loadJson, saveJson } from "@ui/lib/storage";

export type LoadState = "idle" | "loading" | "loaded" | "failed";

export interface ThreadFilter {
  text: string;
  unreadOnly: boolean;
}

export class ThreadsModel {
  readonly list = new Cell<ChatSession[]>([]);
  readonly load = new Cell<LoadState>("idle");
  readonly selected = new Cell<string | null>(null);
  readonly filter = new Cell<ThreadFilter>({ text: "", unreadOnly: false });
  readonly pinned = new Cell<ReadonlySet<string>>(new Set());
  /** Thread id → the updatedAt the user has seen. */
  readonly seen = new Cell<Readonly<Record<string, string>>>({});
  private account: string | null = null;
  private creating: Promise<ChatSession | null> | null = null;

  setAccount(account: string | null): void {
    this.account = account;
    this.pinned.set(new Set(account ? loadJson<string[]>(this.key("pinned"), []) : []));
    this.seen.set(account ? loadJson<Record<string, string>>(this.key("seen"), {}) : {});
  }

  clear(): void {
    this.list.set([]);
    this.selected.set(null);
    this.load.set("idle");
    this.filter.set({ text: "", unreadOnly: false });
    this.setAccount(null);
  }

  async refresh(): Promise<void> {
    this.load.set("loading");
    try {
      const list = await invoke("list_sessions");
      const threads = Array.isArray(list) ? list : [];
      // On the first load of an account nothing counts as unread: the marks
      // start from what is there now.
      if (this.account && Object.keys(this.seen.get()).length === 0 && threads.length) {
        const seen: Record<string, string> = {};
        for (const t of threads) seen[t.id] = t.updatedAt;
        this.saveSeen(seen);
      }
      this.list.set(threads);
      this.load.set("loaded");
      clearPlace("threads");
    } catch (e) {
      this.load.set("failed");
      report("threads", e, "load your threads");
    }
  }

  /** Threads as shown: pinned first, then the most recently updated; the filter applied. */
  visible(): ChatSession[] {
    const { text, unreadOnly } = this.filter.get();
    const needle = text.trim().toLowerCase();
    const pinned = this.pinned.get();
    return this.list
      .get()
      .filter((t) => !needle || `${t.title} ${t.recipientName ?? ""}`.toLowerCase().includes(needle))
      .filter((t) => !unreadOnly || this.isUnread(t))
      .sort((a, b) => {
        const p = Number(pinned.has(b.id)) - Number(pinned.has(a.id));
        return p !== 0 ? p : b.updatedAt.localeCompare(a.updatedAt);
      });
  }

  isUnread(t: ChatSession): boolean {
    if (t.id === this.selected.get()) return false;
    const seen = this.seen.get()[t.id];
    return seen === undefined ? false : t.updatedAt > seen;
  }

  select(id: string | null): void {
    this.selected.set(id);
    if (id) this.markRead(id);
  }

  markRead(id: string): void {
    const t = this.list.get().find((x) => x.id === id);
    if (t && this.seen.get()[id] !== t.updatedAt) this.saveSeen({ ...this.seen.get(), [id]: t.updatedAt });
  }

  /** A thread got new activity while the user was elsewhere. */
  touch(id: string, when = isoNow()): void {
    this.list.update((list) => list.map((t) => (t.id === id && when > t.updatedAt ? { ...t, updatedAt: when } : t)));
    if (id === this.selected.get()) this.markRead(id);
  }

  /**
   * Starts a new thread and opens it. While one is being created, asking
   * again (a second click, or Enter pressed before it opened) answers with
   * that one instead of starting another.
   */
  create(title = "New thread"): Promise<ChatSession | null> {
    if (this.creating) return this.creating;
    const creating = this.createNow(title).finally(() => {
      if (this.creating === creating) this.creating = null;
    });
    this.creating = creating;
    return creating;
  }

  /** The thread being created, if one is. */
  pendingCreate(): Promise<ChatSession | null> | null {
    return this.creating;
  }

  private async createNow(title: string): Promise<ChatSession | null> {
    const now = isoNow();
    const id = newId();
    try {
      await invoke("upsert_session", {
        session: { id, title_plaintext: title, created_at: now, updated_at: now, channel: "assistant" },
      });
    } catch (e) {
      report("threads", e, "start a new thread");
      return null;
    }
    const thread: ChatSession = {
      id, title, createdAt: now, updatedAt: now, recipientName: null, recipientHandle: null, channel: "assistant", status: null,
    };
    this.list.update((list) => [thread, ...list.filter((t) => t.id !== id)]);
    this.saveSeen({ ...this.seen.get(), [id]: now });
    this.select(id);
    return thread;
  }

  async rename(id: string, title: string): Promise<boolean> {
    const clean = title.trim();
    if (!clean) return false;
    const before = this.list.get();
    this.list.update((list) => list.map((t) => (t.id === id ? { ...t, title: clean } : t)));
    try {
      await invoke("rename_thread", { sessionId: id, title: clean });
      return true;
    } catch (e) {
      this.list.set(before);
      report("threads", e, "rename the thread");
      return false;
    }
  }

  async setPinned(id: string, pinned: boolean): Promise<void> {
    const apply = (on: boolean) => {
      const next = new Set(this.pinned.get());
      if (on) next.add(id);
      else next.delete(id);
      this.pinned.set(next);
      saveJson(this.key("pinned"), [...next]);
    };
    apply(pinned);
    try {
      await invoke("set_thread_pinned", { sessionId: id, pinned });
    } catch (e) {
      apply(!pinned);
      report("threads", e, pinned ? "pin the thread" : "unpin the thread");
    }
  }

  async remove(id: string): Promise<boolean> {
    try {
      await invoke("delete_thread", { sessionId: id });
    } catch (e) {
      report("threads", e, "delete the thread");
      return false;
    }
    this.list.update((list) => list.filter((t) => t.id !== id));
    if (this.selected.get() === id) this.selected.set(null);
    return true;
  }

  private saveSeen(seen: Record<string, string>): void {
    this.seen.set(seen);
    if (this.account) saveJson(this.key("seen"), seen);
  }

  private key(what: string): string {
    return `threads.${what}.${this.account ?? ""}`;
  }
}
