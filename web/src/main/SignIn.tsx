import { useCell } from "@ui/lib/cell";
import { Notices } from "./Notices";
import { useApp } from "./context";

/** The signed-out page: sign in through the browser, wait for it, open it again or give up. */
export function SignInPanel() {
  const app = useApp();
  const state = useCell(app.account.state);
  const waiting = state.status === "waiting";
  return (
    <div class="signin" data-testid="signin-panel" aria-labelledby="signin-title">
      <h1 id="signin-title">Welcome to Kelu</h1>
      {waiting ? (
        <>
          <p role="status" aria-live="polite">
            <span class="spinner" aria-hidden="true" /> Waiting for you to finish signing in in your browser…
          </p>
          <p class="muted">No browser window? Open it again, or cancel and try later.</p>
          <div class="row-buttons">
            <button class="primary" data-testid="sign-in-retry" aria-label="Open the browser again" onClick={() => app.account.signIn()}>
              Open the browser again
            </button>
            <button data-testid="sign-in-cancel" aria-label="Cancel sign-in" onClick={() => app.account.cancelSignIn()}>
              Cancel
            </button>
          </div>
        </>
      ) : (
        <>
          <p class="muted">Sign in to talk with your assistant and see your threads.</p>
          <button class="primary" aria-label="Sign in with your browser" onClick={() => app.account.signIn()}>
            Sign in
          </button>
        </>
      )}
      <Notices place="signin" />
    </div>
  );
}
