// The page's Markdown parser: assets/markdown.js, loaded the first time a
// reply is drawn, so the window's start neither fetches nor runs it.
import type MarkdownIt from "markdown-it";

type Parser = typeof MarkdownIt;

export function markdownItNow(): Parser | null {
  return (globalThis as { __tallowmereMarkdownIt?: Parser }).__tallowmereMarkdownIt ?? null;
}

let loading: Promise<Parser> | null = null;

export function loadMarkdownIt(): Promise<Parser> {
  loading ??= new Promise<Parser>((resolve, reject) => {
    const now = markdownItNow();
    if (now) {
      resolve(now);
      return;
    }
    const script = document.createElement("script");
    script.src = "/assets/markdown.js";
    script.onload = () => {
      const loaded = markdownItNow();
      if (loaded) resolve(loaded);
      else reject(new Error("the Markdown parser's script defined nothing"));
    };
    script.onerror = () => reject(new Error("the Markdown parser's script did not load"));
    document.head.appendChild(script);
  }).catch((e: unknown) => {
    // The next reply drawn tries again.
    loading = null;
    throw e;
  });
  return loading;
}
