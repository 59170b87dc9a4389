// The whole embedded UI, compressed as the program stores it (brotli), must
// stay within its budget: the page's start-up parses all of it.
//
//   node budget.mjs <dist dir> <limit in KiB>
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, limitKiB] = process.argv.slice(2);
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(p);
  }
};
walk(dist);
let total = 0;
for (const f of files.sort()) {
  const size = brotliCompressSync(readFileSync(f), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  total += size;
  console.log(`${relative(dist, f)}: ${size} bytes compressed`);
}
const limit = Number(limitKiB) * 1024;
console.log(`total: ${total} bytes compressed, budget ${limit}`);
if (!files.length || total > limit) {
  console.log("0 passed, 1 failed");
  process.exit(1);
}
console.log("1 passed, 0 failed");
