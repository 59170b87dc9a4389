// The wearable's page: scanning, the connection and battery as events tell
// them, and forgetting the wearable.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { WearableView } from "@ui/wearable/WearableView";

test("a scan finds and connects the wearable, whose battery then shows, and it can be forgotten", async () => {
  const bridge = new FakeBridge();
  let paired: unknown = null;
  bridge.on("adapter_state", () => "ready").on("paired", () => paired).on("battery", () => null)
    .on("scan", () => null).on("disconnect", () => null);
  render(<WearableView />, mount());
  await settle();
  const status = () => doc.querySelector("[data-testid=wearable-status]")!.textContent;
  assert.equal(status(), "No wearable paired");
  (Array.from(doc.querySelectorAll("button")).find((b) => b.textContent === "Find my wearable") as unknown as HTMLElement).click();
  await settle();
  assert.equal(status(), "Looking for your wearable…");
  paired = { id: "AA:BB:CC:DD:EE:FF", name: "Omi DevKit 2", rssi: null };
  bridge.fire("ble-event", { kind: "connected", name: "Omi DevKit 2" });
  bridge.fire("ble-event", { kind: "battery", level: 80 });
  await settle();
  assert.equal(status(), "Connected · battery 80%");
  assert.ok(doc.body.textContent!.includes("Omi DevKit 2"));
  (Array.from(doc.querySelectorAll("button")).find((b) => b.textContent === "Forget") as unknown as HTMLElement).click();
  assert.equal(bridge.called("disconnect").length, 1);
});

test("Bluetooth that is off or refused is said plainly", async () => {
  for (const [state, text] of [["poweredOff", "Bluetooth is off"], ["unauthorized", "may not use Bluetooth"]] as const) {
    const bridge = new FakeBridge();
    bridge.on("adapter_state", () => state).on("paired", () => null).on("battery", () => null);
    render(<WearableView />, mount());
    await settle();
    assert.ok(doc.querySelector("[role=alert]")!.textContent!.includes(text));
  }
});
