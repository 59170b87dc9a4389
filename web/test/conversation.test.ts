// A conversation: what is sent to the assistant, how a reply streams in, and
// that nothing is shown twice or left behind.
import "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeBridge, deferred } from "./support/fake-bridge";
import { ConversationModel } from "@ui/model/conversation";
import type { ChatMessage } from "@ui/ipc/records";

function msg(id: string, role: string, body: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id, sessionId: "t1", role, body, status: "sent", createdAt: `2026-01-01T00:00:0${id.length}Z`, attachmentIds: [],
    kind: null, payloadJson: null, source: null, cronJobName: null, resolvesMessageId: null, ...extra,
  };
}

function setup(history: ChatMessage[]) {
  const bridge = new FakeBridge();
  let n = 0;
  const stream = deferred<null>();
  bridge
    .on("list_messages", () => history)
    .on("send_message", () => ({ userMessageId: `u${++n}`, assistantMessageId: `a${n}` }))
    .on("open_stream", () => stream.promise)
    .on("cancel_stream", () => null);
  // Chunks are applied when the test says a frame has passed.
  const frames: (() => void)[] = [];
  const model = new ConversationModel((fn) => frames.push(fn));
  model.start();
  const frame = () => frames.splice(0).forEach((f) => f());
  return { bridge, model, stream, frame };
}

test("the assistant gets the thread's text history and the new message, without cards or failed turns", async () => {
  const { bridge, model } = setup([
    msg("m1", "user", "Plan my week"),
    msg("m2", "assistant", "Here is a **plan**"),
    msg("m3", "assistant", "Draft to Ann", { kind: "emailDraft", payloadJson: "{}" }),
    msg("m4", "assistant", "", { status: "failed" }),
  ]);
  await model.load("t1");
  assert.equal(await model.send("t1", "  And next week?  ", ["f1"]), true);
  const [open] = bridge.called("open_stream");
  assert.deepEqual(open!.args, {
    messageId: "a1",
    sessionId: "t1",
    messages: [
      { role: "user", content: "Plan my week" },
      { role: "assistant", content: "Here is a **plan**" },
      { role: "user", content: "And next week?" },
    ],
    attachmentIds: ["f1"],
  });
  assert.deepEqual(bridge.called("send_message")[0]!.args, { sessionId: "t1", body: "And next week?", attachmentIds: ["f1"] });
});

test("chunks append to the reply in place, one update per frame, and done settles it", async () => {
  const { bridge, model, frame } = setup([]);
  await model.load("t1");
  await model.send("t1", "hi");
  const reply = model.message("a1")!;
  const items = model.thread("t1").items.get();
  let bodyUpdates = 0;
  reply.body.subscribe(() => bodyUpdates++);
  for (const text of ["Hel", "lo ", "there"]) bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text });
  assert.equal(reply.body.get(), "", "nothing is drawn before the frame");
  frame();
  assert.equal(reply.body.get(), "Hello there");
  assert.equal(bodyUpdates, 1);
  // The list itself did not change: the other messages are not redrawn.
  assert.equal(model.thread("t1").items.get(), items);
  bridge.fire("chat-stream-chunk", { kind: "done", messageId: "a1", finalBody: "Hello there!", inputTokens: 1, outputTokens: 2 });
  assert.equal(reply.body.get(), "Hello there!");
  assert.equal(reply.state.get(), "final");
  // Chunks of a message this window does not show are ignored.
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "zz", text: "x" });
});

test("a frame the view takes to move applies no chunks; the next one applies them all", async () => {
  const { bridge, model, frame } = setup([]);
  await model.load("t1");
  await model.send("t1", "hi");
  const reply = model.message("a1")!;
  const asked: string[] = [];
  // A view that would take every frame still lets every other one through.
  model.beforeChunks = () => {
    asked.push(reply.body.get());
    return true;
  };
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: "one " });
  frame();
  assert.equal(reply.body.get(), "", "the moving frame applies nothing");
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: "two " });
  frame();
  assert.equal(reply.body.get(), "one two ");
  assert.deepEqual(asked, [""]);
  // A frame with no chunks to apply is not asked for; the end of the stream
  // applies what waits whatever the view does.
  frame();
  assert.equal(asked.length, 1);
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: "three" });
  bridge.fire("chat-stream-chunk", { kind: "error", messageId: "a1", message: "gone" });
  assert.equal(reply.body.get(), "one two three");
});

test("stop cancels the reply, keeps what arrived and ignores late chunks", async () => {
  const { bridge, model, stream, frame } = setup([]);
  await model.load("t1");
  await model.send("t1", "tell me a long story");
  assert.ok(model.streaming.get().has("t1"));
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: "Once upon" });
  await model.stop("t1");
  assert.deepEqual(bridge.called("cancel_stream")[0]!.args, { messageId: "a1" });
  stream.resolve(null);
  await new Promise((r) => setTimeout(r, 0));
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: " a time" });
  frame();
  const reply = model.message("a1")!;
  assert.equal(reply.body.get(), "Once upon");
  assert.equal(reply.state.get(), "stopped");
  assert.equal(model.streaming.get().has("t1"), false);
});

