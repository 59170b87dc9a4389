import { registerView } from "@ui/views/registry";

export function HelpView() {
  return (
    <div class="pane settings">
      <h1>Help</h1>
      <section>
        <div class="row"><div class="label">Talk to Kelu<small>Hold your hero key, speak, and release.</small></div></div>
        <div class="row"><div class="label">Dictate anywhere<small>Hold the dictation key in any app; the text is typed for you.</small></div></div>
        <div class="row"><div class="label">Keyboard<small>Enter sends, Shift+Enter starts a new line, Ctrl+N starts a thread, Escape stops a reply.</small></div></div>
        <div class="row"><div class="label">Tray<small>Kelu keeps running in the tray when this window is closed.</small></div></div>
      </section>
    </div>
  );
}

registerView({ id: "help", title: "Help", order: 90, nav: true, component: HelpView });
