// Kelu asks for the login of one site. The password (and an optional
// authenticator key) goes from this form into the one command that stores
// it, and the form forgets it at once; the card itself never holds it.
import { useRef, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { describeError, type UserError } from "@ui/ipc/errors";
import { useCell } from "@ui/lib/cell";
import { useApp } from "@ui/main/context";
import { parsePayload } from "@ui/cards/ProposalCard";
import { registerCard, type CardProps } from "@ui/cards/registry";
import { normaliseTotp } from "./VaultView";
import { ErrorNotice } from "@ui/main/ErrorNotice";

const text = (p: Record<string, unknown>, key: string): string => (typeof p[key] === "string" ? (p[key] as string).trim() : "");

export function VaultRequestCard({ message }: CardProps) {
  const app = useApp();
  const payload = parsePayload(useCell(message.payloadJson));
  const stored = typeof payload.status === "string" ? payload.status : "pending";
  const site = text(payload, "site");
  const reason = text(payload, "reason");
  const [username, setUsername] = useState(text(payload, "suggestedUsername"));
  const [password, setPassword] = useState("");
  const [totp, setTotp] = useState("");
  const [executing, setExecuting] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [failure, setFailure] = useState<UserError | null>(null);
  const inFlight = useRef(false);

  const status = executing ? "executing" : stored;
  const errorMessage = typeof payload.errorMessage === "string" ? payload.errorMessage : null;

  async function save(e: Event) {
    e.preventDefault();
    if (inFlight.current) return;
    const secret = normaliseTotp(totp);
    if (!username.trim() || !password) return setProblem("Enter a username and password.");
    if (secret === null) return setProblem("The authenticator key must be 16 to 64 letters A–Z and digits 2–7.");
    setProblem(null);
    setFailure(null);
    inFlight.current = true;
    setExecuting(true);
    const typed = password;
    setPassword("");
    setTotp("");
    try {
      const reply = await invoke("apply_vault_request", {
        messageId: message.id,
        sessionId: message.sessionId,
        payloadJson: message.payloadJson.get(),
        username: username.trim(),
        password: typed,
        ...(secret ? { totpSecret: secret } : {}),
      });
      const outcome = reply as { status?: unknown; errorMessage?: unknown };
      if (outcome.status === "applied") {
        await app.conversation.send(message.sessionId, `Saved a login for ${site} — try again now.`);
      } else if (typeof outcome.errorMessage === "string") {
        setProblem(outcome.errorMessage);
      }
      await app.conversation.load(message.sessionId);
    } catch (err) {
      setFailure(describeError(err, "save this login"));
    } finally {
      inFlight.current = false;
      setExecuting(false);
    }
  }

  return (
    <div class="proposal vault-request" data-status={status} aria-busy={executing ? "true" : undefined}>
      <header class="proposal-head">
        <span class="proposal-title">Login for {site || "a site"}</span>
        <span class={`proposal-status status-${status}`} data-testid="card-status">{status}</span>
      </header>
      {reason && <p class="proposal-summary" data-testid="vault-request-reason">{reason}</p>}
      {errorMessage && !problem && <div class="proposal-error" role="alert" data-testid="card-error">{errorMessage}</div>}
      {stored === "applied" ? (
        <p class="proposal-summary" data-testid="vault-request-saved">Saved to your vault.</p>
      ) : (
        <form aria-label={`Save a login for ${site || "this site"}`} onSubmit={(e) => void save(e)}>
          <label>Username<input value={username} autocomplete="off" data-testid="vault-request-username" onInput={(e) => setUsername((e.target as HTMLInputElement).value)} /></label>
          <label>Password<input type="password" value={password} autocomplete="new-password" data-testid="vault-request-password" onInput={(e) => setPassword((e.target as HTMLInputElement).value)} /></label>
          <label>Authenticator key (optional)<input type="password" value={totp} autocomplete="off" data-testid="vault-request-totp" onInput={(e) => setTotp((e.target as HTMLInputElement).value)} /></label>
          {problem && <p role="alert" data-testid="vault-request-problem">{problem}</p>}
          {failure && <ErrorNotice error={failure} />}
          <div class="proposal-actions">
            <button type="submit" disabled={executing} data-testid="vault-request-save">Save login</button>
          </div>
        </form>
      )}
    </div>
  );
}

for (const kind of ["vault_request_proposal", "vault_request"]) registerCard(kind, VaultRequestCard);
