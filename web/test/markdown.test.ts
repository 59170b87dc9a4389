// How replies are cut for drawing while they stream.
import { doc } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import { drawMarkdown, type DrawnMarkdown, markdownSegments, renderMarkdown, settledBlocks } from "@ui/lib/markdown";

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

test("a reply cut short draws the emphasis and code it opened, as the whole reply would", () => {
  const table: [string, string][] = [
    ["*Development assistant: an echo ", "<p><em>Development assistant: an echo</em></p>"],
    ["You said: **A draft", "<p>You said: <strong>A draft</strong></p>"],
    ["**bold *nested", "<p><strong>bold <em>nested</em></strong></p>"],
    ["***both", "<p><em><strong>both</strong></em></p>"],
    ["~~gone", "<p><s>gone</s></p>"],
    ["run `npm ci", "<p>run <code>npm ci</code></p>"],
    ["`a*b` and *c", "<p><code>a*b</code> and <em>c</em></p>"],
    ["first *para*\n\nsecond __bo", "<p>first <em>para</em></p>\n<p>second <strong>bo</strong></p>"],
    // Nothing is opened by a bullet, a lone star, a word's inner mark, an
    // escaped mark or a code fence.
    ["done *and* closed", "<p>done <em>and</em> closed</p>"],
    ["* a list item", "<ul>\n<li>a list item</li>\n</ul>"],
    ["2 * 3 is six", "<p>2 * 3 is six</p>"],
    ["snake_case_name", "<p>snake_case_name</p>"],
    ["\\*not emphasis", "<p>*not emphasis</p>"],
    ["*closed* then *open\n\n```\ncode *x", "<p><em>closed</em> then *open</p>\n<pre><code>code *x</code></pre>"],
  ];
  for (const [text, html] of table) assert.equal(renderMarkdown(text, true)!.trim(), html, JSON.stringify(text));
  // A finished reply is drawn as it stands.
  assert.equal(renderMarkdown("*Development", false)!.trim(), "<p>*Development</p>");
});

// Texts whose blocks reach across a blank line, or whose parts look as if
// they did: [text, how many pieces it may be drawn in].
const documents: [string, number][] = [
  ["one paragraph", 1],
  ["first\n\nsecond\n\nthird", 3],
  ["first\n\n\n\nsecond\n\n", 2],
  ["  indented first line\n\n\tand a tab, code", 2],
  ["# Title\n\ntext under it\n\n---\n\nafter a rule", 4],
  ["Setext\n===\n\nparagraph", 2],
  // Lists: a loose list is one list, its items paragraphs.
  ["- a\n- b\n\nafter the list", 2],
  ["- a\n\n- b\n\n- c", 1],
  ["1. one\n\n2. two\n\n3. three", 1],
  ["1. one\n\n   more of one\n\n2. two", 1],
  ["- item\n\n      code in the item\n\n- next", 1],
  ["- outer\n\n  - inner\n\n  - inner two\n\nafter", 2],
  ["Items:\n- a\n- b\n\n- c, the same list", 1],
  ["* star\n\n+ plus starts another list", 2],
  ["1. one\n\ntext\n\n2. a list that starts at two", 3],
  ["- a\n\n-", 1],
  // Code.
  ["```\ncode\n\nmore code\n```\n\nafter", 2],
  ["~~~js\nlet a;\n\n```\nstill code\n~~~\n\nafter", 2],
  ["````\n```\n\nnot closed by three\n````\n\nafter", 2],
  ["```\nnever closed\n\nstill code", 1],
  ["    indented code\n\n    more of it\n\nafter", 2],
  ["- item\n\n  ```\n  fenced in the item\n\n  ```\n\nafter", 2],
  ["1.  item\n   ```\n\nwhere is the fence", 1],
  // Quotes end at a blank line.
  ["> quoted\n\n> quoted again\n\nplain", 3],
  ["> ```\n> code in a quote\n\nplain", 2],
  ["> - list in a quote\n\n- list outside", 2],
  // Tables.
  ["| a | b |\n|---|---|\n| 1 | 2 |\n\n| c |\n|---|\n| 3 |", 2],
  // A reference link reaches across the whole text.
  ["[the site][s] is here\n\n[s]: https://example.com", 1],
  ["[s]: https://example.com\n\nsee [s]", 1],
  ["[not a reference] here\n\nand text", 2],
  // Emphasis and code never span a blank line.
  ["*open\n\nclosed*", 2],
  ["`open\n\nclosed`", 2],
  ["line one\nline two\n\n<b>raw</b>\n\nhttps://example.com", 3],
  ["windows\r\n\r\nline ends", 1],
];

