// The reminders page: rows by the native side's order with their times and
// states, a new reminder sent as UTC text or as a UTC pattern, and each
// action calling its command once and listing again.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { RemindersView, recurrencePattern, shownTime } from "@ui/reminders/RemindersView";

const row = (id: string, title: string, extra: Record<string, unknown> = {}) => ({
  id, title, kind: "quick", fireAt: "2099-01-01T09:00:00Z", recurrence: null, channel: "push", status: "active",
  sources: [], fireCount: 0, ...extra,
});

const q = (sel: string) => doc.querySelector(sel) as unknown as HTMLElement;
const all = (sel: string) => Array.from(doc.querySelectorAll(sel)) as unknown as HTMLElement[];
const button = (label: string) => q(`[aria-label="${label}"]`);

async function showing(rows: () => unknown[]) {
  const bridge = new FakeBridge();
  bridge.on("reminders_list", () => rows());
  render(<RemindersView />, mount());
  await settle();
  return bridge;
}

test("the list shows each reminder's time, repeat and state, and an empty list says so", async () => {
  let rows: unknown[] = [];
  const bridge = await showing(() => rows);
  assert.equal(q("[data-testid=reminders-empty]").textContent, "No reminders yet.");
  rows = [
    row("r1", "Daily standup", { kind: "recurring", recurrence: "Weekdays" }),
    row("r2", "Call Sam", { status: "snoozed" }),
    row("job-1", "Pay rent", { kind: "recurring", fireAt: null, recurrence: "Custom schedule", status: "completed" }),
  ];
  (all("button").find((b) => b.textContent === "Refresh")!).click();
  await settle();
  const shown = all("[data-testid=reminder-row]");
  assert.deepEqual(shown.map((r) => r.getAttribute("data-id")), ["r1", "r2", "job-1"]);
  assert.match(shown[0]!.textContent!, /Weekdays/);
  assert.match(shown[1]!.textContent!, /snoozed/);
  assert.match(shown[2]!.textContent!, /No upcoming time · Custom schedule · completed/);
  // A completed reminder offers no Done; a recurring one cannot be snoozed.
  assert.equal(button("Complete Pay rent"), null);
  assert.equal(button("Snooze Daily standup for an hour"), null);
  assert.equal(bridge.calls.filter((c) => c.name === "reminders_list").length, 2);
});

test("each action calls its command once, then lists again; a refusal is shown", async () => {
  const bridge = await showing(() => [row("r2", "Call Sam")]);
  bridge.on("reminders_complete", () => null).on("reminders_delete", () => null).on("reminders_snooze", () => null)
    .on("reminders_edit_channel", () => Promise.reject("Windows reminders can only be delivered as a push notification."));
  button("Complete Call Sam").click();
  await settle();
  button("Delete Call Sam").click();
  await settle();
  button("Snooze Call Sam for an hour").click();
  await settle();
  const select = q('[aria-label="Delivery of Call Sam"]') as unknown as HTMLSelectElement;
  select.value = "email";
  select.dispatchEvent(new Event("change"));
  await settle();
  const names = bridge.calls.map((c) => c.name);
  assert.deepEqual(names.filter((n) => n !== "reminders_list"),
    ["reminders_complete", "reminders_delete", "reminders_snooze", "reminders_edit_channel"]);
  assert.deepEqual(bridge.calls.find((c) => c.name === "reminders_delete")!.args, { id: "r2" });
  const snooze = bridge.calls.find((c) => c.name === "reminders_snooze")!.args;
  assert.match(String(snooze.fireAt), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.match(doc.body.textContent!, /push notification/);
});

test("a new reminder goes out as UTC text, a repeating one as a UTC pattern", async () => {
  const bridge = await showing(() => []);
  bridge.on("reminders_create_one_off", () => true).on("reminders_create_recurring", () => true);
  const set = async (sel: string, value: string, kind = "input") => {
    const el = q(sel) as unknown as HTMLInputElement;
    el.value = value;
    el.dispatchEvent(new Event(kind));
    await settle();
  };
  await set("[data-testid=reminder-title]", "Tea");
  await set("[data-testid=reminder-when]", "2099-05-01T09:30");
  q("[data-testid=reminder-add]").click();
  await settle();
  const once = bridge.calls.find((c) => c.name === "reminders_create_one_off")!.args;
  assert.equal(once.title, "Tea");
  assert.equal(once.channel, "push");
  assert.equal(once.fireAt, new Date("2099-05-01T09:30").toISOString());

  await set("[data-testid=reminder-title]", "Stretch");
  await set("[data-testid=reminder-when]", "2099-05-01T09:30");
  await set("[data-testid=reminder-repeat]", "weekdays", "change");
  q("[data-testid=reminder-add]").click();
  await settle();
  const repeating = bridge.calls.find((c) => c.name === "reminders_create_recurring")!.args;
  assert.equal(repeating.cronExpr, recurrencePattern("2099-05-01T09:30", "weekdays"));
});

test("patterns carry the UTC clock and weekday of the chosen moment", () => {
  const at = new Date("2099-05-03T23:45:00Z");  // a Sunday in UTC
  const local = `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}-${String(at.getDate()).padStart(2, "0")}T${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
  assert.equal(recurrencePattern(local, "daily"), "45 23 * * *");
  assert.equal(recurrencePattern(local, "weekly"), "45 23 * * 0");
  assert.equal(recurrencePattern("", "daily"), null);
  assert.equal(shownTime("not a time"), "not a time");
});
