// Where the Markdown parser comes from. Here it is part of the bundle, at
// hand at once (the UI's tests); the page's build swaps in
// markdown-source.page.ts, which loads it as a script of its own on first use.
import MarkdownIt from "markdown-it";

export function markdownItNow(): typeof MarkdownIt | null {
  return MarkdownIt;
}

export function loadMarkdownIt(): Promise<typeof MarkdownIt> {
  return Promise.resolve(MarkdownIt);
}
