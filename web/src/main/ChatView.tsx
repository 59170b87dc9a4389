import { useEffect } from "preact/hooks";
import { invoke, listen } from "@ui/ipc/bridge";
import { useCell } from "@ui/lib/cell";
import { registerView } from "@ui/views/registry";
import { Composer } from "./Composer";
import { InstanceBanner } from "./InstanceBanner";
import { MessageList } from "./MessageList";
import { SignInPanel } from "./SignIn";
import { ThreadList } from "./ThreadList";
import { useApp } from "./context";

export function ChatView() {
  const app = useApp();
  const account = useCell(app.account.state);
  const selected = useCell(app.threads.selected);

  // A finished voice turn is a message typed into the open thread.
  useEffect(
    () =>
      listen("hero-turn", (p) => {
        const text = p?.transcript;
        if (typeof text !== "string" || !text.trim()) return;
        const id = app.threads.selected.get();
        if (id) void app.conversation.send(id, text);
        else void app.threads.create(text.slice(0, 48)).then((t) => t && app.conversation.send(t.id, text));
      }),
    [],
  );

  // A decision taken on a card in the HUD is carried out here, where the
  // cards live; the open thread then shows the card's new status.
  useEffect(
    () =>
      listen("hud-approval-decision", (p) => {
        if (!p || typeof p.messageId !== "string" || !p.messageId) return;
        const command = p.decision === "approve" ? "apply_proposal" : p.decision === "reject" ? "reject_proposal" : null;
        if (!command) return;
        void invoke(command, { messageId: p.messageId })
          .catch(() => {})
          .then(() => {
            const id = app.threads.selected.get();
            if (id) return app.conversation.load(id);
          });
      }),
    [],
  );

  if (account.status !== "signedIn") {
    return (
      <div class="chat-view signed-out">
        {account.status === "unknown" ? <div class="empty muted">Loading…</div> : <SignInPanel />}
      </div>
    );
  }
  return (
    <div class="chat-view">
      <ThreadList />
      <section class="conversation" aria-label="Conversation">
        <InstanceBanner />
        {selected ? (
          <MessageList sessionId={selected} />
        ) : (
          <div class="messages">
            <div class="empty muted">Start a new thread, or pick one on the left.</div>
          </div>
        )}
        <Composer sessionId={selected} />
      </section>
    </div>
  );
}

registerView({ id: "chat", title: "Chat", order: 0, nav: true, component: ChatView });
