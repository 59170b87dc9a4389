// Scheduled jobs and skills: the service's jobs with their last run and next
// fire, created, edited, switched, run, reset and deleted; the user's skills
// created, edited and deleted. Every list is the service's, read again after
// each change.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { clearPlace, report } from "@ui/lib/notices";
import { Notices } from "@ui/main/Notices";
import { registerView } from "@ui/views/registry";

export interface CronJobRow {
  id: string;
  name: string;
  cronExpr: string;
  timezone: string;
  prompt: string;
  enabled: boolean;
  sessionId: string;
  lastRunAt: string | null;
  lastStatus: string | null;
  lastRunResult: string | null;
  lastRunError: string | null;
  createdAt: string;
  featured: boolean;
  runKind: string | null;
  nextFireAt: string | null;
  customized: boolean;
}

export interface SkillRow {
  id: string;
  name: string;
  description: string;
  instructions: string;
  triggers: string[];
  useCount: number;
  lastUsedAt: string | null;
  createdAt: string;
  updatedAt: string;
  createdFromSessionId: string | null;
}

const place = "automations";

async function act(action: string, run: () => Promise<unknown>, after: () => void): Promise<boolean> {
  let ok = true;
  try {
    await run();
    clearPlace(place);
  } catch (e) {
    report(place, e, action);
    ok = false;
  }
  after();
  return ok;
}

function useList<T>(command: "cron_list" | "skills_list", action: string): [T[] | null, () => void] {
  const [rows, setRows] = useState<T[] | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    invoke(command).then((r) => setRows(r as unknown as T[]), (e) => report(place, e, action));
  }, [round]);
  return [rows, () => setRound((n) => n + 1)];
}

/** The user's own time zone, for new jobs. */
function localZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

export function runState(job: CronJobRow): string {
  if (!job.enabled) return "Off";
  if (job.lastRunError) return `Last run failed: ${job.lastRunError}`;
  if (job.lastStatus) return `Last run ${job.lastStatus}${job.lastRunAt ? ` at ${job.lastRunAt}` : ""}`;
  return "Not run yet";
}

function JobForm({ job, onDone }: { job: CronJobRow | null; onDone: () => void }) {
  const [name, setName] = useState(job?.name ?? "");
  const [cronExpr, setCron] = useState(job?.cronExpr ?? "0 9 * * *");
  const [prompt, setPrompt] = useState(job?.prompt ?? "");
  const save = (e: Event) => {
    e.preventDefault();
    const run = job
      ? () => invoke("cron_update", { jobId: job.id, name, cronExpr, timezone: job.timezone, prompt })
      : () => invoke("cron_create", { name, cronExpr, timezone: localZone(), prompt, enabled: true });
    void act(job ? "save the job" : "create the job", run, () => {}).then((ok) => ok && onDone());
  };
  return (
    <form class="row job-form" aria-label={job ? `Edit ${job.name}` : "New scheduled job"} onSubmit={save}>
      <label>Name<input data-testid="job-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></label>
      <label>Schedule (cron)
        <input data-testid="job-cron" value={cronExpr} onInput={(e) => setCron((e.target as HTMLInputElement).value)} />
      </label>
      <label>Prompt
        <textarea data-testid="job-prompt" value={prompt} onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)} />
      </label>
      <button type="submit" data-testid="job-save">{job ? "Save" : "Create"}</button>
    </form>
  );
}