test("a reply drawn in pieces draws exactly what the whole text draws", () => {
  for (const [text, count] of documents) {
    const pieces = markdownSegments(text)!;
    assert.equal(pieces.join(""), text, JSON.stringify(text));
    assert.equal(pieces.map((p) => renderMarkdown(p)).join(""), renderMarkdown(text), JSON.stringify(text));
    assert.equal(pieces.length, count, `${JSON.stringify(text)} → ${JSON.stringify(pieces)}`);
  }
});

// Random texts from the blocks above and the separators between them, for
// the combinations no table lists.
function randomTexts(seed: number, count: number): string[] {
  let state = seed;
  const next = (n: number) => ((state = (state * 1103515245 + 12345) % 2147483648), state % n);
  const parts = [
    "word", "*em", "**strong**", "- a", "- b", "* c", "1. one", "2. two", "  continued", "    code", "```", "~~~",
    "> quote", ">", "# head", "---", "===", "| a | b |", "|---|---|", "[r]: https://example.com", "[r]", "text [x](https://example.com)",
    "\t tab", "",
  ];
  const out: string[] = [];
  for (let k = 0; k < count; k++) {
    const lines: string[] = [];
    const n = 2 + next(12);
    for (let i = 0; i < n; i++) lines.push(next(3) === 0 ? "" : parts[next(parts.length)]!);
    out.push(lines.join("\n"));
  }
  return out;
}

test("random texts drawn in pieces draw what the whole text draws", () => {
  for (const text of randomTexts(20261218, 3000)) {
    const pieces = markdownSegments(text)!;
    assert.equal(pieces.join(""), text);
    assert.equal(pieces.map((p) => renderMarkdown(p)).join(""), renderMarkdown(text), JSON.stringify(text));
  }
});

// Streams `text` into an element in chunks of the given sizes, a draw per chunk, then draws it final.
function stream(text: string, sizes: number[]) {
  const el = doc.createElement("div") as unknown as HTMLElement;
  let drawn: DrawnMarkdown | null = null;
  let at = 0;
  for (let i = 0; at < text.length; i++) {
    at = Math.min(text.length, at + sizes[i % sizes.length]!);
    drawn = drawMarkdown(el, drawn, text.slice(0, at), true);
  }
  const before = Array.from(el.childNodes);
  drawn = drawMarkdown(el, drawn, text, false);
  return { el, before, after: Array.from(el.childNodes) };
}

test("a streamed reply, once ended, holds what the whole text draws", () => {
  const texts = [...documents.map(([text]) => text), ...randomTexts(7, 300)];
  for (const sizes of [[1], [3, 7, 2], [40]]) {
    for (const text of texts) {
      const { el } = stream(text, sizes);
      assert.equal(el.innerHTML, renderMarkdown(text), `${JSON.stringify(text)} in chunks of ${sizes}`);
    }
  }
});

test("the end of a reply draws its last paragraph again and keeps the nodes of the others", () => {
  const table: [string, string, number][] = [
    // [text, why, nodes of the last paragraph]
    ["first *para*\n\nsecond\n\nlast *open", "closed where the whole text leaves it open", 2],
    ["first\n\n- a\n\n- b\n\nlast *x", "a loose list kept", 2],
  ];
  for (const [text, why, redrawn] of table) {
    const { before, after } = stream(text, [2]);
    assert.equal(after.length, before.length, why);
    const kept = after.filter((node, i) => node === before[i]).length;
    assert.equal(kept, after.length - redrawn, why);
  }
  // Nothing open at the end: nothing drawn again.
  const { before, after } = stream("a\n\nb\n\nc", [1]);
  assert.deepEqual(after, before);
});

test("a listed reply draws whole, and a reply drawn before the parser loaded draws again", () => {
  const el = doc.createElement("div") as unknown as HTMLElement;
  el.innerHTML = "<p>plain text shown meanwhile</p>";
  const drawn = drawMarkdown(el, null, "- a\n\n- b\n\n**c**", false)!;
  assert.equal(drawn.pieces.length, 1);
  assert.equal(el.innerHTML, renderMarkdown("- a\n\n- b\n\n**c**"));
  drawMarkdown(el, drawn, "- a\n\n- b\n\n**c** and more", false);
  assert.equal(el.innerHTML, renderMarkdown("- a\n\n- b\n\n**c** and more"));
});
