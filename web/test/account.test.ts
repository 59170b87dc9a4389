// Sign-in waits for the browser with a way out; the assistant's instance is
// checked, and set up when there is none.
import "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeBridge, deferred } from "./support/fake-bridge";
import { AccountModel } from "@ui/model/account";
import { InstanceModel, phaseOf } from "@ui/model/instance";
import type { InstanceReply } from "@ui/ipc/records";

test("sign-in waits, can be cancelled, and a sign-in finished in the browser still lands", async () => {
  const bridge = new FakeBridge();
  let signedIn = false;
  const login = deferred<unknown>();
  bridge.on("is_signed_in", () => ({ signedIn, user: signedIn ? { sub: "s", email: "a@b.c" } : null })).on("login", () => login.promise);
  const account = new AccountModel();
  account.start();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(account.state.get().status, "signedOut");
  void account.signIn();
  assert.equal(account.state.get().status, "waiting");
  account.cancelSignIn();
  assert.equal(account.state.get().status, "signedOut");
  // The browser finishes after all: the account-changed event signs us in.
  signedIn = true;
  bridge.fire("account-changed", "s");
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(account.state.get(), { status: "signedIn", user: { sub: "s", email: "a@b.c" } });
  login.resolve(null); // the abandoned login answering late changes nothing
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(account.state.get().status, "signedIn");
});

test("instance states as the user sees them", () => {
  const r = (status: string, connectionHost: string | null = "h"): InstanceReply => ({
    customerId: "c", status, connectionHost, instanceId: null, lastError: null, waitlistPosition: null, waitlistTotal: null,
    waitlistJoinedAt: null, admitExpiresAt: null,
  });
  const table: [InstanceReply, string][] = [
    [r("running"), "ready"],
    [r("running", null), "waking"],
    [r("waking"), "waking"],
    [r("asleep"), "asleep"],
    [r("deep_asleep"), "asleep"],
    [r("provisioning"), "provisioning"],
    [r("waitlisted"), "waitlisted"],
    [r("deleted"), "none"],
    [r("failed"), "trouble"],
    [r("unknown"), "trouble"],
  ];
  for (const [reply, phase] of table) assert.equal(phaseOf(reply), phase, reply.status);
});

test("no instance offers set-up, and set-up provisions it", async () => {
  const bridge = new FakeBridge();
  bridge
    .on("instance_current", () => {
      throw "http 404: {\"error\":\"no instance\"}";
    })
    .on("instance_provision", () => ({ customerId: "c", status: "running", connectionHost: "h.example" }));
  const instance = new InstanceModel();
  await instance.check(true);
  assert.deepEqual(bridge.called("instance_current")[0]!.args, { wake: true });
  assert.equal(instance.view.get().phase, "none");
  await instance.provision();
  assert.equal(instance.view.get().phase, "ready");
});
