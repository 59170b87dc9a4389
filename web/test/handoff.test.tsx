// The hand-off viewer: input gathered and batched as the remote browser
// expects, the frame loop, and the card that shows the live frame, sends
// input, hands the browser back and saves a login instead of typing it;
// the vault request card; and a purchase card that never shows its token.
import { doc, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { card, q, showThread } from "./support/chat-cards";
import { FakeBridge } from "./support/fake-bridge";
import "@ui/main/ChatView";
import "@ui/cards/ProposalCard";
import "@ui/vault/VaultRequestCard";
import "@ui/handoff/HandoffCard";
import { InputGatherer, runFrameLoop, specialKey, utf8Base64, type InputEvent, type Timers } from "@ui/handoff/viewer";

class ManualTimers implements Timers {
  private t = 0;
  private next = 1;
  private due = new Map<number, { at: number; fn: () => void }>();
  now() { return this.t; }
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.due.set(id, { at: this.t + ms, fn });
    return id;
  }
  clearTimeout(id: unknown) { this.due.delete(id as number); }
  advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      const first = [...this.due.entries()].filter(([, d]) => d.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!first) break;
      this.due.delete(first[0]);
      this.t = first[1].at;
      first[1].fn();
    }
    this.t = end;
  }
}

function gatherer() {
  const batches: InputEvent[][] = [];
  const timers = new ManualTimers();
  const input = new InputGatherer(async (events) => { batches.push(events); }, timers);
  const sent = () => batches.flat();
  return { input, timers, batches, sent };
}

test("pointer moves go only while a button is held, one per 250 ms, the latest winning", async () => {
  const { input, timers, sent } = gatherer();
  input.move(1, 1); // no button held: nothing
  input.button("down", 10, 10, "left");
  input.move(11, 11);
  input.move(12, 12);
  timers.advance(100);
  input.move(13, 13);
  timers.advance(150);
  input.button("up", 20, 20, "left");
  input.move(30, 30);
  timers.advance(1000);
  await settle();
  assert.deepEqual(sent(), [
    { t: "move", x: 10, y: 10 }, { t: "down", x: 10, y: 10, button: "left" },
    { t: "move", x: 13, y: 13 },
    { t: "move", x: 20, y: 20 }, { t: "up", x: 20, y: 20, button: "left" },
  ]);
});

test("wheel steps are summed over 100 ms; typing is gathered for 80 ms or 200 characters", async () => {
  const { input, timers, sent } = gatherer();
  input.scroll(0, 40, 5, 5);
  input.scroll(0, 60, 6, 6);
  timers.advance(100);
  input.type("hé");
  input.type("llo");
  timers.advance(79);
  await settle();
  assert.deepEqual(sent(), [{ t: "wheel", dx: 0, dy: 100, x: 6, y: 6 }]);
  timers.advance(1);
  input.type("x".repeat(450));
  input.key("Enter");
  await settle();
  assert.deepEqual(sent().slice(1), [
    { t: "text", b64: utf8Base64("héllo") },
    { t: "text", b64: utf8Base64("x".repeat(200)) },
    { t: "text", b64: utf8Base64("x".repeat(200)) },
    { t: "text", b64: utf8Base64("x".repeat(50)) },
    { t: "key", key: "Enter" },
  ]);
  assert.equal(utf8Base64("hé"), "aMOp");

  input.typingAllowed = false;
  input.type("secret");
  timers.advance(100);
  await settle();
  assert.equal(sent().length, 6);
});

test("batches hold at most 50 events and go one at a time, in order", async () => {
  const batches: InputEvent[][] = [];
  let release: () => void = () => {};
  const input = new InputGatherer((events) => {
    batches.push(events);
    return new Promise<void>((r) => { release = r; });
  }, new ManualTimers());
  for (let i = 0; i < 120; i++) input.key("Tab");
  await settle();
  assert.deepEqual(batches.map((b) => b.length), [1]);
  release();
  await settle();
  assert.deepEqual(batches.map((b) => b.length), [1, 50]);
  release();
  await settle();
  release();
  await settle();
  assert.deepEqual(batches.map((b) => b.length), [1, 50, 50, 19]);
});

