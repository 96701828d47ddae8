// Prints the Brotli size of every file in dist/ and the total JavaScript of each page (its own bundle plus the
// shared chunk). Run after `npm run build`: `npm run size`.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = new URL("../dist/", import.meta.url).pathname;
const files = [];
const walk = (dir) => {
    for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else files.push(path);
    }
};
walk(dist);

const brotli = (path) =>
    brotliCompressSync(readFileSync(path), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const sizes = new Map(files.map((f) => [relative(dist, f), { raw: statSync(f).size, br: brotli(f) }]));
for (const [name, { raw, br }] of sizes) console.log(`${name.padEnd(36)} ${String(raw).padStart(8)} B  ${String(br).padStart(7)} B br`);

const js = (prefix) => [...sizes].filter(([n]) => n.startsWith(`assets/${prefix}-`) && n.endsWith(".js"));
const pageTotal = (page) => [...js(page), ...js("shared")].reduce((sum, [, s]) => sum + s.br, 0);
console.log(`main page JavaScript: ${pageTotal("main")} B br; settings page JavaScript: ${pageTotal("settings")} B br`);
