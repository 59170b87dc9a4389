import { useRef, useState } from "preact/hooks";
import type { ChatSession } from "@ui/ipc/records";
import { useCell } from "@ui/lib/cell";
import { navigate } from "@ui/views/registry";
import { Notices } from "./Notices";
import { useApp } from "./context";

export function ThreadList() {
  const app = useApp();
  const { threads } = app;
  useCell(threads.list);
  useCell(threads.pinned);
  useCell(threads.seen);
  const selected = useCell(threads.selected);
  const filter = useCell(threads.filter);
  const load = useCell(threads.load);
  const visible = threads.visible();
  const total = threads.list.get().length;

  const open = (id: string) => {
    threads.select(id);
    navigate("chat", id);
  };
  const create = async () => {
    const t = await app.newThread();
    if (t) {
      navigate("chat", t.id);
      document.querySelector<HTMLTextAreaElement>("[data-testid=composer]")?.focus();
    }
  };

  let empty: string | null = null;
  if (load === "loading" && total === 0) empty = "Loading your threads…";
  else if (load === "failed" && total === 0) empty = null; // the error says it
  else if (total === 0 && load === "loaded") empty = "No threads yet. Start one with “New thread”.";
  else if (visible.length === 0 && total > 0) empty = "No thread matches the filter.";

  return (
    <aside class="threads" aria-label="Threads">
      <div class="threads-head">
        <h2 id="threads-title">Threads</h2>
        <button class="primary" data-testid="new-thread" aria-label="New thread" title="New thread (Ctrl+N)" onClick={create}>
          New thread
        </button>
      </div>
      <div class="threads-filter">
        <input
          type="search"
          aria-label="Filter threads"
          placeholder="Filter"
          value={filter.text}
          onInput={(e) => threads.filter.set({ ...filter, text: (e.target as HTMLInputElement).value })}
        />
        <label class="check">
          <input
            type="checkbox"
            aria-label="Unread only"
            checked={filter.unreadOnly}
            onChange={(e) => threads.filter.set({ ...filter, unreadOnly: (e.target as HTMLInputElement).checked })}
          />
          Unread
        </label>
      </div>
      <Notices place="threads" />
      {load === "failed" && (
        <button class="ghost retry" aria-label="Retry loading threads" onClick={() => threads.refresh()}>
          Try again
        </button>
      )}
      <ul class="thread-list" role="list" aria-labelledby="threads-title">
        {visible.map((t) => (
          <ThreadRow key={t.id} thread={t} active={t.id === selected} onOpen={() => open(t.id)} />
        ))}
      </ul>
      {empty && <div class="muted empty-threads">{empty}</div>}
    </aside>
  );
}

function ThreadRow({ thread, active, onOpen }: { thread: ChatSession; active: boolean; onOpen: () => void }) {
  const { threads } = useApp();
  const pinned = threads.pinned.get().has(thread.id);
  const unread = threads.isUnread(thread);
  const [mode, setMode] = useState<"view" | "menu" | "rename" | "confirm">("view");
  const input = useRef<HTMLInputElement>(null);
  const title = thread.title || "Untitled thread";

  const finishRename = async (save: boolean) => {
    const value = input.current?.value ?? "";
    setMode("view");
    if (save && value.trim() && value.trim() !== thread.title) await threads.rename(thread.id, value);
  };

  return (
    <li class={`thread${active ? " active" : ""}${unread ? " unread" : ""}`} data-thread-id={thread.id}>
      {mode === "rename" ? (
        <input
          ref={(el) => {
            (input as { current: HTMLInputElement | null }).current = el;
            el?.focus();
          }}
          class="rename"
          aria-label={`New name for ${title}`}
          defaultValue={thread.title}
          onKeyDown={(e) => {
            if (e.key === "Enter") void finishRename(true);
            else if (e.key === "Escape") void finishRename(false);
          }}
          onBlur={() => void finishRename(true)}
        />
      ) : (
        <button class="thread-open" aria-current={active ? "true" : undefined} aria-label={`${title}${unread ? ", unread" : ""}${pinned ? ", pinned" : ""}`} onClick={onOpen}>
          {pinned && <span class="pin" aria-hidden="true">📌</span>}
          <span class="title">{title}</span>
          {unread && <span class="dot unread-dot" aria-hidden="true" />}
          {thread.recipientName && <span class="meta">{thread.recipientName}</span>}
        </button>
      )}
      {mode === "view" && (
        <button class="ghost icon-btn" aria-label={`Actions for ${title}`} aria-haspopup="menu" onClick={() => setMode("menu")}>
          ⋯
        </button>
      )}
      {mode === "menu" && (
        <div class="thread-menu" role="menu" aria-label={`Actions for ${title}`} onKeyDown={(e) => e.key === "Escape" && setMode("view")}>
          <button role="menuitem" ref={(el) => el?.focus()} onClick={() => setMode("rename")}>Rename</button>
          <button role="menuitem" onClick={() => { setMode("view"); void threads.setPinned(thread.id, !pinned); }}>{pinned ? "Unpin" : "Pin"}</button>
          <button role="menuitem" class="danger" onClick={() => setMode("confirm")}>Delete</button>
          <button role="menuitem" onClick={() => setMode("view")}>Cancel</button>
        </div>
      )}
      {mode === "confirm" && (
        <div class="thread-menu" role="alertdialog" aria-label={`Delete ${title}?`}>
          <span>Delete this thread?</span>
          <button class="danger" ref={(el) => el?.focus()} onClick={() => { setMode("view"); void threads.remove(thread.id); }}>Delete</button>
          <button onClick={() => setMode("view")}>Keep</button>
        </div>
      )}
    </li>
  );
}
