// The two global keys as the settings page shows and changes them: the key
// for talking to Kelu (hero) and the key for dictation. A change captures
// the next key the user presses anywhere; Escape gives up the change.
import { invoke, listen } from "@ui/ipc/bridge";
import { describeError } from "@ui/ipc/errors";
import { Cell } from "@ui/lib/cell";

export type Role = "hero" | "dictation";

export interface KeyBinding {
  vk: number;
  modifiers: number;
  modifierOnly: boolean;
  minHoldMs: number;
}

export interface HotkeysState {
  bindings: Record<Role, KeyBinding> | null;
  /** The role whose key is being captured. */
  capturing: Role | null;
  error: string | null;
}

const escapeVk = 27;
const modifierVks = new Set([91, 92, 160, 161, 162, 163, 164, 165]);

const namedKeys: Record<number, string> = {
  8: "Backspace", 9: "Tab", 13: "Enter", 19: "Pause", 20: "Caps Lock", 32: "Space", 33: "Page Up",
  34: "Page Down", 35: "End", 36: "Home", 37: "Left", 38: "Up", 39: "Right", 40: "Down", 44: "Print Screen",
  45: "Insert", 46: "Delete", 91: "Left Super", 92: "Right Super", 93: "Menu", 144: "Num Lock",
  145: "Scroll Lock", 160: "Left Shift", 161: "Right Shift", 162: "Left Ctrl", 163: "Right Ctrl",
  164: "Left Alt", 165: "Right Alt",
};

/** A key's name as a user reads it. */
export function keyName(vk: number): string {
  if (namedKeys[vk]) return namedKeys[vk];
  if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) return String.fromCharCode(vk);
  if (vk >= 112 && vk <= 135) return `F${vk - 111}`;
  if (vk >= 96 && vk <= 105) return `Keypad ${vk - 96}`;
  return `Key ${vk}`;
}

function readBinding(value: unknown): KeyBinding | null {
  const v = value as Partial<KeyBinding> | null;
  if (!v || typeof v.vk !== "number" || typeof v.minHoldMs !== "number") return null;
  return { vk: v.vk, modifiers: v.modifiers ?? 0, modifierOnly: v.modifierOnly === true, minHoldMs: v.minHoldMs };
}

export class HotkeysModel {
  readonly state = new Cell<HotkeysState>({ bindings: null, capturing: null, error: null });
  private stopListening: (() => void) | null = null;

  async load(): Promise<void> {
    const reply = await invoke("get_bindings");
    const hero = readBinding(reply.hero);
    const dictation = readBinding(reply.dictation);
    if (hero && dictation) this.state.set({ ...this.state.get(), bindings: { hero, dictation } });
  }

  /** Arms the capture: the next key pressed becomes the role's key. */
  async change(role: Role): Promise<void> {
    this.stopListening?.();
    this.stopListening = listen("hotkey-capture", (payload) => {
      const vk = (payload as { vk?: unknown } | null)?.vk;
      if (typeof vk === "number") void this.captured(vk);
    });
    this.state.set({ ...this.state.get(), capturing: role, error: null });
    try {
      await invoke("arm_hotkey_capture");
    } catch (e) {
      this.finish(describeError(e, "change the key").text);
    }
  }

  async cancel(): Promise<void> {
    this.finish(null);
    try {
      await invoke("cancel_hotkey_capture");
    } catch {
      // Nothing is armed any more either way.
    }
  }

  private async captured(vk: number): Promise<void> {
    const { capturing: role, bindings } = this.state.get();
    if (!role || !bindings) return;
    if (vk === escapeVk) return this.finish(null);
    const binding: KeyBinding = { vk, modifiers: 0, modifierOnly: modifierVks.has(vk), minHoldMs: bindings[role].minHoldMs };
    try {
      await invoke("set_binding", { role, binding });
      this.state.set({ bindings: { ...bindings, [role]: binding }, capturing: null, error: null });
      this.stopListening?.();
      this.stopListening = null;
    } catch (e) {
      const taken = typeof e === "string" && e.startsWith("binding collides with the other role");
      this.finish(taken ? `${keyName(vk)} is already the other key. Choose another.` : describeError(e, "change the key").text);
    }
  }

  private finish(error: string | null): void {
    this.stopListening?.();
    this.stopListening = null;
    this.state.set({ ...this.state.get(), capturing: null, error });
  }
}
