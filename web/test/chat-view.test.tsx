// The main window as the user drives it: Enter sends, Shift+Enter does not,
// a streaming reply leaves the draft and the focus alone, each thread keeps
// its own draft, and signing out clears the conversation.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge, deferred } from "./support/fake-bridge";
import { AppModel } from "@ui/model/app";
import { ConversationModel } from "@ui/model/conversation";
import { MainApp } from "@ui/main/MainApp";
import "@ui/main/ChatView";
import { navigate, registerView } from "@ui/views/registry";

const user = { sub: "sub-1", email: "ann@example.com", firstName: "Ann" };
const thread = (id: string, title: string, updatedAt = "2026-01-01T00:00:00Z") => ({
  id, title, createdAt: updatedAt, updatedAt, recipientName: null, recipientHandle: null, channel: null, status: null,
});

let lastRoot: HTMLElement | null = null;

async function signedIn() {
  const bridge = new FakeBridge();
  let n = 0;
  const stream = deferred<null>();
  bridge
    .on("is_signed_in", () => ({ signedIn: true, user }))
    .on("list_sessions", () => [thread("t1", "Groceries"), thread("t2", "Trip")])
    .on("instance_current", () => ({ customerId: "c", status: "running", connectionHost: "h.example" }))
    .on("list_messages", () => [])
    .on("send_message", () => ({ userMessageId: `u${++n}`, assistantMessageId: `a${n}` }))
    .on("open_stream", () => stream.promise)
    .on("logout", () => null);
  const frames: (() => void)[] = [];
  const app = new AppModel(new ConversationModel((fn) => frames.push(fn)));
  // The window of the test before goes, with its listeners.
  if (lastRoot) render(null, lastRoot);
  const root = mount();
  lastRoot = root;
  navigate("chat");
  render(<MainApp app={app} />, root);
  await settle();
  const frame = async () => {
    frames.splice(0).forEach((f) => f());
    await settle();
  };
  return { bridge, app, root, stream, frame };
}

const q = <T extends Element = HTMLElement>(sel: string) => doc.querySelector(sel) as unknown as T;
const qa = (sel: string) => Array.from(doc.querySelectorAll(sel)) as unknown as HTMLElement[];

async function open(title: string) {
  const button = qa(".thread-open").find((b) => b.textContent?.includes(title))!;
  button.click();
  await settle();
}

async function type(text: string) {
  const box = q<HTMLTextAreaElement>("[data-testid=composer]");
  box.focus();
  box.value = text;
  box.dispatchEvent(new Event("input", { bubbles: true }) as never);
  await settle();
}

async function key(k: string, shift = false) {
  const box = q<HTMLTextAreaElement>("[data-testid=composer]");
  box.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true, cancelable: true }) as never);
  await settle();
}

test("Enter sends the draft once; Shift+Enter does not send", async () => {
  const { bridge } = await signedIn();
  await open("Groceries");
  await type("milk\neggs");
  await key("Enter", true);
  assert.equal(bridge.called("send_message").length, 0);
  await key("Enter");
  assert.deepEqual(bridge.called("send_message").map((c) => c.args.body), ["milk\neggs"]);
  assert.equal(q<HTMLTextAreaElement>("[data-testid=composer]").value, "");
  const shown = qa(".msg.user").map((m) => m.textContent);
  assert.deepEqual(shown, ["milk\neggs"]);
});

test("Enter pressed while a new thread is still being opened sends into that thread, and only one is made", async () => {
  const { bridge } = await signedIn();
  const upsert = deferred<null>();
  bridge.on("upsert_session", () => upsert.promise);
  q<HTMLButtonElement>("button[aria-label='New thread']").click();
  q<HTMLButtonElement>("button[aria-label='New thread']").click();
  await type("hello at once");
  await key("Enter");
  upsert.resolve(null);
  await settle();
  const created = bridge.called("upsert_session");
  assert.equal(created.length, 1);
  const sent = bridge.called("send_message");
  assert.equal(sent.length, 1);
  assert.equal(sent[0]!.args.sessionId, (created[0]!.args.session as { id: string }).id);
});

