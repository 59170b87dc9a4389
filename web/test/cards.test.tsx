// Cards in the thread: their fields, status and error; Approve, Reject and
// Edit call the card commands once, and the card then shows what was
// written back.
import { doc, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { card, q, showThread, text } from "./support/chat-cards";
import { FakeBridge, deferred } from "./support/fake-bridge";
import "@ui/main/ChatView";
import "@ui/cards/ProposalCard";
import "@ui/cards/ExternalReply";


async function showing(messages: () => unknown[]) {
  const bridge = new FakeBridge();
  await showThread(bridge, messages);
  return bridge;
}


test("a scheduled-job card shows its fields, approves once, then shows its result", async () => {
  let payload: Record<string, unknown> = { name: "Digest", schedule: "0 9 * * 1", prompt: "Summarise", status: "pending" };
  const pending = deferred<string>();
  const bridge = await showing(() => [card("c1", "cronProposal", payload)]);
  bridge.on("apply_proposal", () => pending.promise);
  assert.equal(text("[data-testid=card-status]"), "pending");
  assert.match(q(".proposal-fields").textContent!, /Schedule0 9 \* \* 1/);

  q("[data-testid=card-approve]").click();
  q("[data-testid=card-approve]").click(); // a second click while the first runs does nothing
  await settle();
  assert.equal(bridge.called("apply_proposal").length, 1);
  assert.deepEqual(bridge.called("apply_proposal")[0]!.args, {
    messageId: "c1", sessionId: "t1", payloadJson: JSON.stringify(payload), kind: "cronProposal",
  });

  payload = { ...payload, status: "applied", jobId: "job-7", errorMessage: null };
  pending.resolve("applied");
  await settle();
  assert.equal(text("[data-testid=card-status]"), "applied");
  assert.match(text("[data-testid=card-results]")!, /Jobjob-7/);
  assert.equal(q("[data-testid=card-error]"), null);
});

test("a failed card shows its error and offers to try again; reject and edit call their commands", async () => {
  let payload: Record<string, unknown> = { whenIso: "2026-05-01T09:00:00Z", message: "Call Sam", status: "failed",
    errorMessage: "That time is already in the past." };
  const bridge = await showing(() => [card("r1", "reminder", payload)]);
  bridge.on("reject_proposal", () => { payload = { ...payload, status: "rejected" }; return null; });
  bridge.on("update_proposal_body", () => null);
  assert.equal(text("[data-testid=card-error]"), "That time is already in the past.");
  assert.equal(text("[data-testid=card-approve]"), "Try again");

  q("[data-testid=card-edit]").click();
  await settle();
  const box = q("[data-testid=card-edit-text]") as unknown as HTMLTextAreaElement;
  box.value = "Call Sam at noon";
  box.dispatchEvent(new Event("input", { bubbles: true }) as never);
  await settle();
  (Array.from(doc.querySelectorAll(".proposal-edit button")) as unknown as HTMLElement[])[0]!.click();
  await settle();
  assert.equal(bridge.called("update_proposal_body")[0]!.args.body, "Call Sam at noon");

  q("[data-testid=card-reject]").click();
  await settle();
  assert.equal(bridge.called("reject_proposal").length, 1);
  assert.equal(text("[data-testid=card-status]"), "rejected");
});

test("a connect card sends the typed key only to its command, and a rejection is shown in words", async () => {
  const bridge = await showing(() => [card("k1", "connect_integration", { connectionId: "acme", host: "api.acme.test" })]);
  bridge.on("connect_integration", () => Promise.reject("not signed in"));
  const key = q("[data-testid=card-secret]") as unknown as HTMLInputElement;
  assert.equal(key.getAttribute("type"), "password");
  key.value = "sk-123";
  key.dispatchEvent(new Event("input", { bubbles: true }) as never);
  await settle();
  q("[data-testid=card-approve]").click();
  await settle();
  assert.equal(bridge.called("connect_integration")[0]!.args.secret, "sk-123");
  assert.equal(bridge.called("apply_proposal").length, 0);
  assert.match(text(".proposal .notice-text")!, /^Sign in to approve this card\.$/);
  assert.ok(!(doc.body.textContent ?? "").includes("sk-123"));
});

test("Google and Linear cards say plainly what approving them does", async () => {
  const content = btoa("x".repeat(2048));
  const cards = [
    card("d1", "drive_proposal", { action: "save", filename: "notes.md", contentBase64: content, destinationFolderId: "root" }),
    card("g1", "gmail_modify", { action: " Archive ", messageIds: ["a", " ", "b"], account: "me@example.com" }),
    card("l1", "linear_create_issue", { teamId: "0a1b2c3d", title: " Fix login ", priority: 2 }),
    card("e1", "calendarProposal", { title: "Standup", attendees: [{ email: "a@example.com" }, "b"] }),
  ];
  const bridge = await showing(() => cards);
  const summaries = (Array.from(doc.querySelectorAll("[data-testid=card-summary]")) as unknown as HTMLElement[]).map((e) => e.textContent);
  assert.deepEqual(summaries, [
    "Upload “notes.md” (2 KB) to Google Drive.",
    "Archive 2 messages in Gmail (me@example.com).",
    "Create the Linear issue “Fix login” (High).",
    "Add “Standup” to Google Calendar and invite 1 guest with a Meet link.",
  ]);
  // The file's raw content is never shown.
  assert.equal(doc.body.textContent!.includes(content.slice(0, 40)), false);
  (Array.from(doc.querySelectorAll("[data-testid=card-approve]")) as unknown as HTMLElement[])[0]!.click();
  await settle();
  assert.equal(bridge.called("apply_proposal")[0]!.args.kind, "drive_proposal");
});

test("a reply mirrored from Slack names its sender and shows its text", async () => {
  const reply = { ...card("x1", "externalReply", { channel: "slack", externalTs: "1.5", senderName: "Ana" }), body: "On it <@U1>" };
  const bridge = await showing(() => [reply]);
  assert.match(text("[data-kind=externalReply]")!, /^Ana replied on Slack/);
  assert.match(text("[data-kind=externalReply] .text")!, /On it <@U1>/);
  bridge.fire("chat-message-inserted", { ...reply, id: "x2", body: "Done", payloadJson: "{}" });
  await settle();
  const shown = Array.from(doc.querySelectorAll("[data-kind=externalReply]")) as unknown as HTMLElement[];
  assert.equal(shown.length, 2);
  assert.match(shown[1]!.textContent!, /^Reply replied on Slack/);
});
