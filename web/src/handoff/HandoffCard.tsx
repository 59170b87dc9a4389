// A browser hand-off: the assistant's browser, handed to the user. While the
// card is pending it shows the remote page's latest frame and sends the
// user's pointer, wheel and keys to it; "Done" hands the browser back (the
// card is approved, which ends the hand-off), "Discard" ends it and rejects
// the card. When the page reports that typing would go into a password
// field, typing stops and the login can be saved to the vault instead.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { describeError } from "@ui/ipc/errors";
import { useCell } from "@ui/lib/cell";
import { useApp } from "@ui/main/context";
import { parsePayload } from "@ui/cards/ProposalCard";
import { registerCard, type CardProps } from "@ui/cards/registry";
import { normaliseSite } from "@ui/vault/VaultView";
import { InputGatherer, runFrameLoop, specialKey, type Frame } from "./viewer";
import { useCardCommand } from "@ui/cards/command";
import { ErrorNotice } from "@ui/main/ErrorNotice";

const text = (p: Record<string, unknown>, key: string): string => (typeof p[key] === "string" ? (p[key] as string).trim() : "");

export function HandoffCard({ message }: CardProps) {
  const app = useApp();
  const payload = parsePayload(useCell(message.payloadJson));
  const status = typeof payload.status === "string" ? payload.status : "pending";
  const errorMessage = typeof payload.errorMessage === "string" ? payload.errorMessage : null;
  const handoffId = text(payload, "handoffId");
  const site = text(payload, "site");
  const reason = text(payload, "reason");
  const live = status === "pending" && handoffId !== "";

  const [frame, setFrame] = useState<Frame | null>(null);
  const [badFrame, setBadFrame] = useState(false);
  const [ended, setEnded] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const { busy, failure, setFailure, run } = useCardCommand(message.sessionId);
  const [passwordField, setPasswordField] = useState(false);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const gatherer = useRef<InputGatherer | null>(null);
  const size = useRef({ width: 1366, height: 768 });

  const card = { messageId: message.id, sessionId: message.sessionId, payloadJson: message.payloadJson.get(), kind: message.kind };

  useEffect(() => {
    if (!live) return;
    let stopped = false;
    const input = new InputGatherer(async (events) => {
      if (events.length === 0) return;
      try {
        const reply = await invoke("handoff_input", { handoffId, events });
        if (reply === null) {
          stopped = true;
          input.stop();
          setEnded(true);
        } else if (reply && typeof reply === "object" && (reply as { blocked?: unknown }).blocked === "password_field") {
          input.typingAllowed = false;
          setPasswordField(true);
        }
      } catch (e) {
        setFailure(describeError(e, "send that to the page"));
      }
    });
    gatherer.current = input;
    void runFrameLoop(handoffId, (f) => {
      size.current = { width: f.width, height: f.height };
      setFrame(f);
    }, () => stopped).then((end) => {
      if (end !== "stopped") setEnded(true);
      if (end === "failed") setNotice("The connection to the page was lost.");
    });
    return () => {
      stopped = true;
      input.stop();
      gatherer.current = null;
    };
  }, [live, handoffId]);

  const done = () =>
    run("hand the browser back", async () => {
      let pending = false;
      try {
        const check = await invoke("handoff_check", { handoffId });
        pending = !!check && typeof check === "object" && (check as { pending?: unknown }).pending === true;
      } catch {
        // No answer: the card decides.
      }
      if (pending) {
        setNotice("The page is still waiting for you. Finish the step there first.");
        return;
      }
      await invoke("apply_proposal", card);
    });
  const discard = () =>
    run("end the hand-off", async () => {
      await invoke("handoff_end", { handoffId });
      await invoke("reject_proposal", card);
    });
  const saveLogin = (e: Event) => {
    e.preventDefault();
    const host = normaliseSite(site);
    if (!host) return setNotice("This page's site can't take a saved login.");
    if (!username.trim() || !password) return setNotice("Enter a username and password.");
    const typed = password;
    setPassword("");
    return run("save this login", async () => {
      await invoke("vault_save", { site: host, username: username.trim(), password: typed });
      const outcome = await invoke("apply_proposal", card);
      if (outcome === "applied") await app.conversation.send(message.sessionId, `Saved a login for ${host} — try again now.`);
    });
  };

  // Pixel of the frame under the pointer.
  function at(e: MouseEvent): { x: number; y: number } {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const { width, height } = size.current;
    const fx = box.width > 0 ? ((e.clientX - box.left) / box.width) * width : 0;
    const fy = box.height > 0 ? ((e.clientY - box.top) / box.height) * height : 0;
    return { x: Math.min(width - 1, Math.max(0, Math.floor(fx))), y: Math.min(height - 1, Math.max(0, Math.floor(fy))) };
  }
  const buttonOf = (e: MouseEvent) => (e.button === 2 ? "right" : "left");
  function onKey(e: KeyboardEvent) {
    const input = gatherer.current;
    if (!input) return;
    const special = specialKey(e.key, e.shiftKey, e.ctrlKey || e.metaKey);
    if (special) {
      e.preventDefault();
      input.key(special);
    } else if (e.key.length > 0 && [...e.key].length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      input.type(e.key);
    }
  }

  if (!live) {
    return (
      <div class="proposal handoff" data-status={status}>
        <header class="proposal-head">
          <span class="proposal-title">Browser hand-off{site ? ` — ${site}` : ""}</span>
          <span class={`proposal-status status-${status}`} data-testid="card-status">{status}</span>
        </header>
        {errorMessage && <div class="proposal-error" role="alert" data-testid="card-error">{errorMessage}</div>}
      </div>
    );
  }

  return (
    <div class="proposal handoff" data-status={status} aria-busy={busy ? "true" : undefined}>
      <header class="proposal-head">
        <span class="proposal-title">Kelu handed you the browser{site ? ` on ${site}` : ""}</span>
        <span class="proposal-status status-pending" data-testid="card-status">{ended ? "ended" : "live"}</span>
      </header>
      {reason && <p class="proposal-summary" data-testid="handoff-reason">{reason}</p>}
      <div class="handoff-screen" aria-live="off">
        {frame ? (
          <img
            src={`data:image/jpeg;base64,${frame.b64}`}
            width={frame.width}
            height={frame.height}
            alt={`The remote page${frame.url ? ` at ${frame.url}` : ""}. Click it, then type to use it.`}
            tabIndex={0}
            draggable={false}
            data-testid="handoff-frame"
            data-seq={frame.seq}
            onLoad={() => setBadFrame(false)}
            onError={() => setBadFrame(true)}
            onPointerDown={(e) => {
              (e.currentTarget as HTMLElement).focus();
              const p = at(e);
              gatherer.current?.button("down", p.x, p.y, buttonOf(e));
            }}
            onPointerUp={(e) => {
              const p = at(e);
              gatherer.current?.button("up", p.x, p.y, buttonOf(e));
            }}
            onPointerMove={(e) => {
              const p = at(e);
              gatherer.current?.move(p.x, p.y);
            }}
            onWheel={(e) => {
              e.preventDefault();
              const p = at(e);
              gatherer.current?.scroll(e.deltaX, e.deltaY, p.x, p.y);
            }}
            onContextMenu={(e) => e.preventDefault()}
            onKeyDown={onKey}
            onPaste={(e) => {
              e.preventDefault();
              gatherer.current?.type(e.clipboardData?.getData("text") ?? "");
            }}
          />
        ) : (
          <p class="handoff-waiting" data-testid="handoff-waiting">{ended ? "The hand-off has ended." : "Waiting for the page…"}</p>
        )}
      </div>
      {frame?.url && <p class="handoff-url" data-testid="handoff-url">{frame.url}</p>}
      {badFrame && <p role="status" data-testid="handoff-bad-frame">This frame couldn't be shown; the next one may.</p>}
      {ended && frame && <p role="status" data-testid="handoff-ended">The hand-off has ended.</p>}
      {notice && <p role="status" class="notice-text" data-testid="handoff-notice">{notice}</p>}
      {passwordField && (
        <form class="handoff-login" aria-label="Save the login to the vault" onSubmit={(e) => saveLogin(e)}>
          <p>That is a password field: Kelu doesn't type passwords into pages. Save the login to the vault instead, and Kelu signs in with it.</p>
          <label>Username<input value={username} autocomplete="off" data-testid="handoff-username" onInput={(e) => setUsername((e.target as HTMLInputElement).value)} /></label>
          <label>Password<input type="password" value={password} autocomplete="new-password" data-testid="handoff-password" onInput={(e) => setPassword((e.target as HTMLInputElement).value)} /></label>
          <button type="submit" disabled={busy} data-testid="handoff-save-login">Save login</button>
        </form>
      )}
      {failure && <ErrorNotice error={failure} />}
      <div class="proposal-actions">
        <button disabled={busy} data-testid="handoff-done" onClick={() => void done()}>Done</button>
        <button class="ghost" disabled={busy} data-testid="handoff-discard" onClick={() => void discard()}>Discard</button>
      </div>
    </div>
  );
}

for (const kind of ["browser_handoff", "browser_handoff_proposal"]) registerCard(kind, HandoffCard);
