// How replies are cut for drawing while they stream.
import { test } from "node:test";
import assert from "node:assert/strict";
import { renderMarkdown, settledBlocks } from "@ui/lib/markdown";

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
