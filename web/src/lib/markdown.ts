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

/** The reply as HTML, or null while the parser's code is still loading. */
export function renderMarkdown(text: string): string | null {
  return parser()?.render(text) ?? null;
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