function JobsSection() {
  const [jobs, reload] = useList<CronJobRow>("cron_list", "list your scheduled jobs");
  const [editing, setEditing] = useState<string | null>(null);
  return (
    <section aria-label="Scheduled jobs">
      <h2>Scheduled jobs</h2>
      <JobForm key={`new-${jobs?.length ?? 0}`} job={null} onDone={reload} />
      {jobs === null ? <p>…</p> : jobs.length === 0 ? <p data-testid="jobs-empty">No scheduled jobs yet.</p> : (
        <ul class="job-list">
          {jobs.map((job) => (
            <li class="row" key={job.id} data-testid="job-row" data-id={job.id}>
              <div class="label">
                {job.name}
                <small>{job.cronExpr} ({job.timezone}) · {runState(job)}{job.nextFireAt ? ` · next ${job.nextFireAt}` : ""}</small>
              </div>
              <button class={`switch${job.enabled ? " on" : ""}`} role="switch" aria-checked={job.enabled}
                aria-label={`${job.name} on`}
                onClick={() => void act("switch the job", () => invoke("cron_set_enabled", { jobId: job.id, enabled: !job.enabled }), reload)} />
              <button aria-label={`Run ${job.name} now`}
                onClick={() => void act("run the job", () => invoke("cron_run_now", { jobId: job.id }), reload)}>Run now</button>
              <button aria-label={`Edit ${job.name}`} aria-expanded={editing === job.id}
                onClick={() => setEditing(editing === job.id ? null : job.id)}>Edit</button>
              {job.customized && (
                <button aria-label={`Reset ${job.name}`}
                  onClick={() => void act("reset the job", () => invoke("cron_reset", { jobId: job.id, timezone: localZone() }), reload)}>
                  Reset
                </button>
              )}
              <button aria-label={`Delete ${job.name}`}
                onClick={() => void act("delete the job", () => invoke("cron_delete", { jobId: job.id }), reload)}>Delete</button>
              {editing === job.id && <JobForm job={job} onDone={() => { setEditing(null); reload(); }} />}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function newId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

function SkillForm({ skill, onDone }: { skill: SkillRow | null; onDone: () => void }) {
  const [name, setName] = useState(skill?.name ?? "");
  const [description, setDescription] = useState(skill?.description ?? "");
  const [instructions, setInstructions] = useState(skill?.instructions ?? "");
  const [triggers, setTriggers] = useState((skill?.triggers ?? []).join(", "));
  const save = (e: Event) => {
    e.preventDefault();
    const input = { id: skill?.id ?? newId(), name, description, instructions, triggers: triggers.split(",") };
    const run = skill ? () => invoke("skills_update", { skill: input }) : () => invoke("skills_create", { skill: input });
    void act(skill ? "save the skill" : "create the skill", run, () => {}).then((ok) => ok && onDone());
  };
  return (
    <form class="row skill-form" aria-label={skill ? `Edit ${skill.name}` : "New skill"} onSubmit={save}>
      <label>Name<input data-testid="skill-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></label>
      <label>Description
        <input value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} />
      </label>
      <label>Instructions
        <textarea value={instructions} onInput={(e) => setInstructions((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label>Triggers (comma separated)
        <input value={triggers} onInput={(e) => setTriggers((e.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" data-testid="skill-save">{skill ? "Save" : "Create"}</button>
    </form>
  );
}

function SkillsSection() {
  const [skills, reload] = useList<SkillRow>("skills_list", "list your skills");
  const [editing, setEditing] = useState<string | null>(null);
  return (
    <section aria-label="Skills">
      <h2>Skills</h2>
      <SkillForm key={`new-${skills?.length ?? 0}`} skill={null} onDone={reload} />
      {skills === null ? <p>…</p> : skills.length === 0 ? <p data-testid="skills-empty">No skills yet.</p> : (
        <ul class="skill-list">
          {skills.map((skill) => (
            <li class="row" key={skill.id} data-testid="skill-row" data-id={skill.id}>
              <div class="label">
                {skill.name}
                <small>{skill.description}{skill.useCount ? ` · used ${skill.useCount} times` : ""}</small>
              </div>
              <button aria-label={`Edit ${skill.name}`} aria-expanded={editing === skill.id}
                onClick={() => setEditing(editing === skill.id ? null : skill.id)}>Edit</button>
              <button aria-label={`Delete ${skill.name}`}
                onClick={() => void act("delete the skill", () => invoke("skills_delete", { id: skill.id }), reload)}>Delete</button>
              {editing === skill.id && <SkillForm skill={skill} onDone={() => { setEditing(null); reload(); }} />}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function JobsView() {
  return (
    <div class="pane settings">
      <h1>Automations</h1>
      <Notices place={place} />
      <JobsSection />
      <SkillsSection />
    </div>
  );
}

registerView({ id: "automations", title: "Automations", order: 65, nav: true, component: JobsView });
