// The address book and the connected directories: whether Kelu may read
// the system's contacts, copying them in, and asking a provider to refresh
// its directory. Each outcome is said in words next to its button.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { describeError } from "@ui/ipc/errors";
import { report } from "@ui/lib/notices";

const accessWords: Record<string, string> = {
  granted: "Kelu can read your address book",
  denied: "Kelu cannot read your address book",
  notDetermined: "Not asked yet",
};

const providers = [
  { id: "slack", name: "Slack" },
  { id: "google", name: "Google" },
  { id: "microsoft", name: "Microsoft" },
] as const;

function AddressBook() {
  const [access, setAccess] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    invoke("contacts_authorization").then(setAccess).catch((e) => report("settings", e, "check the address book"));
  }, []);
  const run = async (what: "ask" | "import") => {
    setBusy(true);
    setStatus(what === "ask" ? "Asking…" : "Importing…");
    try {
      if (what === "ask") {
        const state = await invoke("request_contacts_access");
        setAccess(state);
        setStatus(state === "granted" ? "Contacts imported." : null);
      } else {
        const count = await invoke("import_system_contacts");
        setStatus(count === 1 ? "1 contact imported." : `${count} contacts imported.`);
        setAccess(await invoke("contacts_authorization"));
      }
    } catch (e) {
      setStatus(null);
      report("settings", e, what === "ask" ? "ask for the address book" : "import your contacts");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="row">
      <div class="label">
        Address book
        <small data-testid="contacts-access">{access ? accessWords[access] ?? access : "Checking…"}</small>
        <small role="status" data-testid="contacts-import-status">{status ?? ""}</small>
      </div>
      {access === "granted" ? (
        <button aria-label="Import contacts now" disabled={busy} onClick={() => run("import")}>
          Import now
        </button>
      ) : (
        <button aria-label="Allow the address book" disabled={busy || access === null} onClick={() => run("ask")}>
          Allow
        </button>
      )}
    </div>
  );
}

function DirectoryRefresh() {
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const refresh = async (id: string, name: string) => {
    setBusy(id);
    setStatus(`Refreshing ${name}…`);
    try {
      await invoke("contacts_sync_directory", { provider: id });
      setStatus(`${name} contacts are being refreshed.`);
    } catch (e) {
      // Refusals a person can act on come as sentences; others get worded.
      const sentence = typeof e === "string" && e.includes("\u2014") ? e : describeError(e, `refresh ${name} contacts`).text;
      setStatus(`${name}: ${sentence}`);
    } finally {
      setBusy(null);
    }
  };
  return (
    <div class="row">
      <div class="label">
        Connected directories
        <small role="status" data-testid="directory-status">{status ?? "Refresh the people Kelu knows from a service"}</small>
      </div>
      {providers.map((p) => (
        <button key={p.id} aria-label={`Refresh ${p.name} contacts`} disabled={busy !== null} onClick={() => refresh(p.id, p.name)}>
          {p.name}
        </button>
      ))}
    </div>
  );
}

export function ContactsSection() {
  return (
    <section aria-label="Contacts">
      <h2>Contacts</h2>
      <AddressBook />
      <DirectoryRefresh />
    </section>
  );
}