test("special keys", () => {
  const cases: Array<[string, boolean, boolean, string | null]> = [
    ["Enter", false, false, "Enter"], ["Tab", true, false, "Shift+Tab"], ["ArrowUp", true, false, "Shift+ArrowUp"],
    ["a", false, true, "Control+a"], ["Backspace", false, true, "Control+Backspace"], ["c", false, true, null],
    ["a", false, false, null], ["PageDown", true, false, "PageDown"], ["F5", false, false, null],
  ];
  for (const [key, shift, control, want] of cases) assert.equal(specialKey(key, shift, control), want, `${key} ${shift} ${control}`);
});

test("the frame loop follows the sequence, polls again on null, retries failures and stops when the hand-off ends", async () => {
  const bridge = new FakeBridge();
  const replies: Array<unknown> = [
    { b64: "AA==", seq: 4, url: "", width: 10, height: 10 }, null, new Error("busy"),
    { b64: "AQ==", seq: 9, url: "", width: 10, height: 10 }, { ended: true },
  ];
  bridge.on("handoff_frame", () => {
    const next = replies.shift();
    if (next instanceof Error) throw "Couldn't reach Kelu: busy";
    return next;
  });
  const seen: number[] = [];
  const waits: number[] = [];
  const end = await runFrameLoop("h-0123456789abcdef", (f) => seen.push(f.seq), () => false, async (ms) => { waits.push(ms); });
  assert.equal(end, "ended");
  assert.deepEqual(seen, [4, 9]);
  assert.deepEqual(waits, [1000]);
  assert.deepEqual(bridge.called("handoff_frame").map((c) => c.args.since), [0, 4, 4, 4, 9]);

  bridge.on("handoff_frame", () => { throw "down"; });
  assert.equal(await runFrameLoop("h-0123456789abcdef", () => {}, () => false, async () => {}), "failed");
  assert.equal(bridge.called("handoff_frame").length, 5 + 8);
});

const showing = showThread;

function type(sel: string, value: string) {
  const box = q(sel) as unknown as HTMLInputElement;
  box.value = value;
  box.dispatchEvent(new Event("input", { bubbles: true }) as never);
}

test("the hand-off card shows the live frame, sends input and hands the browser back", async () => {
  const bridge = new FakeBridge();
  let payload: Record<string, unknown> = { handoffId: "h-0123456789abcdef", site: "shop.example", reason: "Sign in for me", status: "pending" };
  const frames: unknown[] = [{ b64: "/9j/AA==", seq: 1, url: "https://shop.example/login", width: 100, height: 50 }];
  let release: (v: unknown) => void = () => {};
  bridge.on("handoff_frame", () => (frames.length ? frames.shift() : new Promise((r) => { release = r; })));
  bridge.on("handoff_input", () => ({ ok: true, blocked: "password_field" }));
  bridge.on("handoff_check", () => ({ pending: false, kind: "login" }));
  bridge.on("apply_proposal", () => { payload = { ...payload, status: "applied", errorMessage: null }; return "applied"; });
  bridge.on("vault_save", () => null);
  bridge.on("send_message", () => ({ userMessageId: "u1", assistantMessageId: "a1" }));
  bridge.on("open_stream", () => null);
  await showing(bridge, () => [card("h1", "browser_handoff_proposal", payload)]);

  const img = q("[data-testid=handoff-frame]") as unknown as HTMLImageElement;
  assert.equal(img.getAttribute("src"), "data:image/jpeg;base64,/9j/AA==");
  assert.match(img.getAttribute("alt")!, /https:\/\/shop\.example\/login/);
  assert.equal(q("[data-testid=handoff-reason]").textContent, "Sign in for me");

  img.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }) as never);
  await settle();
  assert.deepEqual(bridge.called("handoff_input")[0]!.args, { handoffId: "h-0123456789abcdef", events: [{ t: "key", key: "Enter" }] });

  // The page said the focus is a password field: offer the vault instead.
  type("[data-testid=handoff-username]", " ann ");
  type("[data-testid=handoff-password]", "pw 1");
  await settle();
  (q("[data-testid=handoff-save-login]") as unknown as HTMLElement).click();
  await settle();
  assert.deepEqual(bridge.called("vault_save")[0]!.args, { site: "shop.example", username: "ann", password: "pw 1" });
  assert.equal(bridge.called("apply_proposal").length, 1);
  assert.equal(bridge.called("send_message")[0]!.args.body, "Saved a login for shop.example — try again now.");
  release(null);
  await settle();
  assert.equal(doc.body.textContent!.includes("pw 1"), false);
});

