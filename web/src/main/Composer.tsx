import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "@ui/ipc/bridge";
import { useCell } from "@ui/lib/cell";
import { report } from "@ui/lib/notices";
import { Notices } from "./Notices";
import { useApp } from "./context";
import { micIcon, paperclipIcon } from "./icons";
import { NEW_THREAD } from "@ui/model/drafts";

export function titleFrom(text: string): string {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > 48 ? `${line.slice(0, 47).trimEnd()}…` : line || "New thread";
}

export function Composer({ sessionId }: { sessionId: string | null }) {
  const app = useApp();
  const key = sessionId ?? NEW_THREAD;
  const draft = app.drafts.of(key);
  const text = useCell(draft.text);
  const chips = useCell(draft.chips);
  const preview = useCell(draft.preview);
  const streaming = useCell(app.conversation.streaming);
  const [recording, setRecording] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const live = sessionId !== null && streaming.has(sessionId);
  // However a turn ends (Escape, the hotkey, a failure), the button is
  // ready for the next one.
  useEffect(() => listen("turn-ended", () => setRecording(false)), []);

  // The box grows with its text up to 200 px. A change of its height lays
  // out the window around it again, and redraws the whole conversation
  // (which a keystroke typed while a reply streams must not do), so the
  // height is touched only when it has to change: grown when the text
  // overflows, measured afresh only when a grown box may shrink.
  const sized = useRef({ text: "", key: "" });
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = sized.current;
    sized.current = { text, key };
    const mayShrink = el.style.height !== "" && (key !== before.key || text.length < before.text.length);
    if (mayShrink) {
      el.style.height = "";
      if (el.scrollHeight > el.clientHeight) el.style.height = `${Math.min(el.scrollHeight, 200)}px`;
    } else if (el.scrollHeight > el.clientHeight && el.clientHeight < 200) {
      el.style.height = `${Math.min(el.scrollHeight, 200)}px`;
    }
  }, [text, key]);

  const send = async () => {
    const value = draft.text.get();
    const ids = app.drafts.readyIds(key);
    if (ids === null) return; // a file is still being attached
    if (!value.trim() && ids.length === 0) return;
    let target = sessionId;
    if (!target) {
      // A thread still being opened (New thread, then Enter at once) is the
      // one this message is for.
      const t = await (app.threads.pendingCreate() ?? app.threads.create(titleFrom(value)));
      if (!t) return;
      target = t.id;
    }
    // The box empties at once so the next message can be typed; a failed
    // send puts the text back unless something new was typed meanwhile.
    const chipsBefore = draft.chips.get();
    app.drafts.sent(key);
    // A thread opened meanwhile with "New thread" took this text with it.
    if (target !== key) app.drafts.sent(target);
    const ok = await app.conversation.send(target, value, ids);
    if (!ok) {
      const d = app.drafts.of(target);
      if (!d.text.get()) d.text.set(value);
      if (!d.chips.get().length) d.chips.set(chipsBefore);
    }
  };

  const toggleVoice = async () => {
    try {
      const started = await invoke("toggle_hero_turn");
      setRecording(started === true);
    } catch (e) {
      setRecording(false);
      report(`composer:${key}`, e, "start listening");
    }
  };

  const onInput = (value: string) => {
    draft.text.set(value);
    void app.drafts.previewLinks(key, value);
  };

  return (
    <div
      class="composer-wrap"
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
      }}
      onDrop={(e) => {
        const files = e.dataTransfer?.files;
        if (files && files.length) {
          e.preventDefault();
          void app.drafts.stageFiles(key, files);
        }
      }}
    >
      <Notices place={`composer:${key}`} />
      {preview && (
        <div class="link-preview" aria-label="Link preview">
          {preview.preview?.imageUrl && <img src={preview.preview.imageUrl} alt="" />}
          <div>
            <div class="lp-title">{preview.preview?.title || preview.url}</div>
            {preview.preview?.description && <div class="lp-desc muted">{preview.preview.description}</div>}
          </div>
          <button class="ghost icon-btn" aria-label="Remove link preview" onClick={() => draft.preview.set(null)}>×</button>
        </div>
      )}
      {chips.length > 0 && (
        <ul class="chips" aria-label="Attached files">
          {chips.map((c) => (
            <li class={`chip ${c.state}`} key={c.key}>
              <span>{c.name}</span>
              {c.state === "staging" && <span class="muted"> attaching…</span>}
              <button class="ghost icon-btn" aria-label={`Remove ${c.name}`} onClick={() => app.drafts.removeChip(key, c.key)}>×</button>
            </li>
          ))}
        </ul>
      )}
      <div class="composer">
        <button class="icon" aria-label="Attach a file" title="Attach a file" onClick={() => app.drafts.pick(key)}>
          {paperclipIcon()}
        </button>
        <textarea
          ref={box}
          data-testid="composer"
          aria-label="Message"
          placeholder={sessionId ? "Message Kelu" : "Message Kelu to start a new thread"}
          rows={1}
          value={text}
          onInput={(e) => onInput((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
          onPaste={(e) => {
            const files = e.clipboardData?.files;
            if (files && files.length) {
              e.preventDefault();
              void app.drafts.stageFiles(key, files);
            }
          }}
        />
        <button
          class={`icon${recording ? " recording" : ""}`}
          data-testid="mic"
          aria-label={recording ? "Stop talking" : "Talk to Kelu"}
          aria-pressed={recording}
          title="Talk to Kelu"
          onClick={toggleVoice}
        >
          {micIcon()}
        </button>
        {/* Send and Stop are one button holding both words, one of them
            unseen, so that it keeps its size: a change of its text would lay
            out the window around it again and redraw the whole conversation,
            in the frame that draws the end of a reply. */}
        <button
          class={live ? "send-stop" : "send-stop primary"}
          data-testid={live ? "stop" : "send"}
          aria-label={live ? "Stop the reply" : "Send"}
          onClick={() => (live ? sessionId && app.conversation.stop(sessionId) : void send())}
        >
          <span class="labels" aria-hidden="true">
            <span class={live ? "unseen" : undefined}>Send</span>
            <span class={live ? undefined : "unseen"}>Stop</span>
          </span>
        </button>
      </div>
    </div>
  );
}
