// A failure in the user's words where it happened, with the raw text behind
// "Details" for a bug report.
import type { UserError } from "@ui/ipc/errors";

interface Props {
  error: Pick<UserError, "text"> & { detail?: string };
  testId?: string;
  /** Given where the notice stays until the user dismisses it. */
  onDismiss?: () => void;
}

export function ErrorNotice({ error, testId, onDismiss }: Props) {
  return (
    <div class="notice" role="alert" data-testid={testId}>
      <span class="notice-text">{error.text}</span>
      {error.detail && (
        <details class="notice-detail">
          <summary>Details</summary>
          <code>{error.detail}</code>
        </details>
      )}
      {onDismiss && (
        <button class="ghost" aria-label={`Dismiss: ${error.text}`} onClick={onDismiss}>
          Dismiss
        </button>
      )}
    </div>
  );
}
