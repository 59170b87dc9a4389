// Who is signed in, and the sign-in itself: `login` opens the browser and
// answers only when the sign-in ends, so the page shows a waiting state with
// a way to open the browser again and a way out.
import { invoke, listen } from "@ui/ipc/bridge";
import type { User } from "@ui/ipc/records";
import { Cell } from "@ui/lib/cell";
import { clearPlace, report } from "@ui/lib/notices";

export type AccountState =
  | { status: "unknown" }
  | { status: "signedOut" }
  | { status: "waiting" }
  | { status: "signedIn"; user: User };

export class AccountModel {
  readonly state = new Cell<AccountState>({ status: "unknown" });
  /** Called with the account that ends (sign-out or a switch); the conversation is dropped there. */
  private endListeners = new Set<() => void>();
  private attempt = 0;
  private accountId: string | null = null;

  onAccountEnd(fn: () => void): () => void {
    this.endListeners.add(fn);
    return () => this.endListeners.delete(fn);
  }

  start(): () => void {
    const off = listen("account-changed", (id) => {
      if (this.accountId !== null && id !== this.accountId) this.ended();
      this.accountId = id ?? null;
      void this.refresh();
    });
    void this.refresh();
    return off;
  }

  user(): User | null {
    const s = this.state.get();
    return s.status === "signedIn" ? s.user : null;
  }

  async refresh(): Promise<void> {
    try {
      const r = await invoke("is_signed_in");
      if (r && r.signedIn && r.user) {
        if (this.accountId === null) this.accountId = r.user.sub;
        this.attempt++; // a sign-in that completed elsewhere ends any wait
        clearPlace("signin");
        this.state.set({ status: "signedIn", user: r.user });
      } else if (this.state.get().status !== "waiting") {
        this.state.set({ status: "signedOut" });
      }
    } catch (e) {
      if (this.state.get().status !== "waiting") this.state.set({ status: "signedOut" });
      report("signin", e, "check your sign-in");
    }
  }

  async signIn(): Promise<void> {
    const mine = ++this.attempt;
    clearPlace("signin");
    this.state.set({ status: "waiting" });
    try {
      const user = await invoke("login", {});
      if (mine !== this.attempt) return; // cancelled or superseded
      if (user) {
        clearPlace("signin");
        this.state.set({ status: "signedIn", user });
      } else {
        this.state.set({ status: "signedOut" });
      }
    } catch (e) {
      if (mine !== this.attempt) return;
      this.state.set({ status: "signedOut" });
      report("signin", e, "sign in");
    }
  }

  /** The user gave up waiting (no browser opened, or they changed their mind). */
  cancelSignIn(): void {
    this.attempt++;
    if (this.state.get().status === "waiting") this.state.set({ status: "signedOut" });
  }

  async signOut(): Promise<void> {
    try {
      await invoke("logout");
    } catch (e) {
      report("account", e, "sign out");
      return;
    }
    this.ended();
    this.accountId = null;
    this.state.set({ status: "signedOut" });
  }

  private ended(): void {
    for (const fn of Array.from(this.endListeners)) fn();
  }
}
