// A component shows its cell's current value even when the cell changed
// between the component's render and its subscription (a command answered
// before the next frame).
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { useState } from "preact/hooks";
import { Cell, useCell } from "@ui/lib/cell";

function Show({ cell }: { cell: Cell<string> }) {
  return <span data-testid="shown">{useCell(cell)}</span>;
}

test("a change right after the first render is shown", async () => {
  const cell = new Cell("loading");
  render(<Show cell={cell} />, mount());
  cell.set("loaded");
  await settle();
  assert.equal(doc.querySelector("[data-testid=shown]")?.textContent, "loaded");
  cell.set("again");
  await settle();
  assert.equal(doc.querySelector("[data-testid=shown]")?.textContent, "again");
});

test("a change right after a component appears in a later render is shown", async () => {
  const cell = new Cell("loading");
  let reveal!: () => void;
  function Host() {
    const [on, setOn] = useState(false);
    reveal = () => setOn(true);
    return on ? <Show cell={cell} /> : null;
  }
  render(<Host />, mount());
  reveal();
  // The re-render that mounts Show runs as a microtask; the answer lands
  // right after it, before any frame.
  await Promise.resolve();
  await Promise.resolve();
  cell.set("loaded");
  await settle();
  assert.equal(doc.querySelector("[data-testid=shown]")?.textContent, "loaded");
});
