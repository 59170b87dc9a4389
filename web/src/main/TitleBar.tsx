import { useEffect, useState } from "preact/hooks";
import { useCell } from "@ui/lib/cell";
import { watchWindowState, windowControlsAvailable, windowOp } from "@ui/lib/window";
import { useApp } from "./context";

function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  useEffect(
    () =>
      watchWindowState((s) => {
        setMaximized(s.maximized);
        document.documentElement.classList.toggle("maximized", s.maximized);
      }),
    [],
  );
  if (!windowControlsAvailable()) return null;
  return (
    <div class="window-controls" role="group" aria-label="Window">
      <button class="ghost wc" data-testid="window-minimize" aria-label="Minimise" onClick={() => windowOp("minimize")}>
        <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M2 6h8" /></svg>
      </button>
      <button class="ghost wc" data-testid="window-maximize" aria-label={maximized ? "Restore" : "Maximise"} onClick={() => windowOp("toggleMaximize")}>
        <svg viewBox="0 0 12 12" aria-hidden="true"><rect x="2.5" y="2.5" width="7" height="7" /></svg>
      </button>
      <button class="ghost wc close" data-testid="window-close" aria-label="Close to tray" onClick={() => windowOp("close")}>
        <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M3 3l6 6M9 3l-6 6" /></svg>
      </button>
    </div>
  );
}

function Account() {
  const app = useApp();
  const state = useCell(app.account.state);
  if (state.status === "signedIn") {
    return (
      <div class="account">
        <span class="dot on" aria-hidden="true" />
        <span data-testid="account">{state.user.email || state.user.firstName || "Signed in"}</span>
        <button class="ghost" data-testid="sign-out" aria-label="Sign out" onClick={() => app.account.signOut()}>
          Sign out
        </button>
      </div>
    );
  }
  return (
    <div class="account">
      <span class="dot" aria-hidden="true" />
      <span class="muted" data-testid="account">Not signed in</span>
      {state.status === "waiting" ? (
        <button data-testid="sign-in-cancel-top" aria-label="Cancel sign-in" onClick={() => app.account.cancelSignIn()}>
          Cancel sign-in
        </button>
      ) : (
        <button class="primary" data-testid="sign-in" aria-label="Sign in" onClick={() => app.account.signIn()}>
          Sign in
        </button>
      )}
    </div>
  );
}

export function TitleBar() {
  // A press on the bar's empty space moves the window (it has no frame of its own).
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    windowOp("startMove", { x: e.screenX, y: e.screenY });
  };
  return (
    <header class="topbar" onPointerDown={onPointerDown} onDblClick={(e) => e.target === e.currentTarget && windowOp("toggleMaximize")}>
      <span class="brand" onPointerDown={onPointerDown as never}>Kelu</span>
      <span class="spacer" onPointerDown={onPointerDown as never} />
      <Account />
      <WindowControls />
    </header>
  );
}
