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
