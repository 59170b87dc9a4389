// The wearable's page: whether Bluetooth can be used, a scan that connects
// the first wearable it finds, the paired wearable with its connection and
// battery, and forgetting it. What happens after a scan or a connection
// arrives as "ble-discover" and "ble-event".
import { useEffect, useState } from "preact/hooks";
import { invoke, isNotAvailable, listen } from "@ui/ipc/bridge";
import { registerView } from "@ui/views/registry";

interface Peripheral {
  id: string;
  name: string | null;
  rssi: number | null;
}

type Connection = "unknown" | "scanning" | "connected" | "disconnected";

const adapterText: Record<string, string> = {
  ready: "",
  poweredOff: "Bluetooth is off. Turn it on to use your wearable.",
  unauthorized: "Kelu may not use Bluetooth. Allow it in your system settings.",
};

export function WearableView() {
  const [adapter, setAdapter] = useState<string>("ready");
  const [paired, setPaired] = useState<Peripheral | null>(null);
  const [battery, setBattery] = useState<number | null>(null);
  const [connection, setConnection] = useState<Connection>("unknown");
  const [available, setAvailable] = useState(true);

  const refresh = async () => {
    try {
      setAdapter(String(await invoke("adapter_state")));
      setPaired((await invoke("paired")) as Peripheral | null);
      const level = await invoke("battery");
      // A level already known stays until a disconnection clears it.
      if (typeof level === "number") setBattery(level);
    } catch (e) {
      if (isNotAvailable(e)) setAvailable(false);
    }
  };

  useEffect(() => {
    void refresh();
    const offs = [
      listen("ble-event", (p) => {
        const e = p as { kind?: string; level?: number; name?: string | null };
        if (e.kind === "battery" && typeof e.level === "number") setBattery(e.level);
        if (e.kind === "connected") {
          setConnection("connected");
          void refresh();
        }
        if (e.kind === "disconnected") {
          setConnection("disconnected");
          setBattery(null);
          void refresh();
        }
      }),
      listen("ble-discover", () => void refresh()),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  if (!available) {
    return (
      <div class="pane settings">
        <h1>Wearable</h1>
        <p class="muted">The wearable is not available in this version.</p>
      </div>
    );
  }
  const scan = () => {
    setConnection("scanning");
    void invoke("scan").catch(() => setConnection("disconnected"));
  };
  const forget = () => void invoke("disconnect").catch(() => {});
  const status =
    connection === "scanning" ? "Looking for your wearable…" : connection === "connected" ? "Connected" : paired ? "Not connected" : "No wearable paired";
  return (
    <div class="pane settings" data-testid="wearable">
      <h1>Wearable</h1>
      {adapterText[adapter] ? <p class="notice" role="alert">{adapterText[adapter]}</p> : null}
      <section>
        <div class="row">
          <div class="label">
            {paired ? paired.name || paired.id : "Omi"}
            <small role="status" data-testid="wearable-status">
              {status}
              {battery !== null && connection !== "disconnected" ? ` · battery ${battery}%` : ""}
            </small>
          </div>
          {paired ? (
            <button type="button" onClick={forget}>Forget</button>
          ) : (
            <button type="button" disabled={adapter !== "ready" || connection === "scanning"} onClick={scan}>
              Find my wearable
            </button>
          )}
        </div>
      </section>
    </div>
  );
}

registerView({ id: "wearable", title: "Wearable", order: 60, nav: true, component: WearableView });
