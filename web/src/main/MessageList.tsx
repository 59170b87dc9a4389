import { useCallback, useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { useCell } from "@ui/lib/cell";
import { Message } from "./Message";
import { Notices } from "./Notices";
import { useApp } from "./context";

// How much room, as a share of the view, a streaming reply gets to grow
// into before the view moves again.
const RUNWAY = 0.35;

export function MessageList({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const thread = app.conversation.thread(sessionId);
  const items = useCell(thread.items);
  const load = useCell(thread.load);
  const streaming = useCell(app.conversation.streaming).has(sessionId);
  const box = useRef<HTMLDivElement>(null);
  const flow = useRef<HTMLDivElement>(null);
  // Follow the end of the conversation unless the user scrolled up to read.
  const pinnedToEnd = useRef(true);
  const streamingNow = useRef(streaming);
  streamingNow.current = streaming;

  // Opening a thread shows what is known at once and asks for what is new.
  useEffect(() => {
    pinnedToEnd.current = true;
    void app.conversation.load(sessionId);
  }, [sessionId]);
  useLayoutEffect(() => {
    if (flow.current) flow.current.style.minHeight = "";
  }, [sessionId]);

  // Where the conversation ends, in the list's scrolled content.
  const endOf = (el: HTMLDivElement): number => {
    const last = flow.current?.lastElementChild;
    if (!last) return 0;
    return last.getBoundingClientRect().bottom - el.getBoundingClientRect().top + el.scrollTop;
  };

  // Scrolling the list redraws all of it, while a line written in place
  // redraws that line. So while a reply streams, the list keeps room below
  // its end for the reply to grow into, and the view moves once that room
  // is filled, by a third of a screen, not once per line; nor does the
  // scroll bar change while the room lasts. The room outlives the reply:
  // giving it back as the reply ends would move the view, a redraw of the
  // whole list in the frame that draws the reply's end. It goes once the
  // user scrolls it out of view, where that moves nothing on screen.
  const onGrow = useCallback(() => {
    const el = box.current;
    const inner = flow.current;
    if (!el || !inner || !pinnedToEnd.current) return;
    const end = endOf(el);
    if (end <= el.scrollTop + el.clientHeight) return;
    if (streamingNow.current) {
      const top = inner.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
      inner.style.minHeight = `${Math.ceil(end - top + el.clientHeight * RUNWAY)}px`;
    }
    el.scrollTop = el.scrollHeight;
  }, []);
  useLayoutEffect(() => {
    const el = box.current;
    if (streaming && el && pinnedToEnd.current) el.scrollTop = el.scrollHeight;
  }, [streaming]);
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
        if (!el) return;
        const below = endOf(el) - el.scrollTop - el.clientHeight;
        pinnedToEnd.current = below < 40;
        const inner = flow.current;
        if (inner?.style.minHeight && !streamingNow.current && below >= 0) inner.style.minHeight = "";
      }}
    >
      <div class="messages-flow" ref={flow}>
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
    </div>
  );
}
