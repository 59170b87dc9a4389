import { useCell } from "@ui/lib/cell";
import { dismiss, notices } from "@ui/lib/notices";
import { ErrorNotice } from "./ErrorNotice";

/** The errors of one place, each kept until the user dismisses it. */
export function Notices({ place }: { place: string }) {
  const list = useCell(notices).filter((n) => n.place === place);
  if (!list.length) return null;
  return (
    <div class="notices">
      {list.map((n) => (
        <ErrorNotice key={n.id} error={n} onDismiss={() => dismiss(n.id)} />
      ))}
    </div>
  );
}
