// Replies are Markdown. Raw HTML stays text (html: false), so a reply can
// never inject markup or script; links are kept but opened in the user's
// browser through the native side, never inside our window.
import type MarkdownIt from "markdown-it";
import { Cell } from "./cell";
import { loadMarkdownIt, markdownItNow } from "./markdown-source";

let md: MarkdownIt | null = null;
/** False while the parser's code is still loading; replies drawn meanwhile draw again when it turns true. */
export const markdownReady = new Cell(markdownItNow() !== null);

function make(Parser: typeof MarkdownIt): MarkdownIt {
  const parser = new Parser({ html: false, linkify: true, breaks: true, typographer: false });
  // Only web and mail links are followed; everything else is shown as text.
  const allowed = /^(https?:|mailto:)/i;
  parser.validateLink = (url: string) => allowed.test(url.trim());
  const defaultLinkOpen =
    parser.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
  parser.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    const token = tokens[idx]!;
    token.attrSet("data-external", "1");
    token.attrSet("rel", "noopener noreferrer");
    return defaultLinkOpen(tokens, idx, options, env, self);
  };
  return parser;
}

// Made on first use: the HUD and the tray never draw Markdown, and the main
// window's start should not wait for the parser's code or its tables.
function parser(): MarkdownIt | null {
  if (md) return md;
  const Parser = markdownItNow();
  if (Parser) return (md = make(Parser));
  loadMarkdownIt().then(
    (loaded) => {
      md ??= make(loaded);
      markdownReady.set(true);
    },
    () => {},
  );
  return null;
}

/**
 * `unfinished`: the text stops where a reply was cut (still streaming, or
 * stopped), so emphasis and code it opened are closed first, as the whole
 * reply would have closed them; otherwise an opening "*" shows as itself.
 * Null while the parser's code is still loading.
 */
export function renderMarkdown(text: string, unfinished = false): string | null {
  return parser()?.render(unfinished ? closeOpenMarkup(text) : text) ?? null;
}

const isSpace = (c: string) => c === "" || /\s/.test(c);
const isPunct = (c: string) => /[!-/:-@[-`{-~\p{P}\p{S}]/u.test(c);

/**
 * The text with the emphasis ("*", "**", "_", "~~") and inline code its last
 * paragraph left open closed at its end. Delimiters open and close by the
 * flanking rules Markdown reads them with, so a list bullet, "2 * 3" or
 * snake_case open nothing; a code fence still open is left as it is (it is
 * drawn to the end as code).
 */
export function closeOpenMarkup(text: string): string {
  const blocks = settledBlocks(text);
  const tail = blocks[blocks.length - 1]!;
  const fence = /^\s*(```|~~~)/;
  if (fence.test(tail) && tail.split("\n").filter((l) => fence.test(l)).length % 2 === 1) return text;
  const open: { mark: string; count: number }[] = [];
  let code = 0;
  for (let i = 0; i < tail.length; ) {
    const c = tail[i]!;
    if (c === "\\" && code === 0) {
      i += 2;
      continue;
    }
    let end = i;
    while (end < tail.length && tail[end] === c) end++;
    const run = end - i;
    if (c === "`") {
      if (code === 0) code = run;
      else if (code === run) code = 0;
    } else if (code === 0 && (c === "*" || c === "_" || (c === "~" && run === 2))) {
      const before = i > 0 ? tail[i - 1]! : "";
      const after = end < tail.length ? tail[end]! : "";
      const left = !isSpace(after) && (!isPunct(after) || isSpace(before) || isPunct(before));
      const right = !isSpace(before) && (!isPunct(before) || isSpace(after) || isPunct(after));
      const canOpen = c === "_" ? left && (!right || isPunct(before)) : left;
      const canClose = c === "_" ? right && (!left || isPunct(after)) : right;
      let rest = run;
      if (canClose) {
        const at = open.map((o) => o.mark).lastIndexOf(c);
        if (at >= 0) {
          // Whatever opened inside the closed span and was never closed stays text.
          open.length = at + 1;
          const top = open[at]!;
          const used = Math.min(top.count, rest);
          top.count -= used;
          rest -= used;
          if (top.count === 0) open.pop();
        }
      }
      if (canOpen && rest > 0) open.push({ mark: c, count: rest });
    }
    i = end;
  }
  if (code === 0 && open.length === 0) return text;
  let closing = code > 0 ? "`".repeat(code) : "";
  for (let k = open.length - 1; k >= 0; k--) closing += open[k]!.mark.repeat(open[k]!.count);
  // A closing mark must follow the last word to close anything.
  return text.replace(/\s+$/, "") + closing;
}

/** The link a click inside rendered Markdown lands on, if any. */
export function externalLinkOf(target: EventTarget | null): string | null {
  let el = target as HTMLElement | null;
  while (el && el.nodeType === 1) {
    if (el.tagName === "A" && el.getAttribute("data-external") === "1") return el.getAttribute("href");
    el = el.parentElement;
  }
  return null;
}

/**
 * A streaming reply cut into blocks where paragraphs ended, outside any code
 * fence. Every block but the last is settled: drawn once, never again.
 */
export function settledBlocks(text: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let inFence = false;
  let lineStart = 0;
  for (let i = 0; i <= text.length; i++) {
    if (i < text.length && text[i] !== "\n") continue;
    const line = text.slice(lineStart, i);
    if (/^\s*(```|~~~)/.test(line)) inFence = !inFence;
    // A blank line outside a fence ends a block.
    if (!inFence && line.trim() === "" && i > lineStart - 1 && lineStart > start) {
      const block = text.slice(start, lineStart - 1);
      if (block.trim()) blocks.push(block);
      start = i + 1;
    }
    lineStart = i + 1;
  }
  blocks.push(text.slice(Math.min(start, text.length)));
  return blocks;
}