test("a stopped reply is filed with the service as stopped, with the text the user saw", async () => {
  const { bridge, model, frame } = setup([]);
  bridge.on("persist_card_row", () => null);
  await model.load("t1");
  await model.send("t1", "tell me a long story");
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: "Once upon" });
  frame();
  bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: " a" });
  await model.stop("t1");
  const [kept] = bridge.called("persist_card_row");
  assert.ok(kept, "the stopped reply is filed");
  const { createdAt, ...rest } = kept.args;
  assert.deepEqual(rest, {
    sessionId: "t1", messageId: "a1", kind: "text", payloadJson: "{}", body: "Once upon a", status: "stopped",
  });
  assert.equal(createdAt, model.message("a1")!.createdAt);
  assert.deepEqual(model.history("t1").at(-1), { role: "assistant", content: "Once upon a" });
});

test("after a restart a stopped reply shows as stopped with its text, and the assistant's copy of that turn stays hidden", async () => {
  const at = (s: number) => ({ createdAt: `2026-01-01T00:00:${String(s).padStart(2, "0")}.000Z` });
  const stopped = (id: string, body: string, s: number) => msg(id, "assistant", body, { status: "stopped", kind: "text", payloadJson: "{}", ...at(s) });
  const cases: { name: string; listed: ChatMessage[]; shown: string[] }[] = [
    {
      name: "the copy with the whole answer came after it",
      listed: [msg("u1", "user", "story", at(1)), stopped("s1", "Once upon", 2), msg("c1", "assistant", "Once upon a time", at(9))],
      shown: ["u1", "s1"],
    },
    {
      name: "no copy: the stopped reply alone",
      listed: [msg("u1", "user", "story", at(1)), stopped("s1", "Once upon", 2)],
      shown: ["u1", "s1"],
    },
    {
      name: "the next turn's reply is not taken for the stopped one's copy",
      listed: [
        msg("u1", "user", "story", at(1)), stopped("s1", "Once upon", 2),
        msg("u2", "user", "something else", at(5)), msg("c2", "assistant", "Sure", at(6)),
      ],
      shown: ["u1", "s1", "u2", "c2"],
    },
  ];
  for (const c of cases) {
    const { model } = setup(c.listed);
    await model.load("t1");
    const items = model.thread("t1").items.get();
    assert.deepEqual(items.map((m) => m.id), c.shown, c.name);
    const s1 = model.message("s1")!;
    assert.equal(s1.state.get(), "stopped", c.name);
    assert.equal(s1.body.get(), "Once upon", c.name);
    assert.deepEqual(model.history("t1")[1], { role: "assistant", content: "Once upon" }, c.name);
  }
});

