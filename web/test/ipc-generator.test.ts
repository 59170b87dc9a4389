// The declarations the UI is typed with are read from the native sources.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
// @ts-expect-error plain node module without declarations
import { parseCommandTable, parseEvents, replyType } from "../tools/gen-ipc.mjs";

const root = process.env.TALLOWMERE_SOURCE_DIR ?? join(process.cwd(), "..");

test("every row of the real command table and every event is read", () => {
  const commands = parseCommandTable(readFileSync(join(root, "src/ipc/command_table.cpp"), "utf8"));
  const declared = Number(/k_command_count\s*=\s*(\d+)/.exec(readFileSync(join(root, "src/ipc/command_table.h"), "utf8"))![1]);
  assert.equal(commands.length, declared);
  assert.equal(new Set(commands.map((c: { name: string }) => c.name)).size, commands.length);
  const { events, declared: eventsDeclared } = parseEvents(readFileSync(join(root, "src/ipc/events.h"), "utf8"));
  assert.equal(events.length, eventsDeclared);
  assert.ok(events.includes("chat-stream-chunk"));
  const send = commands.find((c: { name: string }) => c.name === "open_stream");
  assert.deepEqual(send.params, [
    { key: "messageId", type: "str", optional: false },
    { key: "sessionId", type: "str", optional: false },
    { key: "messages", type: "json_array", optional: false },
    { key: "attachmentIds", type: "strings", optional: true },
  ]);
});

test("rows spread over lines, with records and comments, are read whole", () => {
  const source = `constexpr std::array<TableRow, k_command_count> k_table = {{
    // A comment with "quotes", {braces} and args<str("x")>.
    {"set_binding", Sync, Needs, args<str("role"), record("binding", Rec::KeyBinding)>, &hotkey::set_binding,
     Msg, "null"},
    {"clean_dictation", Async, Needs,
     args<str("transcript"), opt(str("appContext"))>,
     &voice::clean_dictation, Msg,
     "{text, fillerOnly?}"},
    {"focused_field", Sync, Needs, none, &builtin::focused_field, Msg, "\\"editable\\" | \\"none\\""},
  }};`;
  const rows = parseCommandTable(source);
  assert.deepEqual(
    rows.map((r: { name: string; params: unknown[]; reply: string }) => [r.name, r.params.length, r.reply]),
    [
      ["set_binding", 2, "null"],
      ["clean_dictation", 2, "{text, fillerOnly?}"],
      ["focused_field", 0, '"editable" | "none"'],
    ],
  );
});

test("reply documentation becomes a type where it reads as one", () => {
  const table: [string, string][] = [
    ["null", "null"],
    ["bool: a turn was started", "boolean"],
    ["string | null", "string | null"],
    ["ChatMessage[]", "ChatMessage[]"],
    ["instance object", "InstanceReply"],
    ["{userMessageId, assistantMessageId}", "{ userMessageId: unknown; assistantMessageId: unknown }"],
    ['"editable" | "secure" | "none"', '"editable" | "secure" | "none"'],
    ["billing status", "unknown"],
    ["{id, name, rssi} | null", "{ id: unknown; name: unknown; rssi: unknown } | null"],
  ];
  for (const [doc, type] of table) assert.equal(replyType(doc), type, doc);
});
