import { useEffect, useMemo } from "preact/hooks";
import { isNotAvailable } from "@ui/ipc/bridge";
import { useCell } from "@ui/lib/cell";
import { report } from "@ui/lib/notices";
import { HotkeysModel, keyName, type Role } from "./hotkeys";

const roles: { role: Role; label: string; hint: string }[] = [
  { role: "hero", label: "Talk to Kelu", hint: "Hold anywhere to speak to Kelu" },
  { role: "dictation", label: "Dictate", hint: "Hold anywhere to type by voice" },
];

/** The two global keys, each with a button that captures a new one. */
export function HotkeysSection() {
  const model = useMemo(() => new HotkeysModel(), []);
  const state = useCell(model.state);
  useEffect(() => {
    model.load().catch((e) => {
      if (!isNotAvailable(e)) report("settings", e, "read the keys");
    });
    return () => void (state.capturing && model.cancel());
  }, []);
  if (!state.bindings) return null;
  const bindings = state.bindings;
  return (
    <>
      {roles.map(({ role, label, hint }) => {
        const capturing = state.capturing === role;
        return (
          <div class="row" key={role}>
            <div class="label" id={`key-${role}-label`}>
              {label}
              <small>{capturing ? "Press the new key… (Escape keeps the current one)" : hint}</small>
            </div>
            <kbd data-testid={`key-${role}`}>{keyName(bindings[role].vk)}</kbd>
            {capturing ? (
              <button aria-label={`Keep the ${label} key`} onClick={() => model.cancel()}>Cancel</button>
            ) : (
              <button
                aria-label={`Change the ${label} key`}
                aria-describedby={`key-${role}-label`}
                disabled={state.capturing !== null}
                onClick={() => model.change(role)}
              >
                Change
              </button>
            )}
          </div>
        );
      })}
      {state.error && <p role="alert" class="error" data-testid="key-error">{state.error}</p>}
    </>
  );
}
