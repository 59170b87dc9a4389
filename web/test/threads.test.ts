// The thread list: order, filter, unread marks and changes that fail.
import "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeBridge } from "./support/fake-bridge";
import { ThreadsModel } from "@ui/model/threads";
import { notices } from "@ui/lib/notices";

const t = (id: string, title: string, updatedAt: string) => ({
  id, title, createdAt: updatedAt, updatedAt, recipientName: null, recipientHandle: null, channel: null, status: null,
});

async function loaded(list: ReturnType<typeof t>[]) {
  const bridge = new FakeBridge();
  let current = list;
  bridge.on("list_sessions", () => current).on("set_thread_pinned", () => null).on("upsert_session", () => null);
  localStorage.clear();
  const model = new ThreadsModel();
  model.setAccount("acct");
  await model.refresh();
  return { bridge, model, replace: (l: ReturnType<typeof t>[]) => (current = l) };
}

test("pinned threads come first, then the most recently updated; the filter narrows", async () => {
  const { model } = await loaded([t("a", "Alpha", "2026-01-01T00:00:00Z"), t("b", "Beta", "2026-01-03T00:00:00Z"), t("c", "Gamma", "2026-01-02T00:00:00Z")]);
  assert.deepEqual(model.visible().map((x) => x.id), ["b", "c", "a"]);
  await model.setPinned("a", true);
  assert.deepEqual(model.visible().map((x) => x.id), ["a", "b", "c"]);
  model.filter.set({ text: "GAM", unreadOnly: false });
  assert.deepEqual(model.visible().map((x) => x.id), ["c"]);
  // Pins are remembered for the account.
  const again = new ThreadsModel();
  again.setAccount("acct");
  assert.ok(again.pinned.get().has("a"));
});

test("a thread updated after it was read is unread until opened", async () => {
  const { model, replace } = await loaded([t("a", "Alpha", "2026-01-01T00:00:00Z"), t("b", "Beta", "2026-01-01T00:00:00Z")]);
  assert.equal(model.list.get().some((x) => model.isUnread(x)), false, "the first load starts read");
  replace([t("a", "Alpha", "2026-01-05T00:00:00Z"), t("b", "Beta", "2026-01-01T00:00:00Z")]);
  await model.refresh();
  assert.deepEqual(model.list.get().filter((x) => model.isUnread(x)).map((x) => x.id), ["a"]);
  model.filter.set({ text: "", unreadOnly: true });
  assert.deepEqual(model.visible().map((x) => x.id), ["a"]);
  model.select("a");
  assert.equal(model.isUnread(model.list.get()[0]!), false);
});

test("a new thread is created on the service with its wire fields and opened", async () => {
  const { bridge, model } = await loaded([]);
  const created = await model.create("Plans");
  const session = bridge.called("upsert_session")[0]!.args.session as Record<string, unknown>;
  assert.equal(session.id, created!.id);
  assert.equal(session.title_plaintext, "Plans");
  assert.match(String(session.created_at), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(model.selected.get(), created!.id);
});

test("a rename or pin the service refuses is undone and explained", async () => {
  const { bridge, model } = await loaded([t("a", "Alpha", "2026-01-01T00:00:00Z")]);
  bridge.on("rename_thread", () => {
    throw "http 500: {\"error\":\"internal\"}";
  });
  bridge.on("set_thread_pinned", () => {
    throw "error trying to connect: tcp connect error";
  });
  assert.equal(await model.rename("a", "Renamed"), false);
  assert.equal(model.list.get()[0]!.title, "Alpha");
  await model.setPinned("a", true);
  assert.equal(model.pinned.get().has("a"), false);
  const texts = notices.get().filter((n) => n.place === "threads").map((n) => n.text);
  assert.ok(texts.some((x) => /rename the thread: the service had a problem/.test(x)), texts.join("|"));
  assert.ok(texts.some((x) => /cannot reach the service/.test(x)), texts.join("|"));
  assert.ok(texts.every((x) => !x.includes("{")));
});

test("a list that fails is an error, not an empty list", async () => {
  const bridge = new FakeBridge();
  bridge.on("list_sessions", () => {
    throw "http 502: bad gateway";
  });
  const model = new ThreadsModel();
  await model.refresh();
  assert.equal(model.load.get(), "failed");
  assert.ok(notices.get().some((n) => n.place === "threads" && /load your threads/.test(n.text)));
});
