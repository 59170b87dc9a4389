// The HUD page's dictation: the commands in their order, the clean text
// inserted, the raw words kept when the clean-up gives nothing, no insertion
// into a password field, and a correction replaced and reported.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, FakeBridge } from "./support/fake-bridge";
import {
  beginCorrection, correctLastDictation, finishCorrection, followDictationKey, type DictationOptions, type DictationResult,
} from "@ui/hud/dictation";

const settle = () => new Promise((r) => setTimeout(r, 0));

function desktop(clean: unknown, field = "editable") {
  return new FakeBridge()
    .on("track_dictation_field", () => "Dear Ann,")
    .on("dictation_screen_context", () => ({ appBundleId: "slack", windowTitle: "Ann (DM) - Slack", recipientHint: "Ann" }))
    .on("dictation_context", () => ({ before: "Dear Ann,", after: "" }))
    .on("frontmost_app", () => "Slack")
    .on("start_dictation", () => null)
    .on("stop_dictation", () => ({ text: "see you at noon", holdMs: 1800 }))
    .on("clean_dictation", () => {
      if (clean instanceof Error) throw clean.message;
      return clean;
    })
    .on("focused_field", () => field)
    .on("insert_text", (a) => ({ strategy: "sendInput", frontmostApp: "Slack", slackMentionsTagged: 0, echo: a.text }))
    .on("dictation_upsell", () => ({ tip: "Say 'new line' for a line break." }))
    .on("replace_last_insertion", () => true)
    .on("post_dictation_correction", () => null);
}

async function dictate(bridge: FakeBridge, options: DictationOptions = {}): Promise<{ result: DictationResult; shown: string[] }> {
  const shown: string[] = [];
  let result: DictationResult | null = null;
  const off = followDictationKey((tag) => shown.push(tag), (r) => (result = r), options);
  bridge.fire("hotkey", { role: "dictation", phase: "press", heldMs: 0, altHeld: false });
  bridge.fire("hotkey", { role: "hero", phase: "release", heldMs: 10, altHeld: false });
  await settle();
  bridge.fire("hotkey", { role: "dictation", phase: "release", heldMs: 1800, altHeld: false });
  for (let i = 0; i < 20 && !result; i++) await settle();
  off();
  return { result: result!, shown };
}

test("a dictation runs its commands in order and inserts the clean text with the context it read", async () => {
  const bridge = desktop({ text: "See you at noon.", appKind: "chat" });
  const { result, shown } = await dictate(bridge);
  assert.deepEqual(result, { kind: "inserted", text: "See you at noon.", strategy: "sendInput", tip: "Say 'new line' for a line break." });
  assert.deepEqual(shown, ["dictationListening", "dictationCleaning", "dictationInserted"]);
  const order = bridge.calls.map((c) => c.name).filter((n) => ["start_dictation", "stop_dictation", "clean_dictation", "focused_field", "insert_text", "dictation_upsell"].includes(n));
  assert.deepEqual(order, ["start_dictation", "stop_dictation", "clean_dictation", "focused_field", "insert_text", "dictation_upsell"]);
  assert.deepEqual(bridge.called("clean_dictation")[0]!.args, {
    transcript: "see you at noon", appContext: "Slack", appBundleId: "slack", windowTitle: "Ann (DM) - Slack",
    screenContext: undefined, recipientHint: "Ann", contextBefore: "Dear Ann,", contextAfter: "",
  });
  assert.equal(bridge.called("insert_text")[0]!.args.text, "See you at noon.");

  assert.equal(await correctLastDictation("See you at one."), true);
  assert.deepEqual(bridge.called("replace_last_insertion")[0]!.args, { previous: "See you at noon.", replacement: "See you at one." });
  await settle();
  assert.deepEqual(bridge.called("post_dictation_correction")[0]!.args, {
    rawTranscript: "see you at noon", inserted: "See you at noon.", corrected: "See you at one.", appKind: "chat", recipientHint: "Ann",
  });
});

