// What the main window takes from the shell beyond commands: the window
// operations of its own title bar, the window's state, and notices.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { AppModel } from "@ui/model/app";
import { MainApp } from "@ui/main/MainApp";
import "@ui/main/ChatView";

test("window controls call the shell, follow its state, and show its notices until dismissed", async () => {
  const bridge = new FakeBridge();
  const ops: string[] = [];
  bridge.window = async (op) => {
    ops.push(op);
    return { maximized: false, minimized: false, composited: true };
  };
  bridge.notices = async () => [{ id: "keyring", text: "Your sign-in will not be kept after Kelu closes." }];
  bridge.on("is_signed_in", () => ({ signedIn: false, user: null }));
  render(<MainApp app={new AppModel()} />, mount());
  await settle();

  for (const [testid, op] of [["window-minimize", "minimize"], ["window-maximize", "toggleMaximize"], ["window-close", "close"]]) {
    (doc.querySelector(`[data-testid=${testid}]`) as unknown as HTMLElement).click();
    assert.equal(ops.at(-1), op);
  }
  const maximize = () => doc.querySelector("[data-testid=window-maximize]")!.getAttribute("aria-label");
  assert.equal(maximize(), "Maximise");
  doc.defaultView!.dispatchEvent(new CustomEvent("tallowmere:window-state", { detail: { maximized: true, minimized: false, composited: true } }) as never);
  await settle();
  assert.equal(maximize(), "Restore");

  // The notice present at start, a new one by event, and the first again (shown once).
  doc.defaultView!.dispatchEvent(new CustomEvent("tallowmere:notice", { detail: { id: "other", text: "Another thing." } }) as never);
  doc.defaultView!.dispatchEvent(new CustomEvent("tallowmere:notice", { detail: { id: "keyring", text: "Your sign-in will not be kept after Kelu closes." } }) as never);
  await settle();
  const texts = () => Array.from(doc.querySelectorAll(".shell-notices .notice-text")).map((n) => n.textContent);
  assert.deepEqual(texts(), ["Your sign-in will not be kept after Kelu closes.", "Another thing."]);
  (doc.querySelector(".shell-notices .notice button") as unknown as HTMLElement).click();
  await settle();
  assert.deepEqual(texts(), ["Another thing."]);
});