test("a failed reply says so in words and is left out of the next history", async () => {
  const { bridge, model, stream } = setup([]);
  const ended: string[] = [];
  model.onReplyEnded = (outcome) => ended.push(outcome);
  await model.load("t1");
  await model.send("t1", "hello");
  stream.reject("assistant not provisioned");
  await new Promise((r) => setTimeout(r, 0));
  const reply = model.message("a1")!;
  assert.equal(reply.state.get(), "failed");
  assert.match(reply.error.get()!.text, /not set up/);
  assert.deepEqual(ended, ["failed"]);
  assert.deepEqual(model.history("t1"), [{ role: "user", content: "hello" }]);
  bridge.fire("chat-stream-chunk", { kind: "error", messageId: "a1", message: "http 500: {\"error\":\"boom\"}" });
  assert.doesNotMatch(reply.error.get()!.text, /http 500|\{/);
});

test("the user's message is shown once when the thread is listed again", async () => {
  const history: ChatMessage[] = [];
  const { bridge, model } = setup(history);
  await model.load("t1");
  await model.send("t1", "only once");
  history.push(msg("u1", "user", "only once"));
  bridge.fire("chat-message-inserted", { sessionId: "t1" });
  await new Promise((r) => setTimeout(r, 0));
  const ids = model.thread("t1").items.get().map((m) => m.id);
  assert.deepEqual(ids, ["u1", "a1"], "the streaming reply stays after the listed message");
});

test("the assistant's own copy of a reply replaces the streamed one, and is held back while it streams", async () => {
  const history: ChatMessage[] = [];
  const { bridge, model, stream } = setup(history);
  await model.load("t1");
  await model.send("t1", "hello");
  history.push(msg("u1", "user", "hello"), msg("echo-1", "assistant", "Hi there", { createdAt: "2026-01-01T00:00:09Z" }));
  const listAgain = async () => {
    await model.load("t1");
    return model.thread("t1").items.get().map((m) => m.id);
  };
  assert.deepEqual(await listAgain(), ["u1", "a1"], "while the reply streams, its copy stays out of view");
  bridge.fire("chat-stream-chunk", { kind: "done", messageId: "a1", finalBody: "Hi there", inputTokens: 1, outputTokens: 2 });
  stream.resolve(null);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(await listAgain(), ["u1", "echo-1"], "once it ended, the copy takes its place");
  assert.deepEqual(await listAgain(), ["u1", "echo-1"]);
  assert.deepEqual(model.history("t1"), [
    { role: "user", content: "hello" },
    { role: "assistant", content: "Hi there" },
  ]);
});

test("each ended reply finds its own copy", async () => {
  const cases: { name: string; replies: [string, "done" | "stop"][]; listed: ChatMessage[]; shown: string[] }[] = [
    {
      name: "two turns sent close together, listed with both questions first",
      replies: [["One", "done"], ["Two", "done"]],
      listed: [
        msg("u1", "user", "first", { createdAt: "2026-01-01T00:00:01Z" }),
        msg("u2", "user", "second", { createdAt: "2026-01-01T00:00:02Z" }),
        msg("c1", "assistant", "One", { createdAt: "2026-01-01T00:00:07Z" }),
        msg("c2", "assistant", "Two", { createdAt: "2026-01-01T00:00:08Z" }),
      ],
      shown: ["u1", "u2", "c1", "c2"],
    },
    {
      name: "a stopped reply stays as stopped, its copy with the whole answer out of view",
      replies: [["Once upon", "stop"]],
      listed: [msg("u1", "user", "first"), msg("c1", "assistant", "Once upon a time", { createdAt: "2026-01-01T00:00:07Z" })],
      shown: ["u1", "a1"],
    },
    {
      name: "a card after the question is no copy of the reply",
      replies: [["Done", "done"]],
      listed: [
        msg("u1", "user", "first"),
        msg("k1", "assistant", "", { kind: "emailDraft", payloadJson: "{}", createdAt: "2026-01-01T00:00:07Z" }),
      ],
      shown: ["u1", "k1", "a1"],
    },
    {
      name: "the copy of the first reply only, the second still to come",
      replies: [["One", "done"], ["Two", "done"]],
      listed: [
        msg("u1", "user", "first", { createdAt: "2026-01-01T00:00:01Z" }),
        msg("c1", "assistant", "One", { createdAt: "2026-01-01T00:00:03Z" }),
        msg("u2", "user", "second", { createdAt: "2026-01-01T00:00:05Z" }),
      ],
      shown: ["u1", "c1", "u2", "a2"],
    },
  ];
  for (const c of cases) {
    const history: ChatMessage[] = [];
    const bridge = new FakeBridge();
    let n = 0;
    bridge
      .on("list_messages", () => history)
      .on("send_message", () => ({ userMessageId: `u${++n}`, assistantMessageId: `a${n}` }))
      .on("open_stream", () => null)
      .on("cancel_stream", () => null);
    const model = new ConversationModel((fn) => fn());
    const off = model.start();
    await model.load("t1");
    for (const [i, [text, end]] of c.replies.entries()) {
      await model.send("t1", i === 0 ? "first" : "second");
      const id = `a${i + 1}`;
      bridge.fire("chat-stream-chunk", { kind: "delta", messageId: id, text });
      if (end === "done") bridge.fire("chat-stream-chunk", { kind: "done", messageId: id, finalBody: text, inputTokens: 1, outputTokens: 1 });
    }
    await new Promise((r) => setTimeout(r, 0));
    history.push(...c.listed);
    await model.load("t1");
    assert.deepEqual(model.thread("t1").items.get().map((m) => m.id), c.shown, c.name);
    off();
  }
});

test("a send that fails keeps nothing on screen and reports where the user typed", async () => {
  const { bridge, model } = setup([]);
  bridge.on("send_message", () => {
    throw "http 503: upstream";
  });
  await model.load("t1");
  assert.equal(await model.send("t1", "hello"), false);
  assert.equal(model.thread("t1").items.get().length, 0);
  assert.equal(bridge.called("open_stream").length, 0);
  const { notices } = await import("@ui/lib/notices");
  const n = notices.get().find((x) => x.place === "composer:t1");
  assert.ok(n);
  assert.match(n.text, /send your message/);
});

test("a reply mirrored from Slack shows at once and stays when the listing does not have it yet", async () => {
  const history: ChatMessage[] = [msg("m1", "user", "Sent to Ana")];
  const { bridge, model } = setup(history);
  await model.load("t1");
  const reply = msg("r1", "assistant", "Sounds good!", {
    kind: "externalReply",
    payloadJson: '{"channel":"slack","externalTs":"1.5","senderName":"Ana"}',
    createdAt: "2026-01-01T00:00:09.000Z",
  });
  bridge.fire("chat-message-inserted", reply);
  assert.deepEqual(model.thread("t1").items.get().map((m) => m.id), ["m1", "r1"], "shown before the thread is listed again");
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(model.thread("t1").items.get().map((m) => m.id), ["m1", "r1"]);
  assert.equal(model.message("r1")!.kind, "externalReply");
  // Once the service lists it, it is still shown once.
  history.push(reply);
  bridge.fire("chat-message-inserted", reply);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(model.thread("t1").items.get().map((m) => m.id), ["m1", "r1"]);
  // A reply for a thread that is not open is left to its first listing.
  bridge.fire("chat-message-inserted", { ...reply, id: "r2", sessionId: "t9" });
  assert.equal(model.message("r2"), undefined);
});