test("the raw words go in when the clean-up gives nothing usable; filler and password fields insert nothing", async () => {
  for (const clean of [{ text: "" }, new Error("offline")]) {
    const bridge = desktop(clean);
    const { result } = await dictate(bridge);
    assert.equal(result.kind, "inserted");
    assert.equal(bridge.called("insert_text")[0]!.args.text, "see you at noon");
  }
  const filler = desktop({ text: "", fillerOnly: true });
  assert.deepEqual((await dictate(filler)).result, { kind: "nothing" });
  assert.equal(filler.called("insert_text").length, 0);

  const secure = desktop({ text: "hunter2" }, "secure");
  const { result, shown } = await dictate(secure);
  assert.equal(result.kind, "refused");
  assert.equal(secure.called("insert_text").length, 0);
  assert.equal(shown[shown.length - 1], "hidden");
});

test("a clean-up that keeps the user waiting is given up: the raw words go in and the late answer is ignored", async () => {
  const late = deferred();
  const patience = deferred();
  const bridge = desktop(null).on("clean_dictation", () => late.promise);
  const running = dictate(bridge, { cleanupPatience: () => patience.promise });
  for (let i = 0; i < 20 && bridge.called("clean_dictation").length === 0; i++) await settle();
  assert.equal(bridge.called("insert_text").length, 0);  // still waiting
  patience.resolve(undefined);  // the page's patience runs out
  const { result } = await running;
  assert.equal(result.kind, "inserted");
  assert.deepEqual(bridge.called("insert_text").map((c) => c.args.text), ["see you at noon"]);
  late.resolve({ text: "See you at noon." });
  await settle();
  assert.equal(bridge.called("insert_text").length, 1);
});

test("a spoken correction revises the last insertion, replaces it in place and reports it", async () => {
  const bridge = desktop({ text: "See you at noon.", appKind: "chat" });
  await dictate(bridge);
  bridge
    .on("stop_dictation", () => ({ text: "make it one", holdMs: 900 }))
    .on("clean_dictation", () => ({ text: "See you at one.", appKind: "chat" }));
  await beginCorrection();
  assert.equal(bridge.called("start_dictation").length, 2);
  assert.deepEqual(await finishCorrection(), { kind: "corrected", text: "See you at one." });
  assert.deepEqual(bridge.called("clean_dictation")[1]!.args, {
    transcript: "make it one", appContext: "Slack", appBundleId: "slack", windowTitle: "Ann (DM) - Slack",
    screenContext: undefined, recipientHint: "Ann", contextBefore: "Dear Ann,", contextAfter: "",
    mode: "revise", previousText: "See you at noon.",
  });
  assert.deepEqual(bridge.called("replace_last_insertion").map((c) => c.args), [
    { previous: "See you at noon.", replacement: "See you at one." },
  ]);
  await settle();
  assert.deepEqual(bridge.called("post_dictation_correction").map((c) => c.args), [{
    rawTranscript: "see you at noon", inserted: "See you at noon.", corrected: "See you at one.", appKind: "chat", recipientHint: "Ann",
  }]);
  assert.equal(bridge.called("insert_text").length, 1);
});

test("a correction whose text has moved goes in at the caret and reports nothing; silence changes nothing", async () => {
  const bridge = desktop({ text: "See you at noon.", appKind: "chat" });
  await dictate(bridge);
  bridge
    .on("stop_dictation", () => ({ text: "at one", holdMs: 900 }))
    .on("clean_dictation", () => ({ text: "See you at one." }))
    .on("replace_last_insertion", () => false);
  await beginCorrection();
  const moved = await finishCorrection();
  assert.equal(moved.kind, "inserted");
  assert.deepEqual(bridge.called("insert_text").map((c) => c.args.text), ["See you at noon.", "See you at one."]);
  assert.equal(bridge.called("post_dictation_correction").length, 0);

  bridge.on("stop_dictation", () => ({ text: "", reason: "noAudioDetected" }));
  await beginCorrection();
  assert.deepEqual(await finishCorrection(), { kind: "nothing", reason: "noAudioDetected" });
  assert.equal(bridge.called("replace_last_insertion").length, 1);
  assert.equal(bridge.called("insert_text").length, 2);
});
