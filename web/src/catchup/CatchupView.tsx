// Catch-up: the messages waiting for an answer, each with the reply Kelu
// drafted. The user sends, rewrites, edits or dismisses a draft, and mutes
// senders whose messages should not come up here again.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import type { ChatMessage } from "@ui/ipc/records";
import { clearPlace, report } from "@ui/lib/notices";
import { Notices } from "@ui/main/Notices";
import { registerView } from "@ui/views/registry";
import { canSend, catchupThread, channelName, readDraft, type CatchupDraft, type Suppression } from "./model";

const place = "catchup";

function DraftCard({ draft, busy, run }: { draft: CatchupDraft; busy: boolean; run: (action: () => Promise<unknown>, what: string) => Promise<boolean> }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(draft.draft);
  const [instruction, setInstruction] = useState("");
  const [unsent, setUnsent] = useState(false);
  const sent = draft.userState === "sent";
  const label = draft.sender || "someone";

  async function send() {
    setUnsent(false);
    await run(async () => {
      const ok = await invoke("send_catchup_draft", { messageId: draft.id });
      if (ok === false) setUnsent(true);
    }, "send this reply");
  }

  async function save(e: Event) {
    e.preventDefault();
    if (!text.trim()) return;
    if (await run(() => invoke("edit_catchup_draft", { messageId: draft.id, body: text }), "save your edit")) setEditing(false);
  }

  return (
    <li class="card" aria-label={`Reply to ${label}`} data-testid="catchup-draft">
      <div class="label">
        {label} <small>{channelName(draft.channel)}{sent ? " · Sent" : ""}</small>
      </div>
      {draft.inbound && <blockquote>{draft.inbound}</blockquote>}
      {editing ? (
        <form aria-label="Edit the reply" onSubmit={(e) => void save(e)}>
          <label>
            Your reply
            <textarea value={text} rows={5} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} data-testid="catchup-edit-text" />
          </label>
          <button type="submit" disabled={busy || !text.trim()} data-testid="catchup-edit-save">Save</button>
          <button type="button" class="ghost" onClick={() => { setEditing(false); setText(draft.draft); }}>Cancel</button>
        </form>
      ) : (
        <p class="draft" data-testid="catchup-draft-text">{draft.draft}</p>
      )}
      {unsent && <p role="alert">This reply can't be sent from here. Copy it into {channelName(draft.channel)} instead.</p>}
      {!editing && (
        <div class="actions">
          {canSend(draft) && !sent && (
            <button disabled={busy} onClick={() => void send()} aria-label={`Send the reply to ${label}`} data-testid="catchup-send">Send</button>
          )}
          {!draft.local && (
            <>
              <label>
                Rewrite instruction (optional)
                <input value={instruction} onInput={(e) => setInstruction((e.target as HTMLInputElement).value)} data-testid="catchup-instruction" />
              </label>
              <button class="ghost" disabled={busy} data-testid="catchup-rewrite"
                onClick={() => void run(() => invoke("regenerate_catchup_draft", { messageId: draft.id, ...(instruction.trim() ? { instruction } : {}) }), "rewrite this reply")}>
                Rewrite
              </button>
              <button class="ghost" disabled={busy} onClick={() => { setText(draft.draft); setEditing(true); }} data-testid="catchup-edit">Edit</button>
            </>
          )}
          <button class="ghost" disabled={busy} aria-label={`Dismiss the message from ${label}`} data-testid="catchup-dismiss"
            onClick={() => void run(() => invoke("dismiss_catchup_draft", { messageId: draft.id }), "dismiss this message")}>
            Dismiss
          </button>
          {draft.target?.emailTo && (
            <button class="ghost" disabled={busy} aria-label={`Mute ${draft.target.emailTo} in catch-up`} data-testid="catchup-mute"
              onClick={() => void run(() => invoke("create_catchup_suppression", {
                senderEmail: draft.target!.emailTo!,
                ...(draft.sender.trim() ? { senderName: draft.sender } : {}),
                ...(draft.target!.subject ? { subject: draft.target!.subject } : {}),
                ...(draft.inbound.trim() ? { snippet: draft.inbound.slice(0, 200) } : {}),
              }), "mute this sender")}>
              Mute sender
            </button>
          )}
        </div>
      )}
    </li>
  );
}

