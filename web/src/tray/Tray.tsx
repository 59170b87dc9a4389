// The tray popup: open the app, settings, help or a recent thread, check
// for updates, quit. The native side hides the popup when it loses focus.
import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "@ui/ipc/bridge";
import type { ChatSession } from "@ui/ipc/records";

type TrayCommand = "tray_open_main" | "tray_open_settings" | "tray_open_help" | "tray_check_updates" | "tray_quit";

export function Tray() {
  const [threads, setThreads] = useState<ChatSession[]>([]);
  const run = (name: TrayCommand) => void invoke(name).catch(() => {});
  useEffect(() => {
    const refresh = () =>
      invoke("list_sessions")
        .then((list) => setThreads(Array.isArray(list) ? list : []))
        .catch(() => setThreads([]));
    void refresh();
    window.addEventListener("focus", refresh);
    const offs = [
      listen("account-changed", () => void refresh()),
      // A finished voice turn lands in a thread: the list follows.
      listen("turn-ended", () => void refresh()),
    ];
    return () => {
      window.removeEventListener("focus", refresh);
      offs.forEach((off) => off());
    };
  }, []);
  const recent = [...threads].sort((a, b) => b.updatedAt.localeCompare(a.updatedAt)).slice(0, 3);
  return (
    <div class="tray" role="menu" aria-label="Kelu">
      <div class="head">Kelu</div>
      <button class="entry" role="menuitem" data-entry="open" onClick={() => run("tray_open_main")}>Open Kelu</button>
      <button class="entry" role="menuitem" data-entry="settings" onClick={() => run("tray_open_settings")}>Settings</button>
      <button class="entry" role="menuitem" data-entry="help" onClick={() => run("tray_open_help")}>Help</button>
      <div class="sep" role="separator" />
      <div class="muted small-head" id="tray-recent">Recent threads</div>
      <div class="recent" data-entry="thread" role="group" aria-labelledby="tray-recent">
        {recent.length ? (
          recent.map((t) => (
            <button class="entry" role="menuitem" key={t.id} onClick={() => void invoke("tray_open_thread", { sessionId: t.id }).catch(() => {})}>
              {t.title || "Untitled thread"}
            </button>
          ))
        ) : (
          <div class="muted none">None yet</div>
        )}
      </div>
      <div class="grow" />
      <div class="sep" role="separator" />
      <button class="entry" role="menuitem" data-entry="updates" onClick={() => run("tray_check_updates")}>Check for updates</button>
      <button class="entry" role="menuitem" data-entry="quit" onClick={() => run("tray_quit")}>Quit Kelu</button>
    </div>
  );
}
