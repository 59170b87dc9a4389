// Draft cards in the thread: who the reply goes to, what it says, Send
// once, and the sent or failed state the card then shows.
import { doc, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { card as sharedCard, q, showThread, text } from "./support/chat-cards";
import { FakeBridge, deferred } from "./support/fake-bridge";
import { draftView, sendFailure } from "@ui/cards/DraftCard";
import "@ui/main/ChatView";
import "@ui/cards/DraftCard";

const card = (id: string, kind: string, payload: unknown, status = "pending") => sharedCard(id, kind, payload, status);

async function showing(messages: () => unknown[]) {
  const bridge = new FakeBridge();
  await showThread(bridge, messages);
  return bridge;
}

const all = (sel: string) => (Array.from(doc.querySelectorAll(sel)) as unknown as HTMLElement[]).map((e) => e.textContent);

test("recipients and states of each kind of draft", () => {
  const cases: [string | null, Record<string, unknown>, string, [string, string][], boolean, string | null][] = [
    ["emailProposal",
      { to: { address: "sam@example.com", displayName: "Sam" }, cc: [{ address: "kim@example.com" }, { address: " " }],
        subject: " Plans ", fromAccountEmail: "me@example.com", status: "failed", errorMessage: "Mailbox unavailable" },
      "pending",
      [["To", "Sam <sam@example.com>"], ["Cc", "kim@example.com"], ["Subject", "Plans"], ["From", "me@example.com"]],
      false, "Mailbox unavailable"],
    ["emailProposal", { to: null, status: "applied" }, "sent", [["To", "No recipient yet"]], true, null],
    ["slackProposal", { target: "C0LAUNCH01", displayName: "#launch", threadTs: "17.1", status: "applied" }, "pending",
      [["To", "#launch (C0LAUNCH01)"], ["Where", "In the thread"]], true, null],
    ["draft", { channel: "teams", recipient: "Kim", recipientHandle: "kim@example.com" }, "pending",
      [["To", "Kim (kim@example.com)"], ["Via", "Teams"]], false, null],
    ["draft", { channel: "slack", recipient: "Kim" }, "sent", [["To", "Kim"], ["Via", "Slack"]], true, null],
  ];
  for (const [kind, payload, status, recipients, sent, failure] of cases) {
    const v = draftView(kind, payload, status);
    assert.deepEqual(v.recipients, recipients, JSON.stringify(payload));
    assert.equal(v.sent, sent, JSON.stringify(payload));
    assert.equal(v.failure, failure, JSON.stringify(payload));
  }
});

test("an e-mail draft is sent once, then shows that it was sent and offers no second send", async () => {
  let payload: Record<string, unknown> = { to: { address: "sam@example.com", displayName: "Sam" }, subject: "Plans",
    body: "Ten works." };
  const pending = deferred<unknown>();
  const bridge = await showing(() => [card("e1", "emailProposal", payload)]);
  bridge.on("send_draft", () => pending.promise);
  assert.equal(text("[data-testid=draft-state]"), "Draft");
  assert.equal(text("[data-testid=draft-body]"), "Ten works.");
  assert.equal(q("article.draft-card").getAttribute("aria-labelledby"), "draft-e1-title");
  assert.equal(text("#draft-e1-title"), "E-mail draft");

  q("[data-testid=draft-send]").click();
  q("[data-testid=draft-send]").click(); // a second click while the first runs does nothing
  await settle();
  assert.equal(bridge.called("send_draft").length, 1);
  assert.deepEqual(bridge.called("send_draft")[0]!.args, { messageId: "e1" });
  assert.equal(text("[data-testid=draft-state]"), "Sending…");
  assert.equal((q("[data-testid=draft-send]") as unknown as HTMLButtonElement).disabled, true);

  payload = { ...payload, status: "applied", errorMessage: null, sentMessageId: "m1" };
  pending.resolve({ status: "applied", confirmation: null });
  await settle();
  assert.equal(text("[data-testid=draft-state]"), "Sent");
  assert.equal(q("[data-testid=draft-send]"), null);
});

test("a refused send shows the reason and offers to try again", async () => {
  const bridge = await showing(() => [card("p1", "draft", { channel: "Slack", recipient: "Kim", body: "hi" })]);
  bridge.on("send_draft", () => ({ status: "failed", confirmation: "Slack sending isn't supported yet" }));
  q("[data-testid=draft-send]").click();
  await settle();
  assert.equal(text("[data-testid=draft-failure]"), "Slack sending isn't supported yet");
  assert.equal(q("[data-testid=draft-failure]").getAttribute("role"), "alert");
  assert.equal(text("[data-testid=draft-send]"), "Try again");
  assert.equal(text("[data-testid=draft-state]"), "Not sent");
});

test("a send that may have gone out never reads as a plain failure", async () => {
  const bridge = await showing(() => [card("s1", "slackProposal", { target: "C1", body: "x" })]);
  bridge.on("send_draft", () => Promise.reject("operation timed out for url (https://chat.example/v1/send)"));
  q("[data-testid=draft-send]").click();
  await settle();
  assert.match(all("[data-testid=draft-error] .notice-text")[0]!, /may or may not have gone out/);

  const written = "Sent, but the card couldn't be updated (http 503: down). Press Send again to update it \u2014 the message won't be sent twice.";
  assert.equal(sendFailure(written).text, written);
  assert.match(sendFailure("http 401").text, /session has expired/);
});
