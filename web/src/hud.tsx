// The HUD overlay window.
import { render } from "preact";
import { Hud } from "./hud/Hud";

render(<Hud />, document.getElementById("app")!);