test("what was typed before a new thread was opened goes into that thread", async () => {
  const ways: [string, () => void][] = [
    ["the New thread button", () => q<HTMLButtonElement>("button[aria-label='New thread']").click()],
    ["Ctrl+N", () => doc.defaultView!.dispatchEvent(new KeyboardEvent("keydown", { key: "n", ctrlKey: true, bubbles: true }) as never)],
  ];
  for (const [way, openThread] of ways) {
    const { bridge, app } = await signedIn();
    bridge.on("upsert_session", () => null);
    await type("half a thought");
    openThread();
    await settle();
    const made = (bridge.called("upsert_session")[0]!.args.session as { id: string }).id;
    assert.equal(app.threads.selected.get(), made, way);
    const box = q<HTMLTextAreaElement>("[data-testid=composer]");
    assert.equal(box.placeholder, "Message Kelu", way);
    assert.equal(box.value, "half a thought", way);
    await key("Enter");
    assert.deepEqual(bridge.called("send_message").map((c) => c.args), [{ sessionId: made, body: "half a thought", attachmentIds: null }], way);
    assert.equal(q<HTMLTextAreaElement>("[data-testid=composer]").value, "", way);
    // Nothing is left behind for the next thread.
    app.threads.select(null);
    await settle();
    assert.equal(q<HTMLTextAreaElement>("[data-testid=composer]").value, "", way);
  }
});

test("the pages sit in one navigation list: one tab stop, arrow keys move, Enter opens", async () => {
  registerView({ id: "later", title: "Later page", order: 40, nav: true, component: () => <p id="later-page">later</p> });
  registerView({ id: "foot", title: "Foot page", order: 85, nav: true, component: () => null });
  registerView({ id: "hidden", title: "Hidden page", order: 50, nav: false, component: () => null });
  await signedIn();
  const nav = q("nav[aria-label=Pages]");
  assert.deepEqual(
    Array.from(nav.querySelectorAll("ul")).map((ul) => Array.from(ul.querySelectorAll("button")).map((b) => b.textContent)),
    [["Chat", "Later page"], ["Foot page"]],
    "everyday pages first, the foot pages apart, pages reached by link not listed",
  );
  const buttons = () => Array.from(nav.querySelectorAll("button")) as unknown as HTMLButtonElement[];
  assert.deepEqual(buttons().map((b) => b.tabIndex), buttons().map((b) => (b.dataset.view === "chat" ? 0 : -1)));
  assert.equal(nav.querySelector("[aria-current=page]")?.textContent, "Chat");
  buttons()[0]!.focus();
  const press = (k: string) => nav.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }) as never);
  press("ArrowDown");
  assert.equal(doc.activeElement, buttons()[1]);
  press("ArrowUp");
  press("ArrowUp");
  assert.equal(doc.activeElement, buttons().at(-1), "Up from the first wraps to the last");
  press("Home");
  assert.equal(doc.activeElement, buttons()[0]);
  press("ArrowDown");
  (doc.activeElement as unknown as HTMLButtonElement).click();
  await settle();
  assert.equal(nav.querySelector("[aria-current=page]")?.textContent, "Later page");
  assert.ok(doc.getElementById("later-page"));
  assert.deepEqual(buttons().map((b) => b.tabIndex), [-1, 0, -1], "the tab stop follows the open page");
  navigate("chat");
  await settle();
});

test("a streaming reply grows in place while the draft and the focus survive", async () => {
  const { bridge, frame } = await signedIn();
  await open("Groceries");
  await type("first question");
  await key("Enter");
  const box = q<HTMLTextAreaElement>("[data-testid=composer]");
  await type("a draft typed meanwhile");
  const userBubble = q(".msg.user");
  for (let i = 0; i < 50; i++) {
    bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text: `w${i} ` });
    if (i % 10 === 9) await frame();
  }
  await frame();
  const reply = q(".msg.assistant");
  assert.match(reply.textContent ?? "", /^w0 w1 .* w49/);
  assert.equal(q("[data-testid=composer]"), box, "the composer is the same element");
  assert.equal(q(".msg.user"), userBubble, "earlier messages are not redrawn");
  assert.equal(box.value, "a draft typed meanwhile");
  assert.equal(doc.activeElement, box);
  assert.ok(q("[data-testid=stop]"), "Stop is offered while the reply streams");
});

