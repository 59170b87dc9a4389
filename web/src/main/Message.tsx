import { memo } from "preact/compat";
import { useLayoutEffect, useMemo } from "preact/hooks";
import { cardFor } from "@ui/cards/registry";
import { invoke } from "@ui/ipc/bridge";
import { useCell } from "@ui/lib/cell";
import { externalLinkOf, markdownReady, renderMarkdown, settledBlocks } from "@ui/lib/markdown";
import { isCard, type MessageItem } from "@ui/model/conversation";
import { useApp } from "./context";
import { ErrorNotice } from "./ErrorNotice";

function openLinks(e: MouseEvent) {
  const url = externalLinkOf(e.target);
  if (url === null) return;
  e.preventDefault();
  void invoke("open_url", { url }).catch(() => {});
}

const Markdown = memo(function Markdown({ text, unfinished = false }: { text: string; unfinished?: boolean }) {
  const ready = useCell(markdownReady);
  const html = useMemo(() => renderMarkdown(text, unfinished), [text, unfinished, ready]);
  // The first reply of a start may come before the parser's code: its text
  // shows as it is until then.
  if (html === null) {
    return (
      <div key="text" class="md">
        <p>{text}</p>
      </div>
    );
  }
  return <div key="html" class="md" onClick={openLinks} dangerouslySetInnerHTML={{ __html: html }} />;
});

// While a reply streams, its finished paragraphs stay as they were drawn and
// only the paragraph being written is parsed and laid out again.
function StreamingMarkdown({ text }: { text: string }) {
  const blocks = settledBlocks(text);
  return (
    <>
      {blocks.map((block, i) => (
        <Markdown key={i} text={block} unfinished={i === blocks.length - 1} />
      ))}
    </>
  );
}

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
      ) : !body ? null : live ? (
        <StreamingMarkdown text={body} />
      ) : (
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
