// Builds the web UI into the folder the program embeds:
//
//   node build.mjs <repository root> <generated dir> <output dir>
//
// 1. the command and event declarations from the native sources
//    (gen-ipc.mjs) into <generated dir>/ipc.ts;
// 2. one minified bundle per surface (assets/app.js, hud.js, tray.js), the
//    script that picks one (boot.js), the Markdown parser the main window
//    loads on first use (markdown.js), and assets/app.css;
// 3. the static files of public/ beside it.
import { cpSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { parseCommandTable, parseEvents, render } from "./gen-ipc.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..");

export function generate(root, genDir) {
  const table = readFileSync(join(root, "src/ipc/command_table.cpp"), "utf8");
  const header = readFileSync(join(root, "src/ipc/command_table.h"), "utf8");
  const commands = parseCommandTable(table);
  const expected = Number(/k_command_count\s*=\s*(\d+)/.exec(header)?.[1] ?? -1);
  if (commands.length !== expected) throw new Error(`read ${commands.length} command rows, the table declares ${expected}`);
  const { events, declared } = parseEvents(readFileSync(join(root, "src/ipc/events.h"), "utf8"));
  if (events.length !== declared) throw new Error(`read ${events.length} events, the list declares ${declared}`);
  const out = join(genDir, "ipc.ts");
  mkdirSync(genDir, { recursive: true });
  let old = "";
  try {
    old = readFileSync(out, "utf8");
  } catch {}
  const text = render(commands, events);
  if (old !== text) writeFileSync(out, text);
  return out;
}

/** Resolves the two path prefixes of our sources: @ui/ (web/src) and @generated/ (the build's own). */
export function aliases(genDir) {
  return {
    name: "tallowmere-paths",
    setup(build) {
      build.onResolve({ filter: /^@ui\// }, async (args) =>
        build.resolve(`./${args.path.slice(4)}`, { resolveDir: join(web, "src"), kind: args.kind }),
      );
      build.onResolve({ filter: /^@generated\// }, async (args) =>
        build.resolve(`./${args.path.slice(11)}`, { resolveDir: genDir, kind: args.kind }),
      );
    },
  };
}

/**
 * The page takes its Markdown parser from assets/markdown.js, loaded on
 * first use, instead of carrying it in the main window's bundle; the UI's
 * tests keep the parser in their bundles (src/lib/markdown-source.ts).
 */
export function markdownOnDemand() {
  return {
    name: "tallowmere-markdown-on-demand",
    setup(build) {
      build.onResolve({ filter: /\/markdown-source$/ }, (args) => ({
        path: join(args.resolveDir, "markdown-source.page.ts"),
      }));
    },
  };
}

export async function bundle(genDir, outDir) {
  await esbuild.build({
    // One small bundle per surface (the HUD and the tray carry neither the
    // main window nor its Markdown parser), the script that picks one, and
    // the Markdown parser, which the main window loads when it first draws
    // a reply: no start shows one, and it is more than half of the code.
    entryPoints: {
      boot: join(web, "src/boot.ts"),
      app: join(web, "src/main.tsx"),
      hud: join(web, "src/hud.tsx"),
      tray: join(web, "src/tray.tsx"),
      markdown: join(web, "src/lib/markdown-it-global.ts"),
      "app-style": join(web, "src/styles/app.css"),
    },
    outdir: join(outDir, "assets"),
    entryNames: "[name]",
    bundle: true,
    minify: true,
    format: "iife",
    target: ["safari15"],
    jsx: "automatic",
    jsxImportSource: "preact",
    legalComments: "none",
    logLevel: "warning",
    plugins: [aliases(genDir), markdownOnDemand()],
    absWorkingDir: web,
    nodePaths: [join(web, "node_modules")],
  });
  // One stylesheet named as the page expects it.
  renameSync(join(outDir, "assets/app-style.css"), join(outDir, "assets/app.css"));
  cpSync(join(web, "public"), outDir, { recursive: true });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [root, genDir, outDir] = process.argv.slice(2);
  if (!root || !genDir || !outDir) {
    console.error("usage: build.mjs <repository root> <generated dir> <output dir>");
    process.exit(2);
  }
  try {
    generate(root, genDir);
    await bundle(genDir, outDir);
  } catch (e) {
    console.error(`web build: ${e.message ?? e}`);
    process.exit(1);
  }
}
