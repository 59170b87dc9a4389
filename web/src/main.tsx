// The Kelu web UI: one bundle, three surfaces chosen by the URL fragment
// ("#/hud", "#/tray", anything else is the main window).
import { render } from "preact";
import { Hud } from "./hud/Hud";
import { MainApp } from "./main/MainApp";
import { AppModel } from "./model/app";
import { watchSpeechModel } from "./settings/speech";
import { Tray } from "./tray/Tray";
import { applyOpaqueFallback } from "./lib/window";
// The main window's pages register themselves; a new area adds its import here.
import "./main/ChatView";
import "./settings/SettingsView";
import "./main/HelpView";
// Card kinds register their components the same way.
import "./cards/ProposalCard";

export function surfaceOf(hash: string): "main" | "hud" | "tray" {
  return hash.startsWith("#/hud") ? "hud" : hash.startsWith("#/tray") ? "tray" : "main";
}

const root = document.getElementById("app")!;
const surface = surfaceOf(location.hash);
document.body.dataset.surface = surface;
applyOpaqueFallback();
if (surface === "hud") render(<Hud />, root);
else if (surface === "tray") render(<Tray />, root);
else {
  watchSpeechModel();
  render(<MainApp app={new AppModel()} />, root);
}
