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
 * The text cut into blocks where paragraphs ended, outside any code fence:
 * the last block is the one still being written, whose open emphasis
 * `closeOpenMarkup` closes.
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

/**
 * The text cut into pieces that Markdown draws alone exactly as it draws
 * them within the whole text, so that a piece drawn once never needs
 * drawing again while the text grows after it. A cut falls only where a
 * block of the whole document begins after a blank line: never inside a
 * list (its items, loose or not, and their continued paragraphs stay one
 * piece), a fence, an indented code block or a quote. Reference links
 * reach across the whole text, so a text that defines one is one piece.
 * The pieces joined are the text. Null while the parser's code is loading.
 */
export function markdownSegments(text: string): string[] | null {
  const p = parser();
  if (!p) return null;
  // The parser counts lines after its own normalisation of these.
  if (/[\r\0]/.test(text)) return [text];
  const env: { references?: Record<string, unknown> } = {};
  const tokens: ReturnType<MarkdownIt["parse"]> = [];
  p.block.parse(text, p, env, tokens);
  if (env.references && Object.keys(env.references).length > 0) return [text];
  const lineStarts = [0];
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) lineStarts.push(i + 1);
  const blank = (line: number) => /^[ \t]*$/.test(text.slice(lineStarts[line]!, (lineStarts[line + 1] ?? text.length + 1) - 1));
  const pieces: string[] = [];
  let from = 0;
  for (const t of tokens) {
    if (t.level !== 0 || t.nesting === -1 || !t.map) continue;
    const line = t.map[0];
    if (line === 0 || !blank(line - 1)) continue;
    const at = lineStarts[line]!;
    if (at > from) pieces.push(text.slice(from, at));
    from = at;
  }
  pieces.push(text.slice(from));
  return pieces;
}

/** What `drawMarkdown` left in its element, to draw the next text from. */
export interface DrawnMarkdown {
  readonly pieces: { source: string; nodes: ChildNode[] }[];
}

/**
 * Draws Markdown into `el`, keeping the nodes of every piece whose source
 * is what it was at the last draw: as a reply streams, the paragraphs it
 * finished keep their nodes and only the one being written is parsed and
 * laid out again, and when it ends, only that last one is drawn as final.
 * The element ends up holding what `renderMarkdown` of the whole text
 * gives. `unfinished` as for `renderMarkdown`.
 */
export function drawMarkdown(el: HTMLElement, last: DrawnMarkdown | null, text: string, unfinished: boolean): DrawnMarkdown | null {
  // A text drawn whole and final the first time (a listed message) is one
  // piece: nothing will grow after it.
  const cut = last === null && !unfinished ? (parser() ? [text] : null) : markdownSegments(text);
  if (cut === null) {
    // The parser's code is still loading: the text shows as it is until then.
    const p = el.ownerDocument.createElement("p");
    p.textContent = text;
    el.replaceChildren(p);
    return null;
  }
  const sources = cut.map((piece, i) => (unfinished && i === cut.length - 1 ? closeOpenMarkup(piece) : piece));
  const kept = last?.pieces ?? [];
  let same = 0;
  while (same < kept.length && same < sources.length && kept[same]!.source === sources[same]) same++;
  if (last === null) el.replaceChildren();
  for (const piece of kept.slice(same)) for (const node of piece.nodes) node.remove();
  const pieces = kept.slice(0, same);
  const template = el.ownerDocument.createElement("template");
  for (const source of sources.slice(same)) {
    template.innerHTML = parser()!.render(source);
    const nodes = Array.from(template.content.childNodes);
    el.append(...nodes);
    pieces.push({ source, nodes });
  }
  return { pieces };
}
