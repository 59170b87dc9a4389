// The reminders page: every reminder (local ones and those the service runs)
// by next fire, a form to add one, and the actions the commands offer:
// snooze, move, complete, delete, and the delivery channel of a local one.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { clearPlace, report } from "@ui/lib/notices";
import { Notices } from "@ui/main/Notices";
import { registerView } from "@ui/views/registry";

export interface ReminderRow {
  id: string;
  title: string;
  kind: "quick" | "recurring";
  fireAt: string | null;
  recurrence: string | null;
  channel: string;
  status: "active" | "snoozed" | "completed";
  sources: string[];
  fireCount: number;
}

const place = "reminders";

async function attempt<T>(action: string, run: () => Promise<T>): Promise<T | null> {
  try {
    const result = await run();
    clearPlace(place);
    return result;
  } catch (e) {
    report(place, e, action);
    return null;
  }
}

/** A local date-time field's value ("2026-12-24T09:30") as UTC text with milliseconds. */
export function localInputToUtc(value: string): string | null {
  const when = new Date(value);
  return Number.isNaN(when.getTime()) ? null : when.toISOString();
}

/** A UTC fire time as the user's local date and time. */
export function shownTime(fireAt: string | null): string {
  if (!fireAt) return "No upcoming time";
  const when = new Date(fireAt);
  return Number.isNaN(when.getTime()) ? fireAt : when.toLocaleString();
}

/**
 * The five-field pattern of a local recurring reminder. Local reminders keep
 * their clock in UTC, so the chosen local time is converted, and a weekly
 * one takes the UTC weekday of that moment.
 */
export function recurrencePattern(value: string, repeat: "daily" | "weekdays" | "weekly"): string | null {
  const when = new Date(value);
  if (Number.isNaN(when.getTime())) return null;
  const days = repeat === "daily" ? "*" : repeat === "weekdays" ? "1-5" : String(when.getUTCDay());
  return `${when.getUTCMinutes()} ${when.getUTCHours()} * * ${days}`;
}

function AddReminder({ onAdded }: { onAdded: () => void }) {
  const [title, setTitle] = useState("");
  const [when, setWhen] = useState("");
  const [repeat, setRepeat] = useState<"once" | "daily" | "weekdays" | "weekly">("once");
  const submit = async (e: Event) => {
    e.preventDefault();
    const ok = repeat === "once"
      ? await attempt("add the reminder", () =>
        invoke("reminders_create_one_off", { title, fireAt: localInputToUtc(when) ?? when, channel: "push" }))
      : await attempt("add the reminder", () =>
        invoke("reminders_create_recurring", { title, cronExpr: recurrencePattern(when, repeat) ?? "", channel: "push" }));
    if (ok) {
      setTitle("");
      setWhen("");
      onAdded();
    }
  };
  return (
    <form class="row reminder-add" aria-label="Add a reminder" onSubmit={(e) => void submit(e)}>
      <label>Remind me to
        <input data-testid="reminder-title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      </label>
      <label>At
        <input data-testid="reminder-when" type="datetime-local" value={when}
          onInput={(e) => setWhen((e.target as HTMLInputElement).value)} />
      </label>
      <label>Repeat
        <select data-testid="reminder-repeat" value={repeat}
          onChange={(e) => setRepeat((e.target as HTMLSelectElement).value as typeof repeat)}>
          <option value="once">Once</option>
          <option value="daily">Every day</option>
          <option value="weekdays">Weekdays</option>
          <option value="weekly">Every week</option>
        </select>
      </label>
      <button type="submit" data-testid="reminder-add">Add</button>
    </form>
  );
}

function Row({ row, reload }: { row: ReminderRow; reload: () => void }) {
  const [moving, setMoving] = useState(false);
  const [when, setWhen] = useState("");
  // Most of these resolve with null, so success is "did not throw". A refused
  // change stays on screen: the list is read again only after a change.
  const act = async (action: string, run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (e) {
      report(place, e, action);
      return;
    }
    clearPlace(place);
    reload();
  };
  const inAnHour = () => new Date(Date.now() + 3600_000).toISOString();
  return (
    <li class="row" data-testid="reminder-row" data-id={row.id}>
      <div class="label">
        {row.title}
        <small>
          {shownTime(row.fireAt)}
          {row.recurrence ? ` · ${row.recurrence}` : ""}
          {row.status !== "active" ? ` · ${row.status}` : ""}
          {` · ${row.channel === "push" ? "Notification" : row.channel}`}
        </small>
      </div>
      {row.kind === "quick" && row.status !== "completed" && (
        <>
          <button aria-label={`Snooze ${row.title} for an hour`}
            onClick={() => void act("snooze the reminder", () => invoke("reminders_snooze", { id: row.id, fireAt: inAnHour() }))}>
            Snooze
          </button>
          <button aria-label={`Move ${row.title}`} aria-expanded={moving} onClick={() => setMoving(!moving)}>Move</button>
          <select aria-label={`Delivery of ${row.title}`} value={row.channel}
            onChange={(e) => void act("change how the reminder is delivered",
              () => invoke("reminders_edit_channel", { id: row.id, channel: (e.target as HTMLSelectElement).value }))}>
            <option value="push">Notification</option>
            <option value="email">E-mail</option>
            <option value="slack">Slack</option>
          </select>
        </>
      )}
      {row.status !== "completed" && (
        <button aria-label={`Complete ${row.title}`}
          onClick={() => void act("complete the reminder", () => invoke("reminders_complete", { id: row.id }))}>
          Done
        </button>
      )}
      <button aria-label={`Delete ${row.title}`}
        onClick={() => void act("delete the reminder", () => invoke("reminders_delete", { id: row.id }))}>
        Delete
      </button>
      {moving && (
        <form aria-label={`New time for ${row.title}`} onSubmit={(e) => {
          e.preventDefault();
          setMoving(false);
          void act("move the reminder",
            () => invoke("reminders_edit_time", { id: row.id, fireAt: localInputToUtc(when) ?? when }));
        }}>
          <input type="datetime-local" aria-label="New time" value={when}
            onInput={(e) => setWhen((e.target as HTMLInputElement).value)} />
          <button type="submit">Save</button>
        </form>
      )}
    </li>
  );
}

export function RemindersView() {
  const [rows, setRows] = useState<ReminderRow[] | null>(null);
  const [round, setRound] = useState(0);
  const reload = () => setRound((n) => n + 1);
  // Reading the list reports its own failure but clears no other notice.
  useEffect(() => {
    (invoke("reminders_list") as Promise<ReminderRow[]>).then(setRows, (e) => report(place, e, "list your reminders"));
  }, [round]);
  return (
    <div class="pane settings">
      <h1>Reminders</h1>
      <Notices place={place} />
      <section aria-label="New reminder">
        <AddReminder onAdded={reload} />
      </section>
      <section aria-label="Your reminders">
        <div class="row">
          <h2>Upcoming</h2>
          <button onClick={reload}>Refresh</button>
        </div>
        {rows === null ? <p>…</p> : rows.length === 0 ? <p data-testid="reminders-empty">No reminders yet.</p> : (
          <ul class="reminder-list">
            {rows.map((row) => <Row key={row.id} row={row} reload={reload} />)}
          </ul>
        )}
      </section>
    </div>
  );
}

registerView({ id: "reminders", title: "Reminders", order: 60, nav: true, component: RemindersView });
