// The tray popup window.
import { render } from "preact";
import { Tray } from "./tray/Tray";

render(<Tray />, document.getElementById("app")!);
