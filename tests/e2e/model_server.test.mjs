// Onboarding with a model server the user already runs: the real llama-server, started here with an API key
// (and a grammar that makes the tiny random-weight model answer in the shape of a category answer; the category
// question's own schema then picks among the categories), stands for it. The
// key goes into a real GNOME Keyring on a private session bus. Nothing is downloaded, the built-in engine is never
// started, the model files the dropped documents, and the key is in no file and no log.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { descendants, freePort, invoke, makeHome, screenshot, sleep, waitFor, withApp } from "./harness.mjs";
import {
    appDataDir,
    click,
    find,
    innerSize,
    openSettingsWindow,
    placeLibrary,
    placeModel,
    readConfig,
    type,
    waitPath,
    waitText,
} from "./ui_helpers.mjs";

const buildDir = process.env.ZENFOLD_BUILD_DIR || path.resolve("../../build/dev");
const llamaServer = process.env.ZENFOLD_LLAMA_SERVER || "";
const tinyModel = path.join(buildDir, "tests", "real_server", "tiny-llama.gguf");
const KEY = "sk-zenfold-e2e-91c4d7";

// The real llama-server on a free loopback port, with the key and the grammar.
async function startModelServer(folder) {
    const grammar = path.join(folder, "category.gbnf");
    fs.writeFileSync(grammar, 'root ::= "{\\"category\\": \\"Invoices\\", \\"reason\\": \\"It is a bill.\\"}"\n');
    const port = await freePort();
    const child = spawn(
        llamaServer,
        [
            "--model",
            tinyModel,
            "--host",
            "127.0.0.1",
            "--port",
            String(port),
            "--api-key",
            KEY,
            "--grammar-file",
            grammar,
            "--ctx-size",
            "4096",
            "--parallel",
            "2",
        ],
        { stdio: ["ignore", "ignore", "ignore"], env: { ...process.env, LLAMA_ARG_THREADS: "1" } },
    );
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${url}/health`).catch(() => null))?.ok, {
        timeoutMs: 60000,
        what: "llama-server to load its model",
    });
    return {
        url,
        async stop() {
            if (child.exitCode === null) {
                child.kill("SIGTERM");
                await new Promise((resolve) => child.on("exit", resolve));
            }
        },
    };
}

// A session bus of its own with GNOME Keyring unlocked on it, keeping its files in the test's home.
async function startKeyring(home) {
    const bus = spawn(
        "dbus-daemon",
        ["--session", "--nofork", "--print-address=1", `--address=unix:path=${path.join(home.root, "bus")}`],
        {
            stdio: ["ignore", "pipe", "ignore"],
        },
    );
    let address = "";
    bus.stdout.on("data", (chunk) => {
        address += chunk;
    });
    await waitFor(() => address.includes("\n"), { what: "the session bus" });
    const env = { ...home.env, PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: address.trim() };
    const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
        stdio: ["pipe", "ignore", "ignore"],
        env,
    });
    keyring.stdin.end("e2e-login-password");
    await waitFor(
        () =>
            spawnSync(
                "dbus-send",
                [
                    "--session",
                    "--print-reply",
                    "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner",
                    "string:org.freedesktop.secrets",
                ],
                { env, encoding: "utf8" },
            ).stdout?.includes("boolean true"),
        { what: "the keyring on the bus" },
    );
    return {
        address: env.DBUS_SESSION_BUS_ADDRESS,
        async stop() {
            for (const child of [keyring, bus]) {
                if (child.exitCode === null) {
                    child.kill("SIGTERM");
                    await new Promise((resolve) => child.on("exit", resolve));
                }
            }
        },
    };
}

const reveal = (driver, css) =>
    driver.executeScript('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', css);

function filesHolding(folder, text) {
    const found = [];
    for (const entry of fs.readdirSync(folder, { withFileTypes: true, recursive: true })) {
        const file = path.join(entry.parentPath ?? entry.path, entry.name);
        if (entry.isFile() && fs.readFileSync(file).includes(text)) {
            found.push(file);
        }
    }
    return found;
}

test("onboarding with a model server: no download, the key in the keyring, files filed by that model", async (t) => {
    if (!llamaServer || !fs.existsSync(llamaServer) || !fs.existsSync(tinyModel)) {
        t.skip("no llama-server or tiny model: run scripts/bootstrap and the real-server fixture");
        return;
    }
    const home = makeHome("model-server");
    const server = await startModelServer(home.root);
    const keyring = await startKeyring(home);
    const keep = process.env.ZENFOLD_E2E_KEEP;
    process.env.ZENFOLD_E2E_KEEP = "1"; // the home is checked after the app has gone
    let appOutput = "";
    try {
        await withApp(
            "model-server",
            async ({ app, driver, display }) => {
                await waitText(driver, "Welcome");
                await type(driver, "#username", "Ada");
                await type(driver, "#user-info", "I send invoices.");
                await click(driver, "#continue");
                await waitText(driver, "Choose Categories");
                await click(driver, '[data-category="invoices"]');
                await click(driver, '[data-category="work"]');
                await click(driver, '[data-category="legal"]');
                await click(driver, "#continue");

                await click(driver, "#use-endpoint");
                await type(driver, "#endpoint-url", server.url);
                await type(driver, "#endpoint-key", KEY);
                await screenshot(driver, "model-server-01-form");
                await click(driver, "#test-connection");
                await waitFor(
                    async () => (await find(driver, "#endpoint-status").getText()).startsWith("Connected: 1 model;"),
                    {
                        timeoutMs: 60000,
                        what: "the connection test",
                    },
                );
                await screenshot(driver, "model-server-02-connected");
                await click(driver, "#continue");
                await waitText(driver, "Configure Settings");
                await click(driver, "#finish");
                await waitText(driver, "Drop Files Here");
                await waitFor(async () => (await innerSize(driver))[0] === 500, { what: "the main window size" });

                const config = readConfig(app);
                assert.equal(config.inferenceUrl, server.url);
                assert.equal(config.inferenceModel, tinyModel);
                assert.deepEqual(config.categories, ["Invoices", "Work", "Legal", "Other"]);
                assert.deepEqual(await invoke(driver, "has_api_key", { url: server.url }), { ok: true });

                const downloads = path.join(app.home, "Downloads");
                fs.mkdirSync(downloads);
                const names = ["march.txt", "notes.txt"];
                for (const name of names) {
                    fs.writeFileSync(path.join(downloads, name), `Amount due for ${name}: 120 EUR.\n`);
                }
                const moved = await invoke(driver, "move_files", {
                    sources: names.map((name) => path.join(downloads, name)),
                    destinationDir: path.join(config.mainDirectory, ".tmp"),
                });
                assert.equal(moved.ok?.length, 2, JSON.stringify(moved));
                // The category question's schema leaves the tiny model a choice among the categories: any of them.
                for (const name of names) {
                    await waitFor(
                        async () =>
                            config.categories.some((category) =>
                                fs.existsSync(path.join(config.mainDirectory, category, name)),
                            ),
                        { what: `${name} in a category folder` },
                    );
                }
                await waitFor(
                    async () =>
                        (await driver.executeScript(
                            "return Array.from(document.querySelectorAll('#recently-filed li')).length",
                        )) === 2,
                    { what: 'two rows in "Recently filed"' },
                );
                await screenshot(driver, "model-server-03-filed");
                const filings = await invoke(driver, "list_filings", { limit: "10", offset: "0" });
                assert.deepEqual(
                    filings.ok.map((f) => f.decided_by),
                    ["model", "model"],
                );
                assert.equal(await driver.executeScript("return document.querySelector('#inference-fault')"), null);

                // Nothing was downloaded and no engine of our own ran.
                assert.ok(
                    !fs.existsSync(path.join(appDataDir(app), "models")) ||
                        fs.readdirSync(path.join(appDataDir(app), "models")).length === 0,
                );
                assert.ok(!fs.existsSync(path.join(appDataDir(app), "llama_server.pid")));
                for (const pid of descendants(app.pid)) {
                    const name = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
                    assert.notEqual(name, "llama-server");
                }

                // The server goes away: the next file is filed by the keyword rules and the main window says why.
                await server.stop();
                fs.writeFileSync(path.join(downloads, "later.txt"), "Amount due: 5 EUR.\n");
                await invoke(driver, "move_files", {
                    sources: [path.join(downloads, "later.txt")],
                    destinationDir: path.join(config.mainDirectory, ".tmp"),
                });
                await waitFor(
                    async () =>
                        (
                            await driver.executeScript(
                                "return document.querySelector('#inference-fault')?.textContent ?? ''",
                            )
                        ).includes("Could not reach the model server"),
                    { what: "the reason in the main window" },
                );
                await screenshot(driver, "model-server-04-fault");
                const after = await invoke(driver, "list_filings", { limit: "1", offset: "0" });
                assert.equal(after.ok[0].decided_by, "rules");
                appOutput = () => app.stdout + app.stderr;
            },
            { home, env: { DBUS_SESSION_BUS_ADDRESS: keyring.address } },
        );
        // The key is kept by the keyring (encrypted on disk) and nowhere else.
        assert.deepEqual(filesHolding(home.home, KEY), []);
        assert.ok(!appOutput().includes(KEY), "the key is not in the app output");
    } finally {
        if (keep === undefined) {
            delete process.env.ZENFOLD_E2E_KEEP;
            fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
        } else {
            process.env.ZENFOLD_E2E_KEEP = keep;
        }
        await keyring.stop();
        await server.stop();
    }
});

test("settings: switch to a model server, with its key kept in the keyring, and back to the built-in engine", async (t) => {
    if (!llamaServer || !fs.existsSync(llamaServer) || !fs.existsSync(tinyModel)) {
        t.skip("no llama-server or tiny model: run scripts/bootstrap and the real-server fixture");
        return;
    }
    const home = makeHome("model-server-settings");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    placeLibrary(place, ["Invoices", "Work", "Other"]);
    const server = await startModelServer(home.root);
    const keyring = await startKeyring(home);
    try {
        await withApp(
            "model-server-settings",
            async ({ app, driver }) => {
                await waitText(driver, "Drop Files Here");
                await openSettingsWindow(driver);

                await click(driver, "label:has(> #source-endpoint)");
                await type(driver, "#endpoint-url", `${server.url}/v1`);
                await click(driver, "#test-connection");
                await waitFor(async () => (await find(driver, "#endpoint-error").getText()).includes("401"), {
                    what: "the refusal without a key",
                });
                await type(driver, "#endpoint-key", KEY);
                await click(driver, "#test-connection");
                await waitFor(async () => (await find(driver, "#endpoint-status").getText()).startsWith("Connected"), {
                    timeoutMs: 60000,
                    what: "the connection test",
                });
                // The settings pane scrolls; WebKitWebDriver does not scroll a nested pane to reach a button.
                await reveal(driver, "#endpoint-save");
                await click(driver, "#endpoint-save");
                await waitText(driver, "Saved");
                await screenshot(driver, "model-server-05-settings");
                assert.equal(readConfig(app).inferenceUrl, `${server.url}/v1`);
                assert.deepEqual(await invoke(driver, "has_api_key", { url: server.url }), { ok: true });
                assert.deepEqual(await invoke(driver, "inference_status"), {
                    ok: { source: "endpoint", lastFault: null },
                });
                // The built-in engine is not running.
                await waitFor(
                    () =>
                        descendants(app.pid).every(
                            (pid) => fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim() !== "llama-server",
                        ),
                    { what: "no llama-server of the app" },
                );

                await reveal(driver, "label:has(> #source-built-in)");
                await click(driver, "label:has(> #source-built-in)");
                await reveal(driver, "#endpoint-save");
                await click(driver, "#endpoint-save");
                await waitFor(() => readConfig(app).inferenceUrl === undefined, { what: "the built-in engine saved" });
                assert.deepEqual(await invoke(driver, "inference_status"), {
                    ok: { source: "built-in", lastFault: null },
                });
                assert.deepEqual(Object.keys(readConfig(app)), [
                    "mainDirectory",
                    "categories",
                    "useAICategories",
                    "monitorDownloads",
                    "launchAtLogin",
                    "setupComplete",
                    "username",
                    "userInfo",
                ]);
            },
            { home, env: { DBUS_SESSION_BUS_ADDRESS: keyring.address } },
        );
    } finally {
        await keyring.stop();
        await server.stop();
    }
});
