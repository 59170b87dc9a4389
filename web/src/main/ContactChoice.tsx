import { useCell } from "@ui/lib/cell";
import { contactChoicePlace } from "@ui/model/contacts";
import type { ResolvedContact } from "@ui/ipc/records";
import { Notices } from "./Notices";
import { useApp } from "./context";

/** How a candidate is reached on the channel, to tell two namesakes apart. */
function detail(contact: ResolvedContact, channel: string): string {
  const address =
    channel === "gmail" || channel === "calendar"
      ? contact.gmailAddress
      : channel === "slack"
        ? null
        : contact.imessageAddress;
  return [contact.hint, address && address !== contact.hint ? address : null, contact.role]
    .filter((part): part is string => !!part)
    .join(" · ");
}

/** "Which Sam did you mean?": shown when a name fits more than one contact. */
export function ContactChoice() {
  const app = useApp();
  const question = useCell(app.contactChoice.pending);
  const saving = useCell(app.contactChoice.saving);
  if (!question) return null;
  const title = `Which “${question.query}” did you mean?`;
  return (
    <div class="contact-choice" role="dialog" aria-modal="false" aria-label={title} data-testid="contact-choice">
      <p class="contact-choice-title">{title}</p>
      <Notices place={contactChoicePlace} />
      <ul class="contact-choice-list">
        {question.candidates.map((c) => {
          const more = detail(c, question.channel);
          return (
            <li key={c.id}>
              <button
                class="contact-choice-option"
                data-testid="contact-option"
                aria-label={`Choose ${c.displayName}${more ? `, ${more}` : ""}`}
                disabled={saving}
                onClick={() => app.contactChoice.choose(c.id)}
              >
                <span class="contact-choice-name">{c.displayName || c.id}</span>
                {more && <span class="contact-choice-detail">{more}</span>}
              </button>
            </li>
          );
        })}
      </ul>
      <button class="ghost" aria-label="None of these" disabled={saving} onClick={() => app.contactChoice.dismiss()}>
        None of these
      </button>
    </div>
  );
}
