// The contacts part of the settings: asking for the address book and
// importing it, and refreshing a provider's directory, each outcome in words.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { ContactsSection } from "@ui/settings/ContactsSection";

const byTestId = (id: string) => doc.querySelector(`[data-testid=${id}]`)!;
const button = (label: string) => doc.querySelector(`button[aria-label="${label}"]`) as unknown as HTMLButtonElement;

test("access is asked for once, then the book is imported on request", async () => {
  const bridge = new FakeBridge();
  let access = "notDetermined";
  bridge
    .on("contacts_authorization", () => access)
    .on("request_contacts_access", () => (access = "granted"))
    .on("import_system_contacts", () => 12);
  render(<ContactsSection />, mount());
  await settle();
  assert.equal(byTestId("contacts-access").textContent, "Not asked yet");
  button("Allow the address book").click();
  await settle();
  assert.equal(bridge.called("request_contacts_access").length, 1);
  assert.equal(byTestId("contacts-access").textContent, "Kelu can read your address book");
  button("Import contacts now").click();
  await settle();
  assert.equal(byTestId("contacts-import-status").textContent, "12 contacts imported.");
});

test("a refused directory refresh says what to do", async () => {
  const bridge = new FakeBridge();
  bridge
    .on("contacts_authorization", () => "denied")
    .on("contacts_sync_directory", (args) => {
      if (args.provider === "google") throw "missing scope \u2014 reconnect and grant directory/contacts access";
      return null;
    });
  render(<ContactsSection />, mount());
  await settle();
  assert.equal(byTestId("contacts-access").textContent, "Kelu cannot read your address book");
  button("Refresh Slack contacts").click();
  await settle();
  assert.deepEqual(bridge.called("contacts_sync_directory")[0]!.args, { provider: "slack" });
  assert.equal(byTestId("directory-status").textContent, "Slack contacts are being refreshed.");
  button("Refresh Google contacts").click();
  await settle();
  assert.equal(byTestId("directory-status").textContent,
    "Google: missing scope \u2014 reconnect and grant directory/contacts access");
});