export function CatchupView() {
  const [drafts, setDrafts] = useState<CatchupDraft[] | null>(null);
  const [muted, setMuted] = useState<Suppression[]>([]);
  const [round, setRound] = useState(0);
  const [busy, setBusy] = useState(false);
  const [email, setEmail] = useState("");

  useEffect(() => {
    void (async () => {
      try {
        const messages = (await invoke("list_messages", { sessionId: catchupThread })) as ChatMessage[];
        setDrafts(messages.map(readDraft).filter((d): d is CatchupDraft => d !== null));
      } catch (e) {
        report(place, e, "load catch-up");
      }
      try {
        setMuted((await invoke("list_catchup_suppressions")) as Suppression[]);
      } catch (e) {
        report(place, e, "load your muted senders");
      }
    })();
  }, [round]);

  // One action at a time; the lists are read again afterwards so each card
  // shows what the service now holds. A failure stays on the page until the
  // next action (or the user dismisses it).
  async function run(action: () => Promise<unknown>, what: string): Promise<boolean> {
    setBusy(true);
    clearPlace(place);
    let ok = true;
    try {
      await action();
    } catch (e) {
      report(place, e, what);
      ok = false;
    }
    setBusy(false);
    setRound((n) => n + 1);
    return ok;
  }

  async function mute(e: Event) {
    e.preventDefault();
    if (!email.trim()) return;
    if (await run(() => invoke("create_catchup_suppression", { senderEmail: email }), "mute this sender")) setEmail("");
  }

  const open = drafts?.filter((d) => d.userState !== "sent") ?? [];
  const done = drafts?.filter((d) => d.userState === "sent") ?? [];

  return (
    <div class="pane settings">
      <h1>Catch-up</h1>
      <Notices place={place} />
      <section aria-label="Waiting for a reply">
        {drafts === null ? <p>…</p> : open.length === 0 ? <p>You're all caught up.</p> : (
          <ul data-testid="catchup-drafts">
            {open.map((d) => <DraftCard key={`${d.id}:${d.draft}`} draft={d} busy={busy} run={run} />)}
          </ul>
        )}
      </section>
      {done.length > 0 && (
        <section aria-label="Sent">
          <h2>Sent</h2>
          <ul>{done.map((d) => <DraftCard key={`${d.id}:${d.draft}`} draft={d} busy={busy} run={run} />)}</ul>
        </section>
      )}
      <section aria-label="Muted senders">
        <h2>Muted senders</h2>
        {muted.length === 0 ? <p>No muted senders.</p> : (
          <ul data-testid="catchup-muted">
            {muted.map((s) => (
              <li key={s.id} class="row">
                <div class="label">{s.label}<small>{s.senderEmail}{s.ruleText ? ` — ${s.ruleText}` : ""}</small></div>
                <button class="ghost" disabled={busy} aria-label={`Unmute ${s.senderEmail}`}
                  onClick={() => void run(() => invoke("delete_catchup_suppression", { id: s.id }), "unmute this sender")}>
                  Unmute
                </button>
              </li>
            ))}
          </ul>
        )}
        <form aria-label="Mute a sender" onSubmit={(e) => void mute(e)}>
          <label>Sender's e-mail address<input type="email" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} autocomplete="off" data-testid="catchup-mute-email" /></label>
          <button type="submit" disabled={busy || !email.trim()} data-testid="catchup-mute-add">Mute</button>
        </form>
      </section>
    </div>
  );
}

registerView({ id: "catchup", title: "Catch-up", order: 15, nav: true, component: CatchupView });