test("Done asks the page first and stays while it is still waiting", async () => {
  const bridge = new FakeBridge();
  let payload: Record<string, unknown> = { handoffId: "h-0123456789abcdef", site: "shop.example", status: "pending" };
  bridge.on("handoff_frame", () => new Promise(() => {}));
  let pending = true;
  bridge.on("handoff_check", () => ({ pending }));
  bridge.on("apply_proposal", () => { payload = { ...payload, status: "applied", errorMessage: null }; return "applied"; });
  bridge.on("handoff_end", () => true).on("reject_proposal", () => null);
  await showing(bridge, () => [card("h2", "browser_handoff", payload)]);
  assert.equal(q("[data-testid=handoff-waiting]").textContent, "Waiting for the page…");

  q("[data-testid=handoff-done]").click();
  await settle();
  assert.equal(bridge.called("apply_proposal").length, 0);
  assert.match(q("[data-testid=handoff-notice]").textContent!, /still waiting/);
  pending = false;
  q("[data-testid=handoff-done]").click();
  await settle();
  assert.deepEqual(bridge.called("apply_proposal")[0]!.args, { messageId: "h2", sessionId: "t1", payloadJson: JSON.stringify({ handoffId: "h-0123456789abcdef", site: "shop.example", status: "pending" }), kind: "browser_handoff" });
  assert.equal(q("[data-testid=card-status]").textContent, "applied");
});

test("a vault request card saves the login once and tells Kelu", async () => {
  const bridge = new FakeBridge();
  let payload: Record<string, unknown> = { site: "shop.example", reason: "To check out", suggestedUsername: "ann@example.com", status: "pending", errorMessage: null };
  bridge.on("apply_vault_request", () => { payload = { ...payload, status: "applied" }; return { status: "applied", errorMessage: null }; });
  bridge.on("send_message", () => ({ userMessageId: "u1", assistantMessageId: "a1" })).on("open_stream", () => null);
  await showing(bridge, () => [card("v1", "vault_request_proposal", payload)]);
  assert.equal((q("[data-testid=vault-request-username]") as unknown as HTMLInputElement).value, "ann@example.com");
  type("[data-testid=vault-request-password]", "hunter 2");
  type("[data-testid=vault-request-totp]", " jbswy3dpehpk3pxp ");
  await settle();
  (q("[data-testid=vault-request-save]") as unknown as HTMLElement).click();
  (q("[data-testid=vault-request-save]") as unknown as HTMLElement).click();
  await settle();
  assert.deepEqual(bridge.called("apply_vault_request").map((c) => c.args), [{
    messageId: "v1", sessionId: "t1", payloadJson: JSON.stringify({ site: "shop.example", reason: "To check out", suggestedUsername: "ann@example.com", status: "pending", errorMessage: null }),
    username: "ann@example.com", password: "hunter 2", totpSecret: "JBSWY3DPEHPK3PXP",
  }]);
  assert.equal(bridge.called("send_message")[0]!.args.body, "Saved a login for shop.example — try again now.");
  assert.equal(q("[data-testid=card-status]").textContent, "applied");
  assert.equal(doc.body.textContent!.includes("hunter 2"), false);
});

test("a purchase card asks to allow the payment and never shows its token", async () => {
  const bridge = new FakeBridge();
  const payload = { site: "shop.example", label: "Order #42", total: "$19.99", status: "applied", approvalToken: "appr-secret-1", errorMessage: null };
  await showing(bridge, () => [card("p1", "browser_approval_proposal", payload)]);
  assert.equal(q("[data-testid=card-summary]").textContent, "Allow the payment “Order #42” of $19.99 on shop.example.");
  assert.match(q("[data-testid=card-results]").textContent!, /ApprovalGranted/);
  assert.equal(doc.body.textContent!.includes("appr-secret-1"), false);
});
