// How replies are cut for drawing while they stream.
import { test } from "node:test";
import assert from "node:assert/strict";
import { settledBlocks } from "@ui/lib/markdown";

test("a streaming reply is cut where paragraphs ended, never inside a code fence", () => {
  const table: [string, string[]][] = [
    ["one line", ["one line"]],
    ["", [""]],
    ["first\n\nsecond", ["first", "second"]],
    ["a\n\nb\n\nc", ["a", "b", "c"]],
    ["a\n\n\n\nb", ["a", "b"]],
    ["ends\n\n", ["ends", ""]],
    ["intro\n\n```\ncode\n\nmore code", ["intro", "```\ncode\n\nmore code"]],
    ["```\nx\n\n```\n\nafter", ["```\nx\n\n```", "after"]],
  ];
  for (const [text, blocks] of table) assert.deepEqual(settledBlocks(text), blocks, JSON.stringify(text));
});
