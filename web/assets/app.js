// The Kelu web UI: one bundle, three surfaces chosen by the URL fragment
// ("#/hud", "#/tray", anything else is the main window). It talks to the
// native side only through window.__TALLOWMERE__ (invoke/listen/emit),
// which the desktop shell injects before the page runs.
(function () {
  "use strict";

  const bridge = window.__TALLOWMERE__ || {
    invoke: (name) => Promise.reject("Command " + name + " not found"),
    listen: () => () => {},
    emit: () => {},
  };
  const invoke = (name, args) => bridge.invoke(name, args || {});
  const listen = (name, fn) => bridge.listen("tallowmere://" + name, fn);
  const errorText = (e) => (typeof e === "string" ? e : (e && e.message) || JSON.stringify(e));

  // A tiny element builder: h("div.class", {attrs}, children...).
  function h(spec, attrs, ...children) {
    const [tag, ...classes] = spec.split(".");
    const el = document.createElement(tag || "div");
    if (classes.length) el.className = classes.join(" ");
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
      else if (k === "text") el.textContent = v;
      else if (v !== undefined && v !== null && v !== false) el.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      el.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return el;
  }

  // The microphone glyph, drawn rather than taken from a font.
  function micIcon() {
    const ns = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    const path = document.createElementNS(ns, "path");
    path.setAttribute("d", "M12 14a3 3 0 0 0 3-3V5a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3zm5-3a5 5 0 0 1-10 0H5a7 7 0 0 0 6 6.92V21h2v-3.08A7 7 0 0 0 19 11h-2z");
    svg.append(path);
    return svg;
  }

  const root = document.getElementById("app");
  const surface = location.hash.startsWith("#/hud") ? "hud" : location.hash.startsWith("#/tray") ? "tray" : "main";
  document.body.dataset.surface = surface;

  // ---------------------------------------------------------------- main --
  function mainSurface() {
    const state = {
      view: "chat", signedIn: false, user: null, threads: [], threadId: null, messages: [],
      streaming: {}, partial: "", recording: false, settings: {}, notice: "",
    };

    const toast = h("div.toast");
    function notify(text) {
      toast.textContent = text;
      toast.classList.add("show");
      clearTimeout(notify.timer);
      notify.timer = setTimeout(() => toast.classList.remove("show"), 4000);
    }

    async function refreshAccount() {
      try {
        const r = await invoke("is_signed_in");
        state.signedIn = !!(r && r.signedIn);
        state.user = (r && r.user) || null;
      } catch (e) {
        state.signedIn = false;
        state.user = null;
      }
      render();
    }

    async function refreshThreads() {
      try {
        const list = await invoke("list_sessions");
        state.threads = Array.isArray(list) ? list : [];
      } catch (e) {
        state.threads = [];
      }
      render();
    }

    async function openThread(id) {
      state.view = "chat";
      state.threadId = id;
      state.messages = [];
      render();
      try {
        const list = await invoke("list_messages", { sessionId: id });
        if (state.threadId === id) state.messages = Array.isArray(list) ? list : [];
      } catch (e) {
        notify(errorText(e));
      }
      render();
    }

    async function send(text) {
      if (!text.trim() || !state.threadId) return;
      const sessionId = state.threadId;
      try {
        const ids = await invoke("send_message", { sessionId, body: text });
        state.messages.push({ id: ids.userMessageId, role: "user", body: text });
        state.messages.push({ id: ids.assistantMessageId, role: "assistant", body: "" });
        state.streaming[ids.assistantMessageId] = true;
        render();
        const conversation = state.messages
          .filter((m) => !m.kind && m.body)
          .map((m) => ({ role: m.role, content: m.body }));
        try {
          await invoke("open_stream", { messageId: ids.assistantMessageId, sessionId, messages: conversation });
        } finally {
          // A stopped reply ends without "done": the turn is over all the same.
          delete state.streaming[ids.assistantMessageId];
          render();
        }
      } catch (e) {
        notify(errorText(e));
      }
    }

    async function stopStreaming() {
      for (const id of Object.keys(state.streaming)) {
        try { await invoke("cancel_stream", { messageId: id }); } catch (e) { notify(errorText(e)); }
      }
    }

    async function toggleVoice() {
      try {
        await invoke("toggle_hero_turn");
        state.recording = !state.recording;
      } catch (e) {
        state.recording = false;
        notify(errorText(e));
      }
      render();
    }

    // The settings the built commands expose: each a getter and a setter.
    const toggles = [
      { key: "hudDebounce", get: "get_hud_debounce_enabled", set: "set_hud_debounce_enabled",
        label: "Hold to talk", hint: "Start listening only after the key is held briefly" },
      { key: "highAccuracy", get: "get_stt_high_accuracy", set: "set_stt_high_accuracy",
        label: "High-accuracy transcription", hint: "Uses the larger speech model when it is ready" },
      { key: "toneConsent", get: "get_tone_consent", set: "set_tone_consent",
        label: "Learn my writing tone", hint: "Drafts follow how you write" },
      { key: "emailFooter", get: "get_email_footer_enabled", set: "set_email_footer_enabled",
        label: "E-mail footer", hint: "Add a short footer to e-mails sent for you" },
    ];

    async function loadSettings() {
      for (const t of toggles) {
        try {
          state.settings[t.key] = { value: !!(await invoke(t.get)), ok: true };
        } catch (e) {
          state.settings[t.key] = { value: false, ok: false, error: errorText(e) };
        }
      }
      try {
        state.about = await invoke("app_about");
      } catch (e) {
        state.about = null;
      }
      render();
    }

    async function flip(t) {
      const cur = state.settings[t.key];
      if (!cur || !cur.ok) return;
      try {
        await invoke(t.set, { enabled: !cur.value });
        cur.value = !cur.value;
      } catch (e) {
        notify(errorText(e));
      }
      render();
    }

    function topbar() {
      const tab = (view, label) =>
        h("button" + (state.view === view ? ".active" : ""), {
          "data-view": view,
          onclick: () => { state.view = view; if (view === "settings") loadSettings(); render(); },
        }, label);
      const account = state.signedIn
        ? [h("span.dot.on"), h("span", { "data-testid": "account" }, (state.user && (state.user.email || state.user.name)) || "Signed in"),
           h("button", { onclick: async () => { try { await invoke("logout"); } catch (e) { notify(errorText(e)); } refreshAccount(); } }, "Sign out")]
        : [h("span.dot"), h("span.muted", { "data-testid": "account" }, "Not signed in"),
           h("button.primary", { "data-testid": "sign-in", onclick: async () => {
             try { await invoke("login", {}); } catch (e) { notify(errorText(e)); }
             refreshAccount();
           } }, "Sign in")];
      return h("header.topbar", {}, h("span.brand", {}, "Kelu"),
        h("nav", {}, tab("chat", "Chat"), tab("settings", "Settings"), tab("help", "Help")),
        h("span.spacer"), h("div.account", {}, account));
    }

    function threadList() {
      const items = state.threads.map((t) =>
        h("div.thread" + (t.id === state.threadId ? ".active" : ""), { onclick: () => openThread(t.id) },
          h("div.title", {}, t.title || "Untitled thread"),
          h("div.meta", {}, t.recipientName || t.channel || "")));
      return h("aside.threads", {}, h("h2", {}, "Threads"),
        items.length ? items : h("div.muted", { style: "padding: 0 8px" }, state.signedIn ? "No threads yet" : "Sign in to see your threads"));
    }

    function chatView() {
      const msgs = state.messages.map((m) =>
        h("div.msg." + (m.kind ? "card" : m.role === "user" ? "user" : "assistant"), { "data-id": m.id },
          m.body || (state.streaming[m.id] ? "…" : "")));
      const box = h("textarea", { placeholder: state.threadId ? "Message Kelu" : "Pick a thread to start", rows: 1 });
      box.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter" && !ev.shiftKey) {
          ev.preventDefault();
          const text = box.value;
          box.value = "";
          send(text);
        }
      });
      const list = h("div.messages", {}, msgs.length ? msgs : h("div.empty", {}, state.threadId ? "No messages yet" : "Your conversations with Kelu appear here"));
      requestAnimationFrame(() => { list.scrollTop = list.scrollHeight; });
      return h("section.chat", {}, list,
        h("div", {}, h("div.partial", {}, state.partial),
          h("div.composer", {}, box,
            h("button.icon" + (state.recording ? ".recording" : ""), { title: "Talk to Kelu", "data-testid": "mic", onclick: toggleVoice }, micIcon()),
            Object.keys(state.streaming).length
              ? h("button", { "data-testid": "stop", title: "Stop the reply", onclick: stopStreaming }, "Stop")
              : h("button.primary", { onclick: () => { const t = box.value; box.value = ""; send(t); } }, "Send"))));
    }

    function settingsView() {
      const rows = toggles.map((t) => {
        const s = state.settings[t.key];
        return h("div.row", {},
          h("div.label", {}, t.label, h("small", {}, s && !s.ok ? s.error : t.hint)),
          h("button.switch" + (s && s.value ? ".on" : ""), { disabled: !s || !s.ok, onclick: () => flip(t), "aria-label": t.label }));
      });
      const about = state.about
        ? h("div.row", {}, h("div.label", {}, "Version"), h("span.muted", {}, state.about.version || JSON.stringify(state.about)))
        : null;
      return h("div.pane.settings", {}, h("h2", {}, "Settings"), h("section", {}, rows), about && h("section", {}, about));
    }

    function helpView() {
      return h("div.pane.settings", {}, h("h2", {}, "Help"),
        h("section", {},
          h("div.row", {}, h("div.label", {}, "Talk to Kelu", h("small", {}, "Hold your hero key, speak, and release."))),
          h("div.row", {}, h("div.label", {}, "Dictate anywhere", h("small", {}, "Hold the dictation key in any app; the text is typed for you."))),
          h("div.row", {}, h("div.label", {}, "Tray", h("small", {}, "Kelu keeps running in the tray when this window is closed.")))));
    }

    function render() {
      const body = state.view === "chat"
        ? h("div.body", {}, threadList(), chatView())
        : h("div.body", {}, state.view === "settings" ? settingsView() : helpView());
      root.replaceChildren(h("div.main", {}, topbar(), body), toast);
    }

    listen("chat-stream-chunk", (c) => {
      if (!c || !c.messageId) return;
      const m = state.messages.find((x) => x.id === c.messageId);
      if (c.kind === "delta" && m) m.body = (m.body || "") + c.text;
      else if (c.kind === "done") { if (m) m.body = c.finalBody; delete state.streaming[c.messageId]; }
      else if (c.kind === "error") { delete state.streaming[c.messageId]; notify(c.message); }
      render();
    });
    listen("chat-message-inserted", () => { if (state.threadId) openThread(state.threadId); });
    listen("transcript-partial", (p) => { state.partial = typeof p === "string" ? p : (p && (p.text || p.transcript)) || ""; render(); });
    listen("hero-turn", (p) => {
      state.partial = "";
      state.recording = false;
      if (p && p.transcript) send(p.transcript);
      render();
    });
    listen("turn-ended", () => { state.recording = false; state.partial = ""; render(); });
    listen("account-changed", () => { refreshAccount(); refreshThreads(); });
    listen("deep-link", () => { refreshAccount(); });
    listen("tray-navigate", (p) => {
      if (!p) return;
      if (p.target === "thread" && p.sessionId) openThread(p.sessionId);
      else { state.view = p.target === "help" ? "help" : "settings"; if (state.view === "settings") loadSettings(); render(); }
    });
    listen("update-available", (v) => notify("Update " + v + " is available"));
    listen("update-ready", (v) => notify("Update " + v + " is ready"));
    listen("update-error", (v) => notify("Update " + v + " could not be installed"));
    listen("update-check-result", (r) => notify(r === "up-to-date" ? "Kelu is up to date" : r === "not-configured" ? "Updates are not set up for this build" : r === "available" ? "An update is available" : "The update check failed"));

    render();
    refreshAccount();
    refreshThreads();
  }

  // ----------------------------------------------------------------- hud --
  function hudSurface() {
    const titles = {
      hidden: "", idle: "Ready", listening: "Listening…", processing: "Working on it…", routed: "Sent",
      error: "Something went wrong", dictationListening: "Dictating…", dictationCleaning: "Tidying up…",
      dictationInserted: "Inserted", dictationCopied: "Copied to the clipboard",
    };
    const orb = { listening: "listening", dictationListening: "listening", processing: "processing",
      dictationCleaning: "processing", routed: "done", dictationInserted: "done", dictationCopied: "done", error: "error" };
    let hud = { tag: "idle" };
    let partial = "";

    function detail() {
      if (hud.tag === "processing") return hud.transcript || partial;
      if (hud.tag === "routed" && hud.result) return [hud.result.recipient, hud.result.summary].filter(Boolean).join(" — ");
      if (hud.tag === "error") return hud.brief || hud.message || "";
      if (hud.tag === "listening" || hud.tag === "dictationListening") return partial;
      return "";
    }

    function render() {
      root.replaceChildren(h("div.hud", {},
        h("div.hud-card" + (hud.tag === "hidden" ? ".hidden-state" : ""), { "data-state": hud.tag },
          h("div.hud-orb" + (orb[hud.tag] ? "." + orb[hud.tag] : "")),
          h("div.hud-text", {}, h("div.hud-title", {}, titles[hud.tag] || hud.tag), h("div.hud-detail", {}, detail())))));
    }

    listen("hud-state", (s) => {
      hud = s && typeof s === "object" ? s : { tag: String(s) };
      if (hud.tag !== "listening" && hud.tag !== "dictationListening" && hud.tag !== "processing") partial = "";
      render();
    });
    listen("transcript-partial", (p) => { partial = typeof p === "string" ? p : (p && (p.text || p.transcript)) || ""; render(); });
    listen("turn-ended", () => { partial = ""; render(); });
    render();
  }

  // ---------------------------------------------------------------- tray --
  function traySurface() {
    let threads = [];
    const run = (name, args) => invoke(name, args).catch(() => {});
    function render() {
      const recent = threads.slice(0, 3).map((t) =>
        h("button.entry", { onclick: () => run("tray_open_thread", { sessionId: t.id }) }, t.title || "Untitled thread"));
      root.replaceChildren(h("div.tray", {},
        h("div.head", {}, "Kelu"),
        h("button.entry", { "data-entry": "open", onclick: () => run("tray_open_main") }, "Open Kelu"),
        h("button.entry", { "data-entry": "settings", onclick: () => run("tray_open_settings") }, "Settings"),
        h("button.entry", { "data-entry": "help", onclick: () => run("tray_open_help") }, "Help"),
        h("div.sep"),
        h("div.muted", { style: "padding: 4px 12px; font-size: 12px" }, "Recent threads"),
        h("div.recent", { "data-entry": "thread" }, recent.length ? recent : h("div.muted", { style: "padding: 6px 24px; font-size: 13px" }, "None yet")),
        h("div.grow"),
        h("div.sep"),
        h("button.entry", { "data-entry": "updates", onclick: () => run("tray_check_updates") }, "Check for updates"),
        h("button.entry", { "data-entry": "quit", onclick: () => run("tray_quit") }, "Quit Kelu")));
    }
    async function refresh() {
      try {
        const list = await invoke("list_sessions");
        threads = Array.isArray(list) ? list : [];
      } catch (e) {
        threads = [];
      }
      render();
    }
    window.addEventListener("focus", refresh);
    listen("account-changed", refresh);
    render();
    refresh();
  }

  if (surface === "hud") hudSurface();
  else if (surface === "tray") traySurface();
  else mainSurface();
})();
