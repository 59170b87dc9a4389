import { useEffect, useState } from "preact/hooks";
import { invoke, isNotAvailable, listen } from "@ui/ipc/bridge";
import type { Permissions } from "@ui/ipc/records";
import { useCell } from "@ui/lib/cell";
import { report } from "@ui/lib/notices";
import { useApp } from "@ui/main/context";
import { Notices } from "@ui/main/Notices";
import { registerView } from "@ui/views/registry";
import { HotkeysSection } from "./HotkeysSection";
import { speechModel } from "./speech";

interface ToggleDef {
  get: "get_stt_high_accuracy" | "get_hud_debounce_enabled" | "get_tone_consent" | "get_email_footer_enabled";
  set: "set_stt_high_accuracy" | "set_hud_debounce_enabled" | "set_tone_consent" | "set_email_footer_enabled";
  label: string;
  hint: string;
  testid: string;
}

const highAccuracy: ToggleDef = {
  get: "get_stt_high_accuracy", set: "set_stt_high_accuracy", testid: "high-accuracy",
  label: "High-accuracy transcription", hint: "Uses the larger speech model once it is ready",
};
const voiceToggles: ToggleDef[] = [
  { get: "get_hud_debounce_enabled", set: "set_hud_debounce_enabled", testid: "hold-to-talk",
    label: "Hold to talk", hint: "Start listening only after the key is held briefly" },
  { get: "get_tone_consent", set: "set_tone_consent", testid: "tone-consent",
    label: "Learn my writing tone", hint: "Drafts follow how you write" },
  { get: "get_email_footer_enabled", set: "set_email_footer_enabled", testid: "email-footer",
    label: "E-mail footer", hint: "Add a short footer to e-mails sent for you" },
];

/** One switch bound to a getter and a setter; hidden while its area is not built. */
function Toggle({ def }: { def: ToggleDef }) {
  const [value, setValue] = useState<boolean | null>(null);
  const [hidden, setHidden] = useState(false);
  useEffect(() => {
    invoke(def.get)
      .then((v) => setValue(v === true))
      .catch((e) => (isNotAvailable(e) ? setHidden(true) : report("settings", e, `read “${def.label}”`)));
  }, []);
  if (hidden) return null;
  const flip = async () => {
    if (value === null) return;
    try {
      await invoke(def.set, { enabled: !value });
      setValue(!value);
    } catch (e) {
      report("settings", e, `change “${def.label}”`);
    }
  };
  return (
    <div class="row">
      <div class="label" id={`${def.testid}-label`}>
        {def.label}
        <small>{def.hint}</small>
      </div>
      <button
        class={`switch${value ? " on" : ""}`}
        role="switch"
        data-testid={def.testid}
        aria-checked={value === true}
        aria-labelledby={`${def.testid}-label`}
        disabled={value === null}
        onClick={flip}
      />
    </div>
  );
}

const permissionWords: Record<string, string> = {
  granted: "Allowed",
  denied: "Blocked",
  notDetermined: "Not asked yet",
  restricted: "Restricted",
  unknown: "Unknown",
};

function Microphone() {
  const [perm, setPerm] = useState<Permissions | null>(null);
  useEffect(() => {
    invoke("check_permissions").then(setPerm).catch((e) => report("settings", e, "check the microphone"));
  }, []);
  const ask = async () => {
    try {
      setPerm(await invoke("request_microphone"));
    } catch (e) {
      report("settings", e, "ask for the microphone");
    }
  };
  const mic = perm?.microphone ?? "unknown";
  return (
    <div class="row">
      <div class="label">
        Microphone
        <small data-testid="microphone-status">{perm ? permissionWords[mic] ?? mic : "Checking…"}</small>
      </div>
      {perm && mic !== "granted" && (
        <button aria-label="Allow the microphone" onClick={ask}>
          Allow
        </button>
      )}
    </div>
  );
}

function SpeechModel() {
  const s = useCell(speechModel);
  const words = s.phase === "preparing" ? "Getting the speech model ready…" : s.phase === "ready" ? "Ready" : "Loads when you first talk";
  return (
    <div class="row">
      <div class="label">
        Speech model
        <small data-testid="speech-model-status">{words}</small>
        {s.phase === "preparing" && (
          <progress
            class="bar"
            aria-label="Speech model download"
            {...(s.progress !== null ? { value: Math.round(s.progress * 100), max: 100 } : {})}
          />
        )}
      </div>
    </div>
  );
}

const updateWords: Record<string, string> = {
  "up-to-date": "Kelu is up to date.",
  "not-configured": "Updates are not set up for this build.",
  available: "An update is available.",
};

function Updates() {
  const [status, setStatus] = useState<string | null>(null);
  useEffect(() => {
    const offs = [
      listen("update-check-result", (r) => setStatus(updateWords[r] ?? "The update check failed. Try again later.")),
      listen("update-available", (v) => setStatus(`Version ${v} is available.`)),
      listen("update-ready", (v) => setStatus(`Version ${v} is ready: it is installed when Kelu restarts.`)),
      listen("update-error", (v) => setStatus(`Version ${v} could not be installed.`)),
    ];
    return () => offs.forEach((off) => off());
  }, []);
  const check = async () => {
    setStatus("Checking…");
    try {
      await invoke("tray_check_updates");
    } catch (e) {
      setStatus(null);
      report("settings", e, "check for updates");
    }
  };
  return (
    <div class="row">
      <div class="label">
        Updates
        <small role="status" data-testid="update-status">{status ?? "Kelu checks for updates on its own."}</small>
      </div>
      <button aria-label="Check for updates" onClick={check}>
        Check now
      </button>
    </div>
  );
}

function About() {
  const [about, setAbout] = useState<{ name: string; version: string; copyright: string } | null>(null);
  useEffect(() => {
    invoke("app_about").then(setAbout).catch(() => setAbout(null));
  }, []);
  return (
    <div class="row">
      <div class="label">
        About
        <small data-testid="about">{about ? `${about.name} ${about.version}${about.copyright ? ` — ${about.copyright}` : ""}` : "…"}</small>
      </div>
    </div>
  );
}

function AccountSection() {
  const app = useApp();
  const state = useCell(app.account.state);
  return (
    <div class="row">
      <div class="label">
        Account
        <small>{state.status === "signedIn" ? state.user.email : "Not signed in"}</small>
      </div>
      {state.status === "signedIn" ? (
        <button aria-label="Sign out" onClick={() => app.account.signOut()}>Sign out</button>
      ) : (
        <button class="primary" aria-label="Sign in" onClick={() => app.account.signIn()}>Sign in</button>
      )}
    </div>
  );
}

export function SettingsView() {
  return (
    <div class="pane settings">
      <h1>Settings</h1>
      <Notices place="settings" />
      <section aria-label="Account"><h2>Account</h2><AccountSection /></section>
      <section aria-label="Voice">
        <h2>Voice</h2>
        <Microphone />
        <HotkeysSection />
        <SpeechModel />
        <Toggle def={highAccuracy} />
        {voiceToggles.map((d) => <Toggle key={d.testid} def={d} />)}
      </section>
      <section aria-label="Updates and about"><h2>Kelu</h2><Updates /><About /></section>
    </div>
  );
}

registerView({ id: "settings", title: "Settings", order: 80, nav: true, component: SettingsView });
