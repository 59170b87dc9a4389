// A name that fits several contacts: the choice waits on screen until the
// user picks one (the contact book learns it) or sets it aside (nothing is
// learned). A newer question replaces one still open.
import { invoke, listen } from "@ui/ipc/bridge";
import type { ContactsDisambiguation } from "@ui/ipc/records";
import { Cell } from "@ui/lib/cell";
import { clearPlace, report } from "@ui/lib/notices";

export const contactChoicePlace = "contact-choice";

export class ContactChoiceModel {
  readonly pending = new Cell<ContactsDisambiguation | null>(null);
  readonly saving = new Cell(false);

  start(): () => void {
    return listen("contacts-disambiguation", (payload) => {
      if (!payload || !Array.isArray(payload.candidates) || payload.candidates.length === 0) return;
      clearPlace(contactChoicePlace);
      this.pending.set(payload);
    });
  }

  async choose(contactId: string): Promise<void> {
    const question = this.pending.get();
    if (!question || this.saving.get()) return;
    if (!question.candidates.some((c) => c.id === contactId)) return;
    this.saving.set(true);
    try {
      await invoke("resolve_contact_disambiguation", {
        query: question.query,
        channel: question.channel,
        chosenId: contactId,
        optionIds: question.candidates.map((c) => c.id),
        contextHint: question.contextHint,
      });
      // A newer question that arrived meanwhile stays.
      if (this.pending.get() === question) this.pending.set(null);
      clearPlace(contactChoicePlace);
    } catch (e) {
      report(contactChoicePlace, e, "remember your choice");
    } finally {
      this.saving.set(false);
    }
  }

  dismiss(): void {
    this.pending.set(null);
    clearPlace(contactChoicePlace);
  }
}
