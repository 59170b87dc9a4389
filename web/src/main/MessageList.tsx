import { useCallback, useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { useCell } from "@ui/lib/cell";
import { Message } from "./Message";
import { Notices } from "./Notices";
import { useApp } from "./context";

// How much room, as a share of the view, a streaming reply gets to grow
// into before the view moves again.
const RUNWAY = 0.35;
// How close to the end of that room (in pixels, a few lines) the reply may
// come before the view moves, in a frame of its own.
const AHEAD = 64;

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
  // The view is to move before the next chunks are applied.
  const moveAhead = useRef(false);
  streamingNow.current = streaming;

  // Opening a thread shows what is known at once and asks for what is new.
  useEffect(() => {
    pinnedToEnd.current = true;
    void app.conversation.load(sessionId);
  }, [sessionId]);
  useLayoutEffect(() => {
    moveAhead.current = false;
    if (flow.current) flow.current.style.minHeight = "";
  }, [sessionId]);

  // Where the conversation ends, in the list's scrolled content.
  const endOf = (el: HTMLDivElement): number => {
    const last = flow.current?.lastElementChild;
    if (!last) return 0;
    return last.getBoundingClientRect().bottom - el.getBoundingClientRect().top + el.scrollTop;
  };
  const topOf = (el: HTMLDivElement, inner: HTMLDivElement): number =>
    inner.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;

  // Scrolling the list redraws all of it, while a line written in place
  // redraws that line. So while a reply streams, the list keeps room below
  // its end for the reply to grow into, and the view moves once that room
  // is filled, by a third of a screen, not once per line; nor does the
  // scroll bar change while the room lasts. The room outlives the reply:
  // giving it back as the reply ends would move the view, a redraw of the
  // whole list in the frame that draws the reply's end. It goes once the
  // user scrolls it out of view, where that moves nothing on screen.
  //
  // The view moves before the reply reaches the end of its room (a reply
  // that outgrew the room would change the scroll bar, and redraw from the
  // reply to it, in every frame until the view moved), and in a frame of
  // its own: the chunks of that frame wait for the next, so the frame that
  // redraws the whole list lays out and draws nothing else.
  const moveToEnd = () => {
    const el = box.current;
    const inner = flow.current;
    if (!el || !inner) return;
    if (streamingNow.current) {
      // The few lines moved ahead of need come on top of the room, so that
      // the view moves as seldom as it would at the last moment.
      inner.style.minHeight = `${Math.ceil(endOf(el) - topOf(el, inner) + el.clientHeight * RUNWAY + AHEAD)}px`;
    }
    el.scrollTop = el.scrollHeight;
  };
  const onGrow = useCallback(() => {
    const el = box.current;
    const inner = flow.current;
    if (!el || !inner || !pinnedToEnd.current) return;
    const end = endOf(el);
    let limit = el.scrollTop + el.clientHeight;
    const room = parseFloat(inner.style.minHeight);
    if (streamingNow.current && room > 0) limit = Math.min(limit, topOf(el, inner) + room);
    if (end > limit) {
      moveAhead.current = false;
      moveToEnd();
    } else if (streamingNow.current && el.clientHeight > 0 && end > limit - AHEAD) {
      moveAhead.current = true;
    }
  }, []);
  useEffect(() => {
    app.conversation.beforeChunks = () => {
      if (!moveAhead.current) return false;
      moveAhead.current = false;
      if (!pinnedToEnd.current) return false;
      moveToEnd();
      return true;
    };
    return () => {
      app.conversation.beforeChunks = null;
    };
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
