// A name that fits several contacts: the choice appears when the native side
// asks, picking one teaches the contact book exactly the options it showed,
// and setting it aside teaches nothing.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { AppModel } from "@ui/model/app";
import { MainApp } from "@ui/main/MainApp";
import "@ui/main/ChatView";
import type { ContactsDisambiguation, ResolvedContact } from "@ui/ipc/records";

const contact = (id: string, displayName: string, extra: Partial<ResolvedContact> = {}): ResolvedContact => ({
  id, displayName, imessageAddress: null, slackUserId: null, slackTeamId: null, gmailAddress: null, category: null,
  role: null, confidence: 0.375, hint: "Apple", ...extra,
});

const question: ContactsDisambiguation = {
  query: "Sam",
  channel: "gmail",
  contextHint: "lunch on friday",
  candidates: [
    contact("sam-a", "Sam Archer", { gmailAddress: "sam.a@example.com", hint: "sam.a@example.com" }),
    contact("sam-b", "Sam Baker", { gmailAddress: "sam.b@example.com", hint: "Used yesterday", role: "Designer" }),
  ],
};

async function mainWindow() {
  const bridge = new FakeBridge();
  bridge
    .on("is_signed_in", () => ({ signedIn: true, user: { sub: "s", email: "a@b.c" } }))
    .on("list_sessions", () => [])
    .on("instance_current", () => ({ customerId: "c", status: "running", connectionHost: "h" }));
  const app = new AppModel();
  const root = mount();
  render(<MainApp app={app} />, root);
  await settle();
  return { bridge, app, root };
}

const options = () => Array.from(doc.querySelectorAll("[data-testid=contact-option]")) as unknown as HTMLButtonElement[];

test("the choice appears on the event and a pick teaches what was shown", async () => {
  const { bridge, root } = await mainWindow();
  assert.equal(doc.querySelector("[data-testid=contact-choice]"), null);
  bridge.fire("contacts-disambiguation", question);
  await settle();
  const dialog = doc.querySelector("[data-testid=contact-choice]")!;
  assert.match(dialog.textContent ?? "", /Which “Sam” did you mean\?/);
  assert.deepEqual(options().map((o) => o.getAttribute("aria-label")), [
    "Choose Sam Archer, sam.a@example.com",
    "Choose Sam Baker, Used yesterday · sam.b@example.com · Designer",
  ]);

  bridge.on("resolve_contact_disambiguation", () => null);
  options()[1]!.click();
  await settle();
  assert.deepEqual(bridge.called("resolve_contact_disambiguation").map((c) => c.args), [
    { query: "Sam", channel: "gmail", chosenId: "sam-b", optionIds: ["sam-a", "sam-b"], contextHint: "lunch on friday" },
  ]);
  assert.equal(doc.querySelector("[data-testid=contact-choice]"), null);
  render(null, root);
});

test("setting the choice aside learns nothing; a failed save stays on screen to try again", async () => {
  const { bridge, app, root } = await mainWindow();
  bridge.fire("contacts-disambiguation", question);
  await settle();
  (doc.querySelector("[aria-label='None of these']") as unknown as HTMLButtonElement).click();
  await settle();
  assert.equal(doc.querySelector("[data-testid=contact-choice]"), null);
  assert.equal(bridge.called("resolve_contact_disambiguation").length, 0);

  bridge.fire("contacts-disambiguation", question);
  await settle();
  let fail = true;
  bridge.on("resolve_contact_disambiguation", () => {
    if (fail) throw "decode: something broke";
    return null;
  });
  options()[0]!.click();
  await settle();
  assert.ok(doc.querySelector("[data-testid=contact-choice] [role=alert]"), "the failure is shown with the choice");
  fail = false;
  options()[0]!.click();
  await settle();
  assert.equal(app.contactChoice.pending.get(), null);
  assert.equal(bridge.called("resolve_contact_disambiguation").length, 2);

  // A question with nothing to choose from is not shown.
  bridge.fire("contacts-disambiguation", { ...question, candidates: [] });
  await settle();
  assert.equal(doc.querySelector("[data-testid=contact-choice]"), null);
  render(null, root);
});
