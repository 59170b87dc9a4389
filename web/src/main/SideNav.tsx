import { useCell } from "@ui/lib/cell";
import { allViews, navigate, registryVersion, route, type ViewDef } from "@ui/views/registry";

// Pages ordered from this position on sit at the foot of the navigation:
// the account's plan, settings and help, apart from the everyday pages.
const FOOT_ORDER = 80;

// The pages of the main window, one under the other down the left side, so
// that a new page takes a row instead of crowding a bar. One tab stop for
// the whole list: the arrow keys, Home and End move within it, Enter or
// Space opens.
export function SideNav() {
  useCell(registryVersion);
  const current = useCell(route);
  const views = allViews().filter((v) => v.nav);
  const onKeyDown = (e: KeyboardEvent) => {
    const buttons = Array.from((e.currentTarget as HTMLElement).querySelectorAll<HTMLButtonElement>("button[data-view]"));
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    const to =
      e.key === "ArrowDown" ? (at + 1) % buttons.length
      : e.key === "ArrowUp" ? (at - 1 + buttons.length) % buttons.length
      : e.key === "Home" ? 0
      : e.key === "End" ? buttons.length - 1
      : -1;
    if (to < 0) return;
    e.preventDefault();
    buttons[to]!.focus();
  };
  const active = views.some((v) => v.id === current.view) ? current.view : views[0]?.id;
  const item = (v: ViewDef) => (
    <li key={v.id}>
      <button
        class={active === v.id ? "active" : ""}
        data-view={v.id}
        aria-current={active === v.id ? "page" : undefined}
        tabIndex={active === v.id ? 0 : -1}
        title={v.title}
        onClick={() => navigate(v.id)}
      >
        {v.title}
      </button>
    </li>
  );
  return (
    <nav class="sidenav" aria-label="Pages" onKeyDown={onKeyDown}>
      <ul>{views.filter((v) => v.order < FOOT_ORDER).map(item)}</ul>
      <ul class="foot">{views.filter((v) => v.order >= FOOT_ORDER).map(item)}</ul>
    </nav>
  );
}
