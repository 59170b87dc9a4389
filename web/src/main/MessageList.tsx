import { useCallback, useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { useCell } from "@ui/lib/cell";
import { Message } from "./Message";
import { Notices } from "./Notices";
import { useApp } from "./context";

export function MessageList({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const thread = app.conversation.thread(sessionId);
  const items = useCell(thread.items);
  const load = useCell(thread.load);
  const box = useRef<HTMLDivElement>(null);
  // Follow the end of the conversation unless the user scrolled up to read.
  const pinnedToEnd = useRef(true);

  // Opening a thread shows what is known at once and asks for what is new.
  useEffect(() => {
    pinnedToEnd.current = true;
    void app.conversation.load(sessionId);
  }, [sessionId]);

  const onGrow = useCallback(() => {
    const el = box.current;
    if (el && pinnedToEnd.current) el.scrollTop = el.scrollHeight;
  }, []);
  useLayoutEffect(onGrow, [items.length]);

  return (
    <div
      class="messages"
      ref={box}
      role="log"
      aria-label="Conversation"
      aria-live="polite"
      tabIndex={0}
      onScroll={() => {
        const el = box.current;
        if (el) pinnedToEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
      }}
    >
      <Notices place={`conversation:${sessionId}`} />
      {load === "failed" && (
        <button class="ghost retry" aria-label="Retry loading the conversation" onClick={() => app.conversation.load(sessionId)}>
          Try again
        </button>
      )}
      {items.length === 0 && load === "loading" && <div class="empty muted">Loading…</div>}
      {items.length === 0 && load === "loaded" && <div class="empty muted">No messages yet. Say hello.</div>}
      {items.map((m) => (
        <Message key={m.id} message={m} onGrow={onGrow} />
      ))}
    </div>
  );
}
