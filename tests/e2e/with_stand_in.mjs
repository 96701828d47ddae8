// Imported first by test files whose app should find the stand-in llama-server: copies the app under test and its
// document reader into a temporary folder with the stand-in beside it (where the app looks for llama-server) and
// points ZENFOLD_APP at the copy before the harness reads it.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const original = process.env.ZENFOLD_APP || path.resolve(here, "../../build/dev/src/app/zenfold");
const standIn =
    process.env.ZENFOLD_LLAMA_STAND_IN ||
    path.resolve(path.dirname(original), "../../tests/support/llama-server-stand-in/llama-server");
if (!fs.existsSync(standIn)) {
    throw new Error(`no stand-in llama-server at ${standIn} (set ZENFOLD_LLAMA_STAND_IN)`);
}

export const binDir = fs.mkdtempSync(path.join(os.tmpdir(), "zenfold-e2e-bin-"));
// The app reads documents through the reader process it finds beside itself, as installed.
const reader = path.join(path.dirname(original), "zenfold-reader");
for (const [from, name] of [
    [original, "zenfold"],
    [reader, "zenfold-reader"],
    [standIn, "llama-server"],
]) {
    fs.copyFileSync(from, path.join(binDir, name));
    fs.chmodSync(path.join(binDir, name), 0o755);
}
process.env.ZENFOLD_APP = path.join(binDir, "zenfold");
process.on("exit", () => fs.rmSync(binDir, { recursive: true, force: true }));
