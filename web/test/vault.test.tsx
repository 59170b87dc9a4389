// The vault page: the site and key rules, one save per submit with the
// password cleared from the form, and the integrations page's connect.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { VaultView, normaliseSite, normaliseTotp } from "@ui/vault/VaultView";
import { IntegrationsView } from "@ui/integrations/IntegrationsView";

test("sites and authenticator keys are normalised as the service expects", () => {
  const sites: Array<[string, string | null]> = [
    [" HTTPS://Shop.Example/login ", "shop.example"], ["ab", null], ["a..com", null], ["my_site.com", null],
    ["exämple.com", null], ["a".repeat(254), null], ["example.com", "example.com"],
  ];
  for (const [text, want] of sites) assert.equal(normaliseSite(text), want, text);
  assert.equal(normaliseTotp(" jbswy3dpehpk3pxp "), "JBSWY3DPEHPK3PXP");
  assert.equal(normaliseTotp("  "), "");
  assert.equal(normaliseTotp("JBSWY3DP"), null);
});

const q = (sel: string) => doc.querySelector(sel) as unknown as HTMLInputElement;
function type(sel: string, value: string) {
  const box = q(sel);
  box.value = value;
  box.dispatchEvent(new Event("input", { bubbles: true }) as never);
}

test("a login is saved once and its password leaves the form", async () => {
  const bridge = new FakeBridge();
  let saved: unknown[] = [];
  bridge.on("vault_list", () => saved).on("vault_audit", () => []).on("vault_save", (args) => {
    saved = [{ site: (args as { site: string }).site, username: "ann", updatedAt: null }];
    return null;
  });
  render(<VaultView />, mount());
  await settle();
  type("[data-testid=vault-site]", "https://Example.com/x");
  type("[data-testid=vault-username]", " ann ");
  type("[data-testid=vault-password]", "s3cret pass");
  await settle();
  (q("[data-testid=vault-save]") as unknown as HTMLElement).click();
  await settle();
  assert.deepEqual(bridge.called("vault_save").map((c) => c.args), [{ site: "example.com", username: "ann", password: "s3cret pass" }]);
  assert.equal(q("[data-testid=vault-password]").value, "");
  assert.match(doc.querySelector("[data-testid=vault-sites]")!.textContent!, /example\.com/);
  assert.equal(doc.body.textContent!.includes("s3cret"), false);
});

test("connecting a provider opens the page the service builds", async () => {
  const bridge = new FakeBridge();
  bridge
    .on("integrations_status", (args) => ((args as { provider: string }).provider === "google"
      ? { connected: true, accounts: [{ account_key: "g1", label: "ann@example.com", primary: true }, { account_key: "g2", label: "work@example.com" }] }
      : { connected: false }))
    .on("integrations_authorize_url", () => "https://api.example/integrations/slack/authorize?id_token=x")
    .on("open_url", () => null)
    .on("integrations_set_primary", () => null);
  render(<IntegrationsView />, mount());
  await settle();
  const slack = doc.querySelector("[data-testid=integration-slack]")!;
  (Array.from(slack.querySelectorAll("button")) as unknown as HTMLElement[]).find((b) => b.textContent === "Connect")!.click();
  await settle();
  assert.deepEqual(bridge.called("integrations_authorize_url")[0]!.args, { provider: "slack", addAccount: false });
  assert.deepEqual(bridge.called("open_url")[0]!.args, { url: "https://api.example/integrations/slack/authorize?id_token=x" });
  (doc.querySelector("[aria-label='Make work@example.com the primary Google account']") as unknown as HTMLElement).click();
  await settle();
  assert.deepEqual(bridge.called("integrations_set_primary")[0]!.args, { provider: "google", accountKey: "g2" });
});
