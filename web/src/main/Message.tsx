import { memo } from "preact/compat";
import { useLayoutEffect, useRef } from "preact/hooks";
import { cardFor } from "@ui/cards/registry";
import { invoke } from "@ui/ipc/bridge";
import { useCell } from "@ui/lib/cell";
import { drawMarkdown, type DrawnMarkdown, externalLinkOf, markdownReady } from "@ui/lib/markdown";
import { isCard, type MessageItem } from "@ui/model/conversation";
import { useApp } from "./context";
import { ErrorNotice } from "./ErrorNotice";

function openLinks(e: MouseEvent) {
  const url = externalLinkOf(e.target);
  if (url === null) return;
  e.preventDefault();
  void invoke("open_url", { url }).catch(() => {});
}

// One element for the whole reply, whose nodes are drawn here rather than
// by Preact: a streamed chunk redraws the paragraph being written and
// nothing else, and the reply's end draws only its last paragraph again.
const Markdown = memo(function Markdown({ text, unfinished }: { text: string; unfinished: boolean }) {
  const ready = useCell(markdownReady);
  const box = useRef<HTMLDivElement>(null);
  const drawn = useRef<DrawnMarkdown | null>(null);
  // Before the frame is drawn, and before the message measures itself.
  useLayoutEffect(() => {
    if (box.current) drawn.current = drawMarkdown(box.current, drawn.current, text, unfinished);
  }, [text, unfinished, ready]);
  return <div class="md" ref={box} onClick={openLinks} />;
});

const stateText: Partial<Record<string, string>> = {
  waking: "Waking your assistant…",
  stopped: "Stopped",
};

/** One message. It subscribes to its own body, so a streamed chunk re-renders it alone. */
export const Message = memo(function Message({ message, onGrow }: { message: MessageItem; onGrow: () => void }) {
  const app = useApp();
  const body = useCell(message.body);
  const state = useCell(message.state);
  const error = useCell(message.error);
  // Before the frame is drawn: following the end of the conversation in a
  // later task would draw every streamed frame twice, grown and then
  // scrolled.
  useLayoutEffect(onGrow, [body, state, error]);

  if (isCard(message)) {
    const Card = cardFor(message.kind!);
    return (
      <article class="msg card" data-id={message.id} data-kind={message.kind} aria-label={`${message.kind} card`}>
        {Card ? <Card message={message} /> : <div class="card-body">{body}</div>}
      </article>
    );
  }
  const mine = message.role === "user";
  const live = state === "streaming" || state === "waking";
  return (
    <article
      class={`msg ${mine ? "user" : "assistant"}${live ? " live" : ""}`}
      data-id={message.id}
      data-state={state}
      aria-label={mine ? "You" : "Kelu"}
      aria-busy={live ? "true" : undefined}
    >
      {mine ? (
        <div class="text">{body}</div>
      ) : !body ? null : (
        // A reply cut short (stopped, or failed part way) reads as it did
        // while it streamed, here and after a restart.
        <Markdown text={body} unfinished={state !== "final"} />
      )}
      {live && !body && state === "streaming" && <span class="typing" aria-label="Kelu is replying">…</span>}
      {message.attachmentIds.length > 0 && (
        <div class="msg-files" aria-label="Attached files">
          {message.attachmentIds.length} file{message.attachmentIds.length > 1 ? "s" : ""} attached
        </div>
      )}
      {stateText[state] && <div class="msg-state">{stateText[state]}</div>}
      {error && <ErrorNotice error={error} onDismiss={() => app.conversation.dismissError(message.id)} />}
    </article>
  );
});
