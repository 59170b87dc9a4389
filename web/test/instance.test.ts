// The assistant's instance is looked at again when it matters: while it is
// being set up or woken, after a reply that had to wake it or failed, and
// when the user comes back to the window after a while.
import "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeBridge } from "./support/fake-bridge";
import { InstanceModel, staleAfterMs, type Clock } from "@ui/model/instance";
import { ConversationModel } from "@ui/model/conversation";
import { AppModel } from "@ui/model/app";
import type { InstanceReply } from "@ui/ipc/records";

function reply(status: string, connectionHost: string | null = "h.example"): InstanceReply {
  return {
    customerId: "c", status, connectionHost, instanceId: null, lastError: null, waitlistPosition: null, waitlistTotal: null,
    waitlistJoinedAt: null, admitExpiresAt: null,
  };
}

/** A clock the test moves by hand; due timers run as it passes them. */
class TestClock implements Clock {
  private t = 0;
  private timers: { at: number; fn: () => void; live: boolean }[] = [];
  now(): number {
    return this.t;
  }
  after(ms: number, fn: () => void): () => void {
    const timer = { at: this.t + ms, fn, live: true };
    this.timers.push(timer);
    return () => void (timer.live = false);
  }
  pending(): number[] {
    return this.timers.filter((x) => x.live).map((x) => x.at - this.t);
  }
  async advance(ms: number): Promise<void> {
    this.t += ms;
    for (const timer of this.timers.filter((x) => x.live && x.at <= this.t)) {
      timer.live = false;
      timer.fn();
    }
    await new Promise((r) => setTimeout(r, 0));
  }
}

/** The service's answers to `instance_current`, in order; the last one repeats. */
function service(bridge: FakeBridge, answers: (InstanceReply | string)[]) {
  let i = 0;
  bridge.on("instance_current", () => {
    const a = answers[Math.min(i++, answers.length - 1)]!;
    if (typeof a === "string") throw a;
    return a;
  });
  return () => bridge.called("instance_current").length;
}

test("a set-up in progress is followed until it is ready, then left alone", async () => {
  const bridge = new FakeBridge();
  const clock = new TestClock();
  const fetches = service(bridge, [reply("provisioning", null), reply("provisioning", null), reply("running")]);
  bridge.on("instance_provision", () => reply("provisioning", null));
  const instance = new InstanceModel(clock);
  await instance.provision();
  assert.equal(instance.view.get().phase, "provisioning");
  assert.deepEqual(clock.pending(), [2_000]);
  await clock.advance(2_000);
  assert.equal(fetches(), 1);
  assert.equal(instance.view.get().phase, "provisioning");
  assert.deepEqual(clock.pending(), [4_000], "the next look waits longer");
  await clock.advance(4_000);
  assert.deepEqual(clock.pending(), [8_000]);
  await clock.advance(8_000);
  assert.equal(instance.view.get().phase, "ready");
  assert.deepEqual(clock.pending(), [], "a ready instance is not polled");
  assert.equal(fetches(), 3);
});

test("each phase is followed up at its own pace, and signing out stops it", async () => {
  const table: [InstanceReply, number[]][] = [
    [reply("provisioning", null), [2_000]],
    [reply("running", null), [2_000]], // running but not reachable yet: waking
    [reply("waitlisted"), [60_000]],
    [reply("asleep"), []],
    [reply("running"), []],
    [reply("failed"), []],
  ];
  for (const [answer, pending] of table) {
    const bridge = new FakeBridge();
    const clock = new TestClock();
    service(bridge, [answer]);
    const instance = new InstanceModel(clock);
    await instance.check();
    assert.deepEqual(clock.pending(), pending, answer.status);
    instance.clear();
    assert.deepEqual(clock.pending(), [], `${answer.status}: nothing left after sign-out`);
  }
});

test("coming back to the window looks again only at a stale state", async () => {
  const bridge = new FakeBridge();
  const clock = new TestClock();
  const fetches = service(bridge, [reply("running"), reply("asleep")]);
  const instance = new InstanceModel(clock);
  instance.userReturned();
  assert.equal(fetches(), 0, "nothing is checked before the first check after sign-in");
  await instance.check();
  await clock.advance(staleAfterMs - 1);
  instance.userReturned();
  assert.equal(fetches(), 1);
  await clock.advance(1);
  instance.userReturned();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(fetches(), 2);
  assert.equal(instance.view.get().phase, "asleep");
});

test("a reply that wakes the assistant shows it waking, and the end of the reply shows it ready", async () => {
  const bridge = new FakeBridge();
  const clock = new TestClock();
  const fetches = service(bridge, [reply("asleep"), reply("running")]);
  let n = 0;
  let finish!: () => void;
  bridge
    .on("send_message", () => ({ userMessageId: `u${++n}`, assistantMessageId: `a${n}` }))
    .on("open_stream", () => new Promise<null>((r) => (finish = () => r(null))))
    .on("list_messages", () => []);
  const conversation = new ConversationModel((fn) => fn());
  const instance = new InstanceModel(clock);
  conversation.onReplyWaking = () => instance.replyWaking();
  conversation.onReplyEnded = (o) => instance.replyEnded(o);
  conversation.start();
  await instance.check();
  assert.equal(instance.view.get().phase, "asleep");
  await conversation.send("t1", "hello");
  bridge.fire("chat-stream-chunk", { kind: "waking", messageId: "a1" });
  assert.equal(instance.view.get().phase, "waking");
  bridge.fire("chat-stream-chunk", { kind: "done", messageId: "a1", finalBody: "Hi", inputTokens: 1, outputTokens: 1 });
  finish();
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(fetches(), 2);
  assert.equal(instance.view.get().phase, "ready");
  // A reply to a ready assistant costs no look.
  await conversation.send("t1", "again");
  bridge.fire("chat-stream-chunk", { kind: "done", messageId: "a2", finalBody: "Hi", inputTokens: 1, outputTokens: 1 });
  finish();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(fetches(), 2);
});

test("a reply that finds no assistant looks again and offers set-up when there is none", async () => {
  const bridge = new FakeBridge();
  service(bridge, [reply("running"), "http 404: {\"error\":\"no instance\"}"]);
  let n = 0;
  bridge
    .on("send_message", () => ({ userMessageId: `u${++n}`, assistantMessageId: `a${n}` }))
    .on("open_stream", () => Promise.reject("assistant not provisioned"))
    .on("list_messages", () => [])
    .on("is_signed_in", () => ({ signedIn: true, user: { sub: "s", email: "a@b.c" } }))
    .on("list_sessions", () => []);
  const app = new AppModel(new ConversationModel((fn) => fn()));
  app.start();
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(bridge.called("instance_current")[0]!.args, { wake: true }, "signing in wakes the assistant");
  assert.equal(app.instance.view.get().phase, "ready");
  await app.conversation.send("t1", "hello");
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(bridge.called("instance_current").length, 2);
  assert.equal(app.instance.view.get().phase, "none");
});
