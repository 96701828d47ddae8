// A scanned letter, an image-only PDF with no text layer, dropped on the real app is filed, and its summary comes
// from its words: the real llama-server with the tiny random-weight model (as a model server the user runs) writes
// noise, so the check is the server's own record of the summary question, read back from its /slots: the prompt
// that asked for the summary holds the words recognised on the page, and the summary the app stored is the answer
// to that prompt.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { freePort, invoke, makeHome, waitFor, withApp } from "./harness.mjs";
import { configPath, dragFiles, placeLibrary, waitText } from "./ui_helpers.mjs";

const buildDir = process.env.ZENFOLD_BUILD_DIR || path.resolve("../../build/dev");
const llamaServer = process.env.ZENFOLD_LLAMA_SERVER || "";
const tinyModel = path.join(buildDir, "tests", "real_server", "tiny-llama.gguf");
const dragSource = process.env.ZENFOLD_DRAG_SOURCE || path.resolve("../../build/dev/tests/e2e/zenfold-drag-source");

// The page's words, which only text recognition can find: the file's name says nothing of them.
const WORDS = ["INVOICE 2041", "Northwind", "Harbour Road", "1,284.50"];
const PAGE = "INVOICE 2041\nNorthwind Supplies Ltd, 14 Harbour Road, Bristol\nTotal amount due: 1,284.50 GBP";

const has = (command) => spawnSync("sh", ["-c", `command -v ${command}`]).status === 0;

function skipReason() {
    if (!llamaServer || !fs.existsSync(tinyModel)) return "no llama-server or tiny model in this build";
    if (!has("convert") || !has("img2pdf"))
        return "ImageMagick or img2pdf is missing (scripts/bootstrap installs them)";
    return false;
}
const skip = skipReason();

// A page drawn by ImageMagick at 300 dpi and wrapped by img2pdf: one picture, no text layer.
function makeScan(folder, name) {
    const page = path.join(folder, "page.png");
    const pdf = path.join(folder, name);
    const run = (command, args) => {
        const result = spawnSync(command, args, { stdio: "ignore" });
        assert.equal(result.status, 0, `${command} ${args.join(" ")}`);
    };
    run("convert", [
        ...["-size", "1700x700", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "40", "-fill", "black"],
        ...["-annotate", "+60+100", PAGE, "-density", "300", "-units", "PixelsPerInch", page],
    ]);
    run("img2pdf", [page, "-o", pdf]);
    fs.rmSync(page);
    return pdf;
}

async function startModelServer(folder) {
    const port = await freePort();
    const child = spawn(
        llamaServer,
        ["--model", tinyModel, "--host", "127.0.0.1", "--port", String(port), "--ctx-size", "4096", "--parallel", "2"],
        {
            stdio: ["ignore", fs.openSync(path.join(folder, "llama-server.log"), "w"), "inherit"],
            // /slots shows the prompt and answer each slot last worked on only in the server's debug mode. One
            // thread: the tiny model's steps are far smaller than the cost of two threads meeting at each.
            env: { ...process.env, LLAMA_SERVER_SLOTS_DEBUG: "1", LLAMA_ARG_THREADS: "1" },
        },
    );
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${url}/health`).catch(() => null))?.ok, {
        timeoutMs: 60000,
        what: "llama-server to load its model",
    });
    return {
        url,
        slots: async () => (await fetch(`${url}/slots`)).json(),
        async stop() {
            if (child.exitCode === null) {
                child.kill("SIGTERM");
                await new Promise((resolve) => child.on("exit", resolve));
            }
        },
    };
}

// What the app keeps of a summary answer: the JSON's "summary", or the raw answer when it is no such JSON (cut
// short by the token limit), without white space or quotes around it.
function summaryOf(answer) {
    const trim = (text) => text.replace(/^[ \t\n\r\f\v]+|[ \t\n\r\f\v]+$/g, "");
    try {
        const parsed = JSON.parse(answer);
        if (typeof parsed.summary === "string") return trim(parsed.summary);
    } catch {
        // the raw answer, as below
    }
    return trim(trim(answer).replace(/^"+|"+$/g, ""));
}

test("a scanned PDF dropped on the app is filed with a summary of its recognised words", { skip }, async () => {
    const home = makeHome("scanned-pdf");
    const place = { home: home.home, env: home.env, root: home.root };
    const categories = ["Invoices", "Work", "Other"];
    const library = placeLibrary(place, categories);
    const downloads = path.join(home.home, "Downloads");
    fs.mkdirSync(downloads);
    const scan = makeScan(downloads, "scan0001.pdf");
    const server = await startModelServer(home.root);
    try {
        const config = JSON.parse(fs.readFileSync(configPath(place), "utf8"));
        fs.writeFileSync(
            configPath(place),
            JSON.stringify({ ...config, inferenceUrl: server.url, inferenceModel: "tiny" }),
        );
        await withApp(
            "scanned-pdf",
            async ({ app, driver, display }) => {
                await waitText(driver, "Drop Files Here");
                await dragFiles(display, dragSource, [scan], [250, 230]);
                // Recognition on a busy 2-core machine and the tiny model's answers take a while.
                const filedAt = await waitFor(
                    () =>
                        categories
                            .map((category) => path.join(library, category, "scan0001.pdf"))
                            .find((file) => fs.existsSync(file)),
                    { timeoutMs: 240000, intervalMs: 500, what: "the scan to be filed" },
                );
                assert.ok(!fs.existsSync(scan), "the scan left Downloads");
                const filings = await invoke(driver, "list_filings", { limit: 10, offset: 0 });
                assert.equal(filings.ok?.length, 1, JSON.stringify(filings));
                const [filing] = filings.ok;
                assert.equal(filing.path, filedAt);
                assert.ok(filing.summary, `a summary was stored: ${JSON.stringify(filing)}`);

                // The summary question is the prompt with "- Name: " (the category question has "Name: ").
                const slots = await server.slots();
                const asked = slots.find((slot) => (slot.prompt ?? "").includes("- Name: scan0001.pdf\n"));
                assert.ok(asked, `the summary question reached the server: ${JSON.stringify(slots)}`);
                for (const word of WORDS) {
                    assert.ok(asked.prompt.includes(word), `"${word}" in the summary prompt:\n${asked.prompt}`);
                }
                assert.equal(filing.summary, summaryOf(asked.generated ?? ""), "the stored summary is its answer");
                // Recognised words are document text: they stay out of the log.
                assert.ok(!`${app.stdout}${app.stderr}`.includes("Northwind"), "no recognised words in the log");
            },
            { home, env: {} },
        );
    } finally {
        await server.stop();
    }
});
