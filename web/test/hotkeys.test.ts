// Changing a global key: the next key pressed is captured and stored; the
// other role's key is refused with a sentence; Escape keeps the old key.
import "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeBridge } from "./support/fake-bridge";
import { HotkeysModel, keyName } from "@ui/settings/hotkeys";

const tick = () => new Promise((r) => setTimeout(r, 0));
const binding = (vk: number, modifierOnly = true) => ({ vk, modifiers: 0, modifierOnly, minHoldMs: 50 });

function bridgeWithKeys() {
  const bridge = new FakeBridge();
  const keys = { hero: binding(165), dictation: binding(92) };
  bridge
    .on("get_bindings", () => keys)
    .on("arm_hotkey_capture", () => null)
    .on("cancel_hotkey_capture", () => null)
    .on("set_binding", (a) => {
      const role = a.role as "hero" | "dictation";
      const other = role === "hero" ? keys.dictation : keys.hero;
      const b = a.binding as { vk: number };
      if (b.vk === other.vk) throw `binding collides with the other role on vk=${b.vk}`;
      keys[role] = a.binding as ReturnType<typeof binding>;
      return null;
    });
  return { bridge, keys };
}

test("a captured key becomes the role's key; the other role's key and Escape do not", async () => {
  const { bridge, keys } = bridgeWithKeys();
  const model = new HotkeysModel();
  await model.load();
  assert.equal(keyName(model.state.get().bindings!.hero.vk), "Right Alt");

  await model.change("dictation");
  assert.equal(model.state.get().capturing, "dictation");
  bridge.fire("hotkey-capture", { vk: 119 });
  await tick();
  assert.deepEqual(keys.dictation, binding(119, false));
  assert.deepEqual(model.state.get().bindings!.dictation, binding(119, false));
  assert.equal(model.state.get().capturing, null);
  bridge.fire("hotkey-capture", { vk: 120 }); // no longer listening
  await tick();
  assert.equal(bridge.called("set_binding").length, 1);

  await model.change("hero");
  bridge.fire("hotkey-capture", { vk: 119 });
  await tick();
  assert.equal(model.state.get().error, "F8 is already the other key. Choose another.");
  assert.equal(keys.hero.vk, 165);

  await model.change("hero");
  bridge.fire("hotkey-capture", { vk: 27 });
  await tick();
  assert.equal(model.state.get().capturing, null);
  assert.equal(bridge.called("set_binding").length, 2);

  await model.change("hero");
  await model.cancel();
  assert.equal(bridge.called("cancel_hotkey_capture").length, 1);
  assert.equal(model.state.get().capturing, null);
});

test("key names", () => {
  const table: [number, string][] = [[165, "Right Alt"], [92, "Right Super"], [65, "A"], [55, "7"], [123, "F12"], [250, "Key 250"]];
  for (const [vk, name] of table) assert.equal(keyName(vk), name);
});
