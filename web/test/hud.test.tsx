// The HUD page: every state the native side reports reads plainly, the
// live transcript, level and warm-up follow "transcript-partial", and an
// approval card's buttons report the decision without taking the focus.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { Hud, hudApproval, showHudApproval } from "@ui/hud/Hud";

const text = (sel: string) => doc.querySelector(sel)?.textContent ?? "";

test("each state shows its title and line", async () => {
  const bridge = new FakeBridge();
  render(<Hud />, mount());
  await settle();
  const cases: [unknown, string, string][] = [
    [{ tag: "idle" }, "Ready", ""],
    [{ tag: "listening" }, "Listening…", ""],
    [{ tag: "processing", transcript: "book a table" }, "Working on it…", "book a table"],
    [{ tag: "routed", result: { recipient: "Assistant", channel: "assistant", summary: "Sent to Kelu…" } }, "Sent to Assistant", "Sent to Kelu…"],
    [{ tag: "error", message: "Microphone access is off — turn it on", brief: false }, "Something went wrong", "Microphone access is off — turn it on"],
    [{ tag: "error", message: "Didn't catch that", brief: true }, "Didn't catch that", ""],
    [{ tag: "dictationListening" }, "Dictating…", ""],
    [{ tag: "dictationCleaning" }, "Tidying up…", ""],
    [{ tag: "dictationInserted" }, "Inserted", ""],
    [{ tag: "dictationCopied" }, "Copied — paste it where you need it", ""],
    [{ tag: "somethingNew" }, "", ""],
  ];
  for (const [state, title, detail] of cases) {
    bridge.fire("hud-state", state);
    await settle();
    assert.equal(text(".hud-title"), title, JSON.stringify(state));
    assert.equal(text(".hud-detail"), detail, JSON.stringify(state));
    assert.equal(doc.querySelector(".hud-card")!.getAttribute("role"), "status");
  }
});

test("while listening the partial transcript, the level and the warm-up show; a turn's end clears them", async () => {
  const bridge = new FakeBridge();
  render(<Hud />, mount());
  await settle();
  bridge.fire("hud-state", { tag: "listening" });
  bridge.fire("transcript-partial", { warming: true });
  await settle();
  assert.equal(text(".hud-detail"), "Getting ready — keep talking");
  bridge.fire("transcript-partial", { level: 0.42 });
  bridge.fire("transcript-partial", { text: "remind me" });
  await settle();
  const meter = () => doc.querySelector("[role=meter]")!;
  assert.equal(meter().getAttribute("aria-valuenow"), "42");
  assert.equal(text(".hud-detail"), "remind me");
  bridge.fire("transcript-partial", { level: null });
  await settle();
  assert.equal(meter().getAttribute("aria-valuenow"), "0");
  // The final transcription keeps the last partial until it has its own.
  bridge.fire("hud-state", { tag: "processing", transcript: "" });
  await settle();
  assert.equal(text(".hud-detail"), "remind me");
  assert.equal(doc.querySelector("[role=meter]"), null);
  bridge.fire("turn-ended", { outcome: "completed" });
  await settle();
  assert.equal(text(".hud-detail"), "");
});

test("an approval card reports the decision, once, and leaves the focus alone", async () => {
  for (const [button, command] of [["approve", "approve_action"], ["reject", "reject_action"]] as const) {
    const bridge = new FakeBridge();
    bridge.on("set_hud_interactive", () => null).on(command, () => null);
    render(<Hud />, mount());
    await settle();
    await showHudApproval({ messageId: "m-7", title: "Send the reply to Ana?", summary: "“Running late, 10 min”" });
    await settle();
    assert.deepEqual(bridge.called("set_hud_interactive").map((c) => c.args), [{ interactive: true, approval: true }]);
    assert.equal(text(".hud-approval .hud-title"), "Send the reply to Ana?");
    const el = doc.querySelector(`.hud-button.${button}`) as unknown as HTMLButtonElement;
    assert.equal(el.tabIndex, -1);
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    el.dispatchEvent(press);
    assert.equal(press.defaultPrevented, true);
    el.click();
    el.click();
    await settle();
    assert.deepEqual(bridge.called(command).map((c) => c.args), [{ messageId: "m-7" }]);
    assert.equal(hudApproval.get(), null);
    assert.equal(doc.querySelector(".hud-approval"), null);
  }
});

test("after an inserted dictation a Correct button takes a spoken correction without taking the focus", async () => {
  const bridge = new FakeBridge()
    .on("track_dictation_field", () => "")
    .on("dictation_screen_context", () => ({}))
    .on("dictation_context", () => null)
    .on("frontmost_app", () => "gedit")
    .on("start_dictation", () => null)
    .on("stop_dictation", () => ({ text: "buy milk", holdMs: 1500 }))
    .on("clean_dictation", (a) => ({ text: a.mode === "revise" ? "Buy oat milk." : "Buy milk.", appKind: "notes" }))
    .on("focused_field", () => "editable")
    .on("insert_text", () => ({ strategy: "sendInput", frontmostApp: "gedit", slackMentionsTagged: 0 }))
    .on("dictation_upsell", () => ({ tip: "" }))
    .on("replace_last_insertion", () => true)
    .on("post_dictation_correction", () => null);
  render(<Hud />, mount());
  await settle();
  bridge.fire("hotkey", { role: "dictation", phase: "press", heldMs: 0, altHeld: false });
  await settle();
  assert.equal(doc.querySelector(".hud-button.correct"), null);  // nothing to correct while dictating
  bridge.fire("hotkey", { role: "dictation", phase: "release", heldMs: 1500, altHeld: false });
  await settle(20);
  assert.equal(text(".hud-title"), "Inserted");

  const correct = doc.querySelector(".hud-button.correct") as unknown as HTMLButtonElement;
  assert.equal(correct.textContent, "Correct");
  assert.equal(correct.getAttribute("aria-label"), "Correct the inserted text by speaking");
  assert.equal(correct.tabIndex, -1);
  const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
  correct.dispatchEvent(press);
  assert.equal(press.defaultPrevented, true);
  correct.click();
  correct.click();
  await settle();
  assert.equal(bridge.called("start_dictation").length, 2);
  assert.equal(text(".hud-title"), "Say the correction…");
  assert.notEqual(doc.querySelector("[role=meter]"), null);

  const done = doc.querySelector(".hud-button.approve") as unknown as HTMLButtonElement;
  assert.equal(done.textContent, "Done");
  assert.equal(done.tabIndex, -1);
  done.click();
  done.click();
  await settle(20);
  assert.equal(bridge.called("stop_dictation").length, 2);
  assert.deepEqual(bridge.called("replace_last_insertion").map((c) => c.args), [{ previous: "Buy milk.", replacement: "Buy oat milk." }]);
  assert.deepEqual(bridge.called("post_dictation_correction").map((c) => c.args), [{
    rawTranscript: "buy milk", inserted: "Buy milk.", corrected: "Buy oat milk.", appKind: "notes", recipientHint: undefined,
  }]);
  assert.equal(text(".hud-title"), "Corrected");

  // Escape (the native side hides the HUD) ends a correction's display.
  bridge.fire("hud-state", { tag: "hidden" });
  await settle();
  assert.equal(doc.querySelector(".hud-button"), null);
});
