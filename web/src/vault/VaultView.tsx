// The password vault: the logins the assistant may use, kept on the service.
// A password typed here goes straight into the one save command and is
// cleared from the form at once; it is never shown again.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { clearPlace, report } from "@ui/lib/notices";
import { Notices } from "@ui/main/Notices";
import { registerView } from "@ui/views/registry";

const place = "vault";

interface Site {
  site: string;
  username: string;
  updatedAt: string | null;
}
interface AuditEntry {
  site: string;
  action: string;
  source: string;
  outcome: string;
  at: string;
}

/** The host of a typed site, lower case; null when it is not a plain host. */
export function normaliseSite(text: string): string | null {
  let site = text.trim().toLowerCase();
  const scheme = site.indexOf("://");
  if (scheme >= 0) site = site.slice(scheme + 3);
  site = site.split("/")[0]!;
  if (site.length < 3 || site.length > 253 || site.includes("..") || !/^[a-z0-9.-]+$/.test(site)) return null;
  return site;
}

/** A TOTP secret in base32 (16 to 64 of A-Z, 2-7), upper case; "" for none; null when invalid. */
export function normaliseTotp(text: string): string | null {
  const secret = text.trim().toUpperCase();
  if (!secret) return "";
  return /^[A-Z2-7]{16,64}$/.test(secret) ? secret : null;
}

const actions: Record<string, string> = { fill: "Signed in", save: "Changed", add: "Added", delete: "Removed" };

export function VaultView() {
  const [sites, setSites] = useState<Site[] | null>(null);
  const [audit, setAudit] = useState<AuditEntry[]>([]);
  const [round, setRound] = useState(0);
  const [site, setSite] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [totp, setTotp] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void (async () => {
      try {
        setSites((await invoke("vault_list")) as Site[]);
        clearPlace(place);
      } catch (e) {
        report(place, e, "list your saved logins");
      }
      try {
        setAudit((await invoke("vault_audit")) as AuditEntry[]);
      } catch {
        // The history is a convenience; the list stands without it.
      }
    })();
  }, [round]);

  async function save(e: Event) {
    e.preventDefault();
    const host = normaliseSite(site);
    const secret = normaliseTotp(totp);
    if (!host) return setProblem("Enter a site such as example.com.");
    if (!username.trim() || !password) return setProblem("Enter a username and password.");
    if (secret === null) return setProblem("The authenticator key must be 16 to 64 letters A–Z and digits 2–7.");
    setProblem(null);
    setBusy(true);
    const typed = password;
    setPassword("");
    setTotp("");
    try {
      await invoke("vault_save", { site: host, username: username.trim(), password: typed, ...(secret ? { totpSecret: secret } : {}) });
      clearPlace(place);
      setSite("");
      setUsername("");
    } catch (err) {
      report(place, err, "save this login");
    }
    setBusy(false);
    setRound((n) => n + 1);
  }

  async function remove(s: string) {
    setBusy(true);
    try {
      await invoke("vault_delete", { site: s });
      clearPlace(place);
    } catch (err) {
      report(place, err, "remove this login");
    }
    setBusy(false);
    setRound((n) => n + 1);
  }

  return (
    <div class="pane settings">
      <h1>Vault</h1>
      <Notices place={place} />
      <section aria-label="Saved logins">
        {sites === null ? <p>…</p> : sites.length === 0 ? <p>No saved logins yet.</p> : (
          <ul data-testid="vault-sites">
            {sites.map((s) => (
              <li key={s.site} class="row">
                <div class="label">{s.site}<small>{s.username}</small></div>
                <button class="ghost" disabled={busy} aria-label={`Remove the login for ${s.site}`} onClick={() => void remove(s.site)}>Remove</button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <form aria-label="Add a login" onSubmit={(e) => void save(e)}>
        <h2>Add a login</h2>
        <label>Site<input value={site} onInput={(e) => setSite((e.target as HTMLInputElement).value)} autocomplete="off" data-testid="vault-site" /></label>
        <label>Username<input value={username} onInput={(e) => setUsername((e.target as HTMLInputElement).value)} autocomplete="off" data-testid="vault-username" /></label>
        <label>Password<input type="password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} autocomplete="new-password" data-testid="vault-password" /></label>
        <label>Authenticator key (optional)<input type="password" value={totp} onInput={(e) => setTotp((e.target as HTMLInputElement).value)} autocomplete="off" data-testid="vault-totp" /></label>
        {problem && <p role="alert" data-testid="vault-problem">{problem}</p>}
        <button type="button" disabled={busy} data-testid="vault-save" onClick={(e) => void save(e)}>Save login</button>
      </form>
      {audit.length > 0 && (
        <section aria-label="History">
          <h2>History</h2>
          <ul>
            {audit.map((a, i) => (
              <li key={i} class={a.outcome === "failed" ? "failed" : undefined}>
                {actions[a.action] ?? a.action} {a.site} — {a.source === "agent" ? "Kelu" : "you"}, {a.at}
                {a.outcome === "failed" ? " (failed)" : ""}
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

registerView({ id: "vault", title: "Vault", order: 45, nav: true, component: VaultView });
