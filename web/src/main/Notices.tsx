import { useCell } from "@ui/lib/cell";
import { dismiss, notices } from "@ui/lib/notices";

/** The errors of one place, each kept until the user dismisses it. */
export function Notices({ place }: { place: string }) {
  const list = useCell(notices).filter((n) => n.place === place);
  if (!list.length) return null;
  return (
    <div class="notices">
      {list.map((n) => (
        <div class="notice" role="alert" key={n.id}>
          <span class="notice-text">{n.text}</span>
          {n.detail && (
            <details class="notice-detail">
              <summary>Details</summary>
              <code>{n.detail}</code>
            </details>
          )}
          <button class="ghost" aria-label={`Dismiss: ${n.text}`} onClick={() => dismiss(n.id)}>
            Dismiss
          </button>
        </div>
      ))}
    </div>
  );
}
