// Writes the TypeScript declarations of every command and event from the
// C++ sources the program is built from (src/ipc/command_table.cpp,
// command_table.h and events.h), so the UI cannot drift from the native side:
// a renamed command, a new argument or a changed type fails the UI's type
// check at build time.
//
//   node gen-ipc.mjs <repository root> <output .ts>
//
// The table's rows are read as text. The counts the C++ side asserts at
// compile time are checked here too, so a row this reader misses stops the
// build instead of vanishing from the UI's types.
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";

export function parseCommandTable(source) {
  const start = source.indexOf("k_table = {{");
  const end = source.indexOf("}};", start);
  if (start < 0 || end < 0) throw new Error("command table not found");
  // Comments may hold quotes or braces; rows never hold "//".
  const body = source.slice(start, end).replace(/\/\/[^\n]*/g, "");
  const row =
    /\{"([a-z_]+)",\s*(Sync|Async),\s*(Needs|Free),\s*(none|args<([\s\S]*?)>),\s*&[\w:]+,\s*(Msg|Ipc|Att),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}/g;
  const commands = [];
  for (const m of body.matchAll(row)) {
    const params = [];
    if (m[5] !== undefined) {
      for (const p of m[5].matchAll(/(opt\(\s*)?(\w+)\("(\w+)"/g)) {
        params.push({ key: p[3], type: p[2], optional: !!p[1] });
      }
    }
    const reply = [...m[7].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((s) => JSON.parse(`"${s[1]}"`)).join("");
    commands.push({ name: m[1], kind: m[2], rejects: m[6], params, reply });
  }
  return commands;
}

export function parseEvents(source) {
  const events = [];
  for (const m of source.matchAll(/inline constexpr std::string_view (k_\w+) = "tallowmere:\/\/([a-z-]+)";/g)) {
    events.push(m[2]);
  }
  const all = /std::array<std::string_view,\s*(\d+)>\s*k_all/.exec(source);
  return { events, declared: all ? Number(all[1]) : -1 };
}

const argTypes = {
  str: "string",
  boolean: "boolean",
  u32: "number",
  u64: "number",
  i64: "number",
  strings: "string[]",
  json_array: "unknown[]",
  any_json: "unknown",
  object: "Record<string, unknown>",
  string_map: "Record<string, string>",
  record: "unknown",
};

// The reply column is documentation ("{userMessageId, assistantMessageId}",
// "ChatMessage[]", "bool: a turn was started"). What reads as a type becomes
// one; the rest is `unknown`, which the UI narrows where it uses it.
export function replyType(doc) {
  const text = doc.replace(/:.*$/s, "").trim();
  const alternatives = text.split(/\s+\|\s+/);
  const one = (t) => {
    if (t === "null") return "null";
    if (t === "bool") return "boolean";
    if (t === "string" || t.startsWith('\\"') || /^"[^"]*"$/.test(t)) return /^".*"$/.test(t) ? t : "string";
    if (t === "u64" || t === "0..255") return "number";
    if (t === "ChatSession[]" || t === "ChatMessage[]" || t === "ChatSession" || t === "ChatMessage") return t;
    if (t === "instance object") return "InstanceReply";
    if (t === "JSON") return "unknown";
    const obj = /^\{([^{}]*)\}$/.exec(t);
    if (obj) {
      const keys = obj[1].split(",").map((k) => k.trim()).filter(Boolean);
      if (keys.every((k) => /^\w+\??$/.test(k))) return `{ ${keys.map((k) => `${k}: unknown`).join("; ")} }`;
    }
    const list = /^\[\{([^{}]*)\}\]$/.exec(t);
    if (list) {
      const keys = list[1].split(",").map((k) => k.trim());
      if (keys.every((k) => /^\w+\??$/.test(k))) return `Array<{ ${keys.map((k) => `${k}: unknown`).join("; ")} }>`;
    }
    return "unknown";
  };
  const types = alternatives.map(one);
  return types.includes("unknown") ? "unknown" : types.join(" | ");
}

export function render(commands, events) {
  const q = (s) => JSON.stringify(s);
  const lines = [
    "// Generated at build time from the native command table and event list. Do not edit.",
    'import type { ChatMessage, ChatSession, InstanceReply } from "@ui/ipc/records";',
    "",
    `export const commandCount = ${commands.length};`,
    `export const eventCount = ${events.length};`,
    "",
    "export interface CommandArgs {",
  ];
  for (const c of commands) {
    const fields = c.params.map((p) => `${q(p.key)}${p.optional ? "?" : ""}: ${argTypes[p.type] ?? "unknown"}${p.optional ? " | null" : ""}`);
    lines.push(`  ${c.name}: { ${fields.join("; ")}${fields.length ? ";" : ""} };`);
  }
  lines.push("}", "", "export interface CommandReplies {");
  for (const c of commands) lines.push(`  /** ${c.reply.replace(/\*\//g, "*\\/")} */`, `  ${c.name}: ${replyType(c.reply)};`);
  lines.push("}", "", "export type CommandName = keyof CommandArgs;", "");
  lines.push("/** How a command's body rejects: a message, an IPC error object or an attachment error object. */");
  lines.push("export const commandRejects: Readonly<Record<CommandName, \"message\" | \"ipc\" | \"attachment\">> = {");
  for (const c of commands) lines.push(`  ${c.name}: ${q(c.rejects === "Msg" ? "message" : c.rejects === "Ipc" ? "ipc" : "attachment")},`);
  lines.push("};", "", "export const eventNames = [");
  for (const e of events) lines.push(`  ${q(e)},`);
  lines.push("] as const;", "", "export type EventName = (typeof eventNames)[number];", "");
  return lines.join("\n");
}

function main() {
  const [root, out] = process.argv.slice(2);
  if (!root || !out) {
    console.error("usage: gen-ipc.mjs <repository root> <output .ts>");
    process.exit(2);
  }
  const table = readFileSync(join(root, "src/ipc/command_table.cpp"), "utf8");
  const header = readFileSync(join(root, "src/ipc/command_table.h"), "utf8");
  const eventsH = readFileSync(join(root, "src/ipc/events.h"), "utf8");
  const commands = parseCommandTable(table);
  const expected = Number(/k_command_count\s*=\s*(\d+)/.exec(header)?.[1] ?? -1);
  if (commands.length !== expected) {
    console.error(`gen-ipc: read ${commands.length} command rows, the table declares ${expected}`);
    process.exit(1);
  }
  const { events, declared } = parseEvents(eventsH);
  if (events.length !== declared) {
    console.error(`gen-ipc: read ${events.length} events, the list declares ${declared}`);
    process.exit(1);
  }
  const text = render(commands, events);
  mkdirSync(dirname(out), { recursive: true });
  let old = "";
  try {
    old = readFileSync(out, "utf8");
  } catch {}
  // Unchanged output keeps its time stamp, so the bundle is not rebuilt.
  if (old !== text) writeFileSync(out, text);
}

if (import.meta.url === `file://${process.argv[1]}`) main();
