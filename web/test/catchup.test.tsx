// The catch-up page: drafts with send, rewrite, edit and dismiss, senders
// muted and unmuted; and the reply-target picker card.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { CatchupView } from "@ui/catchup/CatchupView";
import { ReplyTargetCard } from "@ui/catchup/ReplyTargetCard";
import { candidateLines, readDraft } from "@ui/catchup/model";
import { describeError } from "@ui/ipc/errors";
import { Cell } from "@ui/lib/cell";
import type { MessageItem } from "@ui/model/conversation";

const card = (id: string, payload: unknown) => ({
  id, sessionId: "catchup-default", role: "assistant", body: "", status: "sent", createdAt: "2026-01-01T00:00:00Z",
  attachmentIds: [], kind: "catchupDraft", payloadJson: typeof payload === "string" ? payload : JSON.stringify(payload),
  source: null, cronJobName: null, resolvesMessageId: null,
});

const q = (sel: string) => doc.querySelector(sel) as unknown as HTMLElement;
const all = (sel: string) => Array.from(doc.querySelectorAll(sel)) as unknown as HTMLElement[];
function type(sel: string, value: string) {
  const box = q(sel) as unknown as HTMLInputElement;
  box.value = value;
  box.dispatchEvent(new Event("input", { bubbles: true }) as never);
}

test("only catch-up drafts are read from the thread's cards", () => {
  assert.equal(readDraft(card("a", "not json")), null);
  assert.equal(readDraft(card("a", ["email", "Ann"])), null);
  assert.equal(readDraft(card("a", { channel: "email" })), null);
  const d = readDraft(card("a", { channel: "slack", draft: "Hi", reply_target: { sendable: true, email_to: " " } }))!;
  assert.equal(d.userState, "pending");
  assert.deepEqual(d.target, { sendable: true, emailTo: null, subject: null });
  assert.deepEqual(candidateLines(JSON.stringify({ candidates: ["Lunch?", { sender: "Bo", text: "Call me" }, {}] })),
    ["Lunch?", "Bo: Call me", "Message 3"]);
  assert.match(describeError("decode: empty_rewrite", "rewrite").text, /came back empty/);
});

test("a draft is sent, rewritten, edited and dismissed, and a sender muted", async () => {
  let payload: Record<string, unknown> = {
    channel: "email", sender: "Ann", inbound: "Are we on for Friday?", draft: "Yes, see you then.",
    reply_target: { sendable: true, email_to: "ann@example.com", subject: "Friday" },
  };
  let muted: unknown[] = [];
  const bridge = new FakeBridge();
  bridge
    .on("list_messages", () => [card("d1", payload), card("d2", { channel: "imessage", draft: "Sure", local: true })])
    .on("list_catchup_suppressions", () => muted)
    .on("send_catchup_draft", () => { payload = { ...payload, user_state: "sent" }; return true; })
    .on("regenerate_catchup_draft", () => { payload = { ...payload, draft: "[rewritten] Yes." }; return card("d1", payload); })
    .on("edit_catchup_draft", (args) => { payload = { ...payload, draft: String(args.body).trim() }; return card("d1", payload); })
    .on("dismiss_catchup_draft", () => true)
    .on("create_catchup_suppression", (args) => {
      muted = [{ id: "s1", senderEmail: args.senderEmail, domain: null, label: "Ann", ruleText: null, createdAt: "t" }];
      return { suppression: muted[0], deduped: false };
    })
    .on("delete_catchup_suppression", () => { muted = []; return null; });
  render(<CatchupView />, mount());
  await settle();
  assert.deepEqual(bridge.called("list_messages")[0]!.args, { sessionId: "catchup-default" });
  assert.equal(all("[data-testid=catchup-draft]").length, 2);
  // The local iMessage draft cannot be sent, rewritten or edited from here.
  assert.equal(all("[data-testid=catchup-send]").length, 1);
  assert.equal(all("[data-testid=catchup-rewrite]").length, 1);

  type("[data-testid=catchup-instruction]", "  shorter ");
  await settle();
  q("[data-testid=catchup-rewrite]").click();
  await settle();
  assert.deepEqual(bridge.called("regenerate_catchup_draft")[0]!.args, { messageId: "d1", instruction: "  shorter " });
  assert.equal(q("[data-testid=catchup-draft-text]").textContent, "[rewritten] Yes.");

  q("[data-testid=catchup-edit]").click();
  await settle();
  type("[data-testid=catchup-edit-text]", " Yes! ");
  await settle();
  q("[data-testid=catchup-edit-save]").click();
  await settle();
  assert.deepEqual(bridge.called("edit_catchup_draft")[0]!.args, { messageId: "d1", body: " Yes! " });
  assert.equal(q("[data-testid=catchup-draft-text]").textContent, "Yes!");

  q("[data-testid=catchup-mute]").click();
  await settle();
  assert.deepEqual(bridge.called("create_catchup_suppression")[0]!.args, {
    senderEmail: "ann@example.com", senderName: "Ann", subject: "Friday", snippet: "Are we on for Friday?",
  });
  assert.match(q("[data-testid=catchup-muted]").textContent!, /ann@example\.com/);
  (doc.querySelector("[aria-label='Unmute ann@example.com']") as unknown as HTMLElement).click();
  await settle();
  assert.deepEqual(bridge.called("delete_catchup_suppression")[0]!.args, { id: "s1" });

  q("[data-testid=catchup-send]").click();
  await settle();
  assert.equal(bridge.called("send_catchup_draft").length, 1);
  // Sent: listed under "Sent" without a Send button.
  assert.equal(all("[data-testid=catchup-send]").length, 0);
  assert.match(doc.querySelector("[aria-label=Sent]")!.textContent!, /Yes!/);

  all("[data-testid=catchup-dismiss]")[0]!.click();
  await settle();
  assert.equal(bridge.called("dismiss_catchup_draft").length, 1);
});

