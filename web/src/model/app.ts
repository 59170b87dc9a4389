// The main window's models, made once and wired together: an account that
// ends takes its threads, conversation, drafts and errors with it.
import { AccountModel } from "./account";
import { ContactChoiceModel } from "./contacts";
import { ConversationModel } from "./conversation";
import { DraftsModel, NEW_THREAD } from "./drafts";
import { InstanceModel } from "./instance";
import { ThreadsModel } from "./threads";
import type { ChatSession } from "@ui/ipc/records";
import { clearAll } from "@ui/lib/notices";
import { invoke } from "@ui/ipc/bridge";

export class AppModel {
  readonly account = new AccountModel();
  readonly threads = new ThreadsModel();
  readonly conversation: ConversationModel;
  readonly drafts = new DraftsModel();
  readonly instance = new InstanceModel();
  readonly contactChoice = new ContactChoiceModel();
  private signedInAs: string | null = null;

  constructor(conversation = new ConversationModel()) {
    this.conversation = conversation;
    this.conversation.onReplyWaking = () => this.instance.replyWaking();
    this.conversation.onReplyEnded = (outcome) => this.instance.replyEnded(outcome);
    this.conversation.onActivity = (id) => this.threads.touch(id);
    this.account.onAccountEnd(() => this.forget());
    this.account.state.subscribe((s) => {
      if (s.status === "signedIn" && s.user.sub !== this.signedInAs) {
        if (this.signedInAs !== null) this.forget();
        this.signedInAs = s.user.sub;
        this.threads.setAccount(s.user.sub);
        // Replies a crash cut off are settled before anything is shown:
        // kept with the text that came, or marked as failed.
        void invoke("settle_interrupted_turns")
          .catch(() => {})
          .then(() => this.threads.refresh());
        void this.instance.check(true);
      } else if (s.status === "signedOut" && this.signedInAs !== null) {
        this.forget();
      }
    });
  }

  /** "New thread": opens one, and what the user had begun to write goes into it. */
  async newThread(): Promise<ChatSession | null> {
    const t = await this.threads.create();
    if (t) this.drafts.move(NEW_THREAD, t.id);
    return t;
  }

  start(): () => void {
    const offs = [this.conversation.start(), this.account.start(), this.contactChoice.start()];
    // Coming back to the window is when a sleeping or stale assistant state
    // matters: the next message is about to be typed.
    const back = () => {
      if (document.visibilityState !== "hidden" && this.signedInAs !== null) this.instance.userReturned();
    };
    window.addEventListener("focus", back);
    document.addEventListener("visibilitychange", back);
    offs.push(() => {
      window.removeEventListener("focus", back);
      document.removeEventListener("visibilitychange", back);
    });
    return () => offs.forEach((off) => off());
  }

  /** Nothing of the previous account stays on screen. */
  private forget(): void {
    this.signedInAs = null;
    this.conversation.clear();
    this.threads.clear();
    this.drafts.clear();
    this.instance.clear();
    this.contactChoice.dismiss();
    clearAll();
  }
}