test("a stopped reply reads as it did while it streamed, and so after a restart", async () => {
  const { bridge, frame } = await signedIn();
  bridge.on("cancel_stream", () => null).on("persist_card_row", () => null);
  await open("Groceries");
  await type("first question");
  await key("Enter");
  // Cut inside the emphasis its first line opens.
  for (const text of ["*Development ", "assistant: ", "an "]) bridge.fire("chat-stream-chunk", { kind: "delta", messageId: "a1", text });
  await frame();
  const drawn = () => {
    const reply = q(".msg.assistant");
    return { text: reply.textContent, em: reply.querySelector(".md em")?.textContent ?? null };
  };
  const streaming = drawn();
  q<HTMLButtonElement>("[data-testid=stop]").click();
  await settle();
  assert.equal(q(".msg.assistant").dataset.state, "stopped");
  const stopped = drawn();
  const kept = bridge.called("persist_card_row").map((c) => [c.args.body, c.args.status]);
  assert.deepEqual(kept, [["*Development assistant: an ", "stopped"]]);

  // A restart: the thread comes back from the service with the reply as it was kept.
  const again = await signedIn();
  again.bridge.on("list_messages", () => [
    { id: "u1", sessionId: "t1", role: "user", status: "sent", createdAt: "2026-01-01T00:00:00.000Z", attachmentIds: [],
      body: "first question", kind: null, payloadJson: null, source: null, cronJobName: null, resolvesMessageId: null },
    { id: "a1", sessionId: "t1", role: "assistant", status: "stopped", createdAt: "2026-01-01T00:00:00.001Z",
      attachmentIds: [], body: kept[0]![0], kind: "text", payloadJson: "{}", source: null, cronJobName: null,
      resolvesMessageId: null },
  ]);
  await open("Groceries");
  const restarted = drawn();
  for (const shown of [streaming, stopped, restarted]) {
    assert.equal(shown.em, "Development assistant: an", JSON.stringify(shown));
    assert.ok(!shown.text?.includes("*"), JSON.stringify(shown));
  }
  assert.equal(q(".msg.assistant").dataset.state, "stopped");
  assert.equal(restarted.text, stopped.text);
});

test("the message box grows with its text, and its height is touched only when it must change", async () => {
  await signedIn();
  await open("Groceries");
  const box = q<HTMLTextAreaElement>("[data-testid=composer]");
  // Twenty pixels a line and forty at the least, as the page draws it.
  const lines = () => box.value.split("\n").length;
  Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => Math.max(40, 20 * lines() + 20) });
  Object.defineProperty(box, "clientHeight", { configurable: true, get: () => parseFloat(box.style.height) || 40 });
  const writes: string[] = [];
  const seen = new (doc.defaultView as unknown as typeof globalThis).MutationObserver((records: unknown[]) => records.forEach(() => writes.push(box.style.height)));
  seen.observe(box as never, { attributes: true, attributeFilter: ["style"] });
  const table: [string, string, number][] = [
    // [text, height after, style writes]
    ["one line", "", 0],
    ["one line, longer", "", 0],
    ["a\nb\nc", "80px", 1],
    ["a\nb\nc, longer", "80px", 0],
    ["a\nb", "60px", 2],
    ["a\nb\n".repeat(20), "200px", 1],
    ["", "", 1],
    ["typed after the send", "", 0],
  ];
  for (const [text, height, count] of table) {
    writes.length = 0;
    await type(text);
    await settle();
    assert.equal(box.style.height, height, JSON.stringify(text));
    assert.equal(writes.length, count, `${JSON.stringify(text)}: ${JSON.stringify(writes)}`);
  }
  seen.disconnect();
});

test("each thread keeps its own draft", async () => {
  await signedIn();
  await open("Groceries");
  await type("for groceries");
  await open("Trip");
  assert.equal(q<HTMLTextAreaElement>("[data-testid=composer]").value, "");
  await type("for the trip");
  await open("Groceries");
  assert.equal(q<HTMLTextAreaElement>("[data-testid=composer]").value, "for groceries");
});

test("Markdown replies render, raw HTML stays text, links open through the native side", async () => {
  const { bridge } = await signedIn();
  bridge.on("list_messages", () => [
    {
      id: "m1", sessionId: "t1", role: "assistant", status: "sent", createdAt: "2026-01-01T00:00:00Z", attachmentIds: [],
      body: "**bold** <img src=x onerror=alert(1)> [site](https://example.com) [bad](javascript:alert(1))",
      kind: null, payloadJson: null, source: null, cronJobName: null, resolvesMessageId: null,
    },
  ]).on("open_url", () => null);
  await open("Groceries");
  const md = q(".msg.assistant .md");
  assert.equal(md.querySelector("strong")?.textContent, "bold");
  assert.equal(md.querySelector("img"), null);
  assert.match(md.textContent ?? "", /<img src=x/);
  const links = Array.from(md.querySelectorAll("a")) as unknown as HTMLAnchorElement[];
  assert.deepEqual(links.map((a) => a.getAttribute("href")), ["https://example.com"]);
  links[0]!.click();
  assert.deepEqual(bridge.called("open_url").map((c) => c.args), [{ url: "https://example.com" }]);
});

test("signing out clears the conversation and the threads", async () => {
  const { app } = await signedIn();
  await open("Groceries");
  await type("private words");
  await key("Enter");
  assert.equal(qa(".msg").length, 2);
  await app.account.signOut();
  await settle();
  assert.equal(qa(".msg").length, 0);
  assert.equal(qa(".thread").length, 0);
  assert.equal(q("[data-testid=account]").textContent, "Not signed in");
  assert.equal(app.conversation.thread("t1").items.get().length, 0);
  assert.equal(app.drafts.of("t1").text.get(), "");
});
