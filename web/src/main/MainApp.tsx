import { useLayoutEffect } from "preact/hooks";
import { bridge, listen } from "@ui/ipc/bridge";
import { watchShellNotices } from "@ui/lib/notices";
import { Notices } from "./Notices";
import { useCell } from "@ui/lib/cell";
import type { AppModel } from "@ui/model/app";
import { findView, navigate, route } from "@ui/views/registry";
import { AppContext } from "./context";
import { ContactChoice } from "./ContactChoice";
import { SideNav } from "./SideNav";
import { TitleBar } from "./TitleBar";

export function MainApp({ app }: { app: AppModel }) {
  const current = useCell(route);
  // Made as the first render commits, while the bundle runs: the shell
  // starts delivering events once the document is parsed, and none may find
  // the page before its listeners.
  useLayoutEffect(() => {
    const offs = [
      app.start(),
      watchShellNotices(bridge().notices),
      listen("tray-navigate", (p) => {
        if (!p) return;
        if (p.target === "thread" && p.sessionId) {
          app.threads.select(p.sessionId);
          navigate("chat");
        } else if (p.target === "settings" || p.target === "help") {
          navigate(p.target);
        }
      }),
    ];
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "n") {
        e.preventDefault();
        navigate("chat");
        void app.newThread().then(() => document.querySelector<HTMLTextAreaElement>("[data-testid=composer]")?.focus());
      } else if (e.key === "Escape") {
        const id = app.threads.selected.get();
        if (id && app.conversation.streaming.get().has(id)) void app.conversation.stop(id);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener("keydown", onKey);
    };
  }, [app]);

  const View = (findView(current.view) ?? findView("chat"))?.component;
  return (
    <AppContext.Provider value={app}>
      <div class="main">
        <TitleBar />
        <div class="shell-notices">
          <Notices place="shell" />
        </div>
        <div class="frame">
          <SideNav />
          <main class="body" data-view={current.view}>
            {View ? <View param={current.param} /> : null}
          </main>
        </div>
        <ContactChoice />
      </div>
    </AppContext.Provider>
  );
}
