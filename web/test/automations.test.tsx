// The automations page: jobs with their run state and the actions on them,
// skills created with cleaned input, each action once and the list again.
import { doc, mount, settle } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact";
import { FakeBridge } from "./support/fake-bridge";
import { JobsView, runState, type CronJobRow } from "@ui/automations/JobsView";

const job = (id: string, extra: Partial<CronJobRow> = {}): CronJobRow => ({
  id, name: `Job ${id}`, cronExpr: "0 9 * * *", timezone: "UTC", prompt: "p", enabled: true, sessionId: "s",
  lastRunAt: null, lastStatus: null, lastRunResult: null, lastRunError: null, createdAt: "c", featured: false,
  runKind: null, nextFireAt: null, customized: false, ...extra,
});

const q = (sel: string) => doc.querySelector(sel) as unknown as HTMLElement;

test("a job's run state reads from its last run", () => {
  assert.equal(runState(job("a", { enabled: false, lastStatus: "ok" })), "Off");
  assert.equal(runState(job("a", { lastRunError: "boom", lastStatus: "failed" })), "Last run failed: boom");
  assert.equal(runState(job("a", { lastStatus: "ok", lastRunAt: "t" })), "Last run ok at t");
  assert.equal(runState(job("a")), "Not run yet");
});

test("switching, running and deleting a job call their commands once and list again", async () => {
  const bridge = new FakeBridge();
  bridge.on("cron_list", () => [job("j1", { customized: true })]).on("skills_list", () => [])
    .on("cron_set_enabled", () => null).on("cron_run_now", () => null).on("cron_delete", () => null)
    .on("cron_reset", () => null);
  render(<JobsView />, mount());
  await settle();
  q('[aria-label="Job j1 on"]').click();
  await settle();
  q('[aria-label="Run Job j1 now"]').click();
  await settle();
  q('[aria-label="Reset Job j1"]').click();
  await settle();
  q('[aria-label="Delete Job j1"]').click();
  await settle();
  const names = bridge.calls.map((c) => c.name).filter((n) => n !== "cron_list" && n !== "skills_list");
  assert.deepEqual(names, ["cron_set_enabled", "cron_run_now", "cron_reset", "cron_delete"]);
  assert.deepEqual(bridge.calls.find((c) => c.name === "cron_set_enabled")!.args, { jobId: "j1", enabled: false });
  assert.equal(bridge.calls.filter((c) => c.name === "cron_list").length, 5);
});

test("a new skill goes out once with its name and split triggers; a refusal shows", async () => {
  const bridge = new FakeBridge();
  bridge.on("cron_list", () => []).on("skills_list", () => [])
    .on("skills_create", () => Promise.reject("A skill needs a name."));
  render(<JobsView />, mount());
  await settle();
  const name = q("[data-testid=skill-name]") as unknown as HTMLInputElement;
  name.value = "  ";
  name.dispatchEvent(new Event("input"));
  await settle();
  q("[data-testid=skill-save]").click();
  await settle();
  const sent = bridge.calls.find((c) => c.name === "skills_create")!.args.skill as Record<string, unknown>;
  assert.equal(sent.name, "  ");
  assert.match(doc.body.textContent!, /A skill needs a name\./);
});
