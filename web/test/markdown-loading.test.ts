// The main window's Markdown parser is a script of its own, fetched the
// first time a reply is drawn.
import { doc } from "./support/dom";
import { test } from "node:test";
import assert from "node:assert/strict";
import MarkdownIt from "markdown-it";
import { loadMarkdownIt, markdownItNow } from "@ui/lib/markdown-source.page";

test("the parser's script is fetched once however many replies wait for it, and again after a failed load", async () => {
  const appended: HTMLScriptElement[] = [];
  const head = doc.head as unknown as { appendChild: (n: unknown) => unknown };
  const original = head.appendChild.bind(head);
  head.appendChild = (n: unknown) => {
    appended.push(n as HTMLScriptElement);
    return n;
  };
  try {
    assert.equal(markdownItNow(), null);
    const first = loadMarkdownIt();
    const second = loadMarkdownIt();
    assert.equal(appended.length, 1);
    assert.match(appended[0]!.src, /\/assets\/markdown\.js$/);
    appended[0]!.onerror!(new Event("error") as never);
    await assert.rejects(first);
    await assert.rejects(second);

    const retry = loadMarkdownIt();
    assert.equal(appended.length, 2);
    (globalThis as { __tallowmereMarkdownIt?: unknown }).__tallowmereMarkdownIt = MarkdownIt;
    appended[1]!.onload!(new Event("load") as never);
    assert.equal(await retry, MarkdownIt);
    assert.equal(await loadMarkdownIt(), MarkdownIt);
    assert.equal(appended.length, 2);
  } finally {
    head.appendChild = original;
    delete (globalThis as { __tallowmereMarkdownIt?: unknown }).__tallowmereMarkdownIt;
  }
});