test("a send the service cannot make says so, and a refusal is worded", async () => {
  const bridge = new FakeBridge();
  bridge
    .on("list_messages", () => [card("d1", { channel: "slack", sender: "Bo", draft: "ok", reply_target: { sendable: true } })])
    .on("list_catchup_suppressions", () => [])
    .on("send_catchup_draft", () => false)
    .on("edit_catchup_draft", () => Promise.reject("decode: local_draft_not_syncable"));
  render(<CatchupView />, mount());
  await settle();
  q("[data-testid=catchup-send]").click();
  await settle();
  assert.match(q("[role=alert]").textContent!, /can't be sent from here/);
  q("[data-testid=catchup-edit]").click();
  await settle();
  q("[data-testid=catchup-edit-save]").click();
  await settle();
  assert.match(doc.body.textContent!, /made on this device/);
});

test("the picker records a pick and a dismissal", async () => {
  const bridge = new FakeBridge();
  const payload = JSON.stringify({ candidates: [{ sender: "Ann", text: "Lunch?" }, { sender: "Bo", text: "Call" }], status: "pending" });
  const message = {
    id: "p1", sessionId: "t1", role: "assistant", kind: "replyTargetPicker", payloadJson: new Cell<string | null>(payload),
    attachmentIds: [], createdAt: "t", body: new Cell(""), state: new Cell("final"), error: new Cell(null),
  } as unknown as MessageItem;
  bridge
    .on("pick_reply_target", (args) => card("p1", { ...JSON.parse(payload), status: "picked", pickedIndex: args.candidateIndex }))
    .on("dismiss_reply_target", () => null);
  render(<ReplyTargetCard message={message} />, mount());
  await settle();
  const picks = all("[data-testid=reply-target-pick]");
  assert.equal(picks.length, 2);
  assert.equal(picks[1]!.getAttribute("aria-label"), "Reply to: Bo: Call");
  picks[1]!.click();
  await settle();
  assert.deepEqual(bridge.called("pick_reply_target")[0]!.args, { messageId: "p1", candidateIndex: 1 });
  assert.match(q("[data-testid=reply-target-picker]").textContent!, /Bo: Call \(chosen\)/);
  q("[data-testid=reply-target-dismiss]").click();
  await settle();
  assert.equal(JSON.parse(message.payloadJson.get()!).status, "dismissed");
  assert.match(q("[data-testid=reply-target-picker]").textContent!, /Dismissed/);
});
