// Replies are Markdown. Raw HTML stays text (html: false), so a reply can
// never inject markup or script; links are kept but opened in the user's
// browser through the native side, never inside our window.
import MarkdownIt from "markdown-it";

// Made on first use: the HUD and the tray never draw Markdown, and the main
// window's start should not wait for the parser's tables.
let md: MarkdownIt | null = null;

function parser(): MarkdownIt {
  if (md) return md;
  md = new MarkdownIt({ html: false, linkify: true, breaks: true, typographer: false });
  // Only web and mail links are followed; everything else is shown as text.
  const allowed = /^(https?:|mailto:)/i;
  md.validateLink = (url: string) => allowed.test(url.trim());
  const defaultLinkOpen =
    md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    const token = tokens[idx]!;
    token.attrSet("data-external", "1");
    token.attrSet("rel", "noopener noreferrer");
    return defaultLinkOpen(tokens, idx, options, env, self);
  };
  return md;
}

export function renderMarkdown(text: string): string {
  return parser().render(text);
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
