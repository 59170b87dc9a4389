// Runs the UI's logic tests (web/test/*.test.ts[x]) under node's own test
// runner, with happy-dom standing in for the browser's document:
//
//   node run-tests.mjs <repository root> <generated dir> <work dir> [node --test options…]
//
// Each test file is bundled by esbuild exactly as the UI is (the same path
// prefixes, the same generated declarations); happy-dom stays outside the
// bundle and is loaded from web/node_modules.
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { aliases, generate } from "./build.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..");
const [root, genDir, work, ...rest] = process.argv.slice(2);
if (!root || !genDir || !work) {
  console.error("usage: run-tests.mjs <repository root> <generated dir> <work dir> [node --test options]");
  process.exit(2);
}
generate(root, genDir);
const tests = readdirSync(join(web, "test")).filter((f) => /\.test\.tsx?$|\.test\.mjs$/.test(f));
const out = join(work, "web-tests");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const happyDom = join(web, "node_modules/happy-dom/lib/index.js");
await esbuild.build({
  entryPoints: tests.map((f) => join(web, "test", f)),
  outdir: out,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "warning",
  absWorkingDir: web,
  nodePaths: [join(web, "node_modules")],
  plugins: [
    aliases(genDir),
    {
      name: "outside",
      setup(build) {
        build.onResolve({ filter: /^happy-dom$/ }, () => ({ path: happyDom, external: true }));
        build.onResolve({ filter: /^node:/ }, (a) => ({ path: a.path, external: true }));
        // The generator is plain node code, tested as it runs.
        build.onResolve({ filter: /gen-ipc\.mjs$/ }, () => ({ path: join(web, "tools/gen-ipc.mjs"), external: true }));
      },
    },
  ],
});
const files = readdirSync(out).filter((f) => f.endsWith(".mjs")).map((f) => join(out, f));
const run = spawnSync(process.execPath, ["--test", ...rest, ...files], {
  stdio: "inherit",
  env: { ...process.env, TALLOWMERE_SOURCE_DIR: resolve(root) },
});
process.exit(run.status ?? 1);
