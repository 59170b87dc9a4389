// Type-checks the UI against the declarations generated from the native
// command table: a command renamed, removed or given other arguments on the
// native side fails here.
//
//   node typecheck.mjs <repository root> <generated dir>
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { generate } from "./build.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..");
const [root, genDir] = process.argv.slice(2);
if (!root || !genDir) {
  console.error("usage: typecheck.mjs <repository root> <generated dir>");
  process.exit(2);
}
generate(root, genDir);
const config = join(genDir, "tsconfig.json");
writeFileSync(
  config,
  JSON.stringify({
    extends: join(web, "tsconfig.json"),
    compilerOptions: { baseUrl: web, paths: { "@ui/*": [join(web, "src/*")], "@generated/*": [join(genDir, "*")] }, typeRoots: [join(web, "node_modules/@types")] },
    include: [join(web, "src/**/*"), join(web, "test/**/*")],
  }),
);
const tsc = join(web, "node_modules/typescript/bin/tsc");
const run = spawnSync(process.execPath, [tsc, "-p", config], { stdio: "inherit" });
process.exit(run.status ?? 1);
