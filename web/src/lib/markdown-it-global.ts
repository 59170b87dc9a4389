// The Markdown parser as a script of its own (assets/markdown.js): more than
// half of the main window's code, and no start shows a reply, so the window
// loads it the first time a reply is drawn (lib/markdown-source.page.ts).
import MarkdownIt from "markdown-it";

(globalThis as { __tallowmereMarkdownIt?: typeof MarkdownIt }).__tallowmereMarkdownIt = MarkdownIt;
