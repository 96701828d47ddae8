// "In progress": files dropped while a slow model works show up with their stages, keep their list over a reload,
// can be filed by the keyword rules at once, and leave as they are filed; when the batch is done in the background,
// a real notification server on a private session bus gets the counts. The model is the real llama-server with the
// tiny model of the real-server tests (as a model server the user runs), slowed by a CPU quota so the stages last.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { freePort, invoke, makeHome, screenshot, sleep, waitFor, waitWhileProgressing, withApp } from "./harness.mjs";
import {
    appDataDir,
    configPath,
    innerSize,
    placeLibrary,
    startBus,
    startNotificationServer,
    waitPath,
    waitText,
    xdotool,
} from "./ui_helpers.mjs";

const buildDir = process.env.ZENFOLD_BUILD_DIR || path.resolve("../../build/dev");
const llamaServer = process.env.ZENFOLD_LLAMA_SERVER || "";
const tinyModel = path.join(buildDir, "tests", "real_server", "tiny-llama.gguf");
const cpuCgroups = "/sys/fs/cgroup/cpu";
// The share of one core the server gets: enough to make a file take seconds instead of a fraction of one.
const QUOTA_PERCENT = Number(process.env.ZENFOLD_E2E_SERVER_CPU_PERCENT || 6);
// Words of the documents, which no event may carry.
const SECRET = "quartz-heron-4471";

function skipReason() {
    if (process.env.ZENFOLD_E2E_DEV_STAND_IN) return false;
    if (!llamaServer || !fs.existsSync(tinyModel)) return "no llama-server or tiny model in this build";
    // The stages of the tiny model last a fraction of a second without a CPU quota.
    if (!fs.existsSync(path.join(cpuCgroups, "cgroup.procs")) || process.getuid() !== 0) {
        return `no CPU quota can be set here (a cgroup v1 cpu controller at ${cpuCgroups}, as root)`;
    }
    return false;
}
const skip = skipReason();

// A CPU quota for one process, in a cgroup (v1) of its own; removed by `release` once the process has ended.
function limitCpu(pid, percent) {
    const group = path.join(cpuCgroups, `zenfold-e2e-${process.pid}`);
    try {
        fs.mkdirSync(group);
        fs.writeFileSync(path.join(group, "cpu.cfs_period_us"), "100000");
        fs.writeFileSync(path.join(group, "cpu.cfs_quota_us"), String(percent * 1000));
        fs.writeFileSync(path.join(group, "cgroup.procs"), String(pid));
    } catch (error) {
        throw new Error(`cannot put llama-server under a CPU quota (${group}): ${error.message}`);
    }
    // A cgroup folder goes with rmdir alone (its control files cannot be deleted), once no process is left in it.
    return () => fs.rmdirSync(group);
}

async function startModelServer(folder) {
    if (process.env.ZENFOLD_E2E_DEV_STAND_IN) return startStandIn(folder);
    const port = await freePort();
    const child = spawn(
        llamaServer,
        ["--model", tinyModel, "--host", "127.0.0.1", "--port", String(port), "--ctx-size", "2048", "--parallel", "1"],
        { stdio: ["ignore", "ignore", "ignore"], env: { ...process.env, LLAMA_ARG_THREADS: "1" } },
    );
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${url}/health`).catch(() => null))?.ok, {
        timeoutMs: 60000,
        what: "llama-server to load its model",
    });
    const release = limitCpu(child.pid, QUOTA_PERCENT);
    return {
        url,
        async stop() {
            if (child.exitCode === null) {
                child.kill("SIGTERM");
                await new Promise((resolve) => child.on("exit", resolve));
            }
            release();
        },
    };
}

// Only while developing on a machine without a built llama-server: the stand-in, answering slowly.
async function startStandIn(folder) {
    const control = path.join(folder, "control.json");
    fs.writeFileSync(control, JSON.stringify({ mode: "slow", delay_ms: 2500 }));
    const model = path.join(folder, "stand-in.gguf");
    fs.writeFileSync(model, "stand-in");
    const port = await freePort();
    const child = spawn(
        process.env.ZENFOLD_E2E_DEV_STAND_IN,
        ["--model", model, "--host", "127.0.0.1", "--port", String(port), "--ctx-size", "2048"],
        { stdio: "ignore", env: { ...process.env, ZENFOLD_STAND_IN_CONTROL: control } },
    );
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${url}/health`).catch(() => null))?.ok, { what: "the stand-in" });
    return { url, stop: async () => child.kill("SIGTERM") };
}

const stagesShown = (driver) =>
    driver.executeScript(`
    return Array.from(document.querySelectorAll('#in-progress li')).map((li) => ({
      name: li.dataset.name, stage: li.dataset.stage,
      words: li.querySelector('.progress-stage').textContent,
    }));`);

const listen = (driver) =>
    driver.executeScript(`
    window.seen = [];
    for (const name of ['file-stage', 'file-left', 'batch-done']) {
      window.__ZENFOLD__.listen(name, (payload) => window.seen.push([name, payload]));
    }`);

test(
    "files in progress show their stages, survive a reload, can be filed by rules now, and end in a notification",
    // The waits inside end on a lack of progress; this is only the last resort for a test that hangs.
    { skip, timeout: 1500000 },
    async () => {
        const home = makeHome("in-progress");
        const place = { home: home.home, env: home.env, root: home.root };
        // The keyword rules choose Work for these names (no category is part of them).
        const library = placeLibrary(place, ["Work", "Invoices", "Other"]);
        const server = await startModelServer(home.root);
        const bus = await startBus(home.root);
        const config = JSON.parse(fs.readFileSync(configPath(place), "utf8"));
        fs.writeFileSync(
            configPath(place),
            JSON.stringify({ ...config, inferenceUrl: server.url, inferenceModel: "tiny" }),
        );
        const downloads = path.join(home.home, "Downloads");
        fs.mkdirSync(downloads);
        const names = ["doc-a.txt", "doc-b.txt", "doc-c.txt", "doc-d.txt", "doc-e.txt", "doc-f.txt"];
        for (const name of names) {
            fs.writeFileSync(path.join(downloads, name), `${SECRET} ${name}\n${"Amount due 120 EUR. ".repeat(20)}\n`);
        }
        let notifications;
        try {
            await withApp(
                "in-progress",
                async ({ app, driver, display }) => {
                    notifications = await startNotificationServer(display, bus.address, home.home);
                    await waitText(driver, "Drop Files Here");
                    await waitFor(async () => (await innerSize(driver))[0] === 500, { what: "the main window size" });
                    await listen(driver);
                    const moved = await invoke(driver, "move_files", {
                        sources: names.map((name) => path.join(downloads, name)),
                        destinationDir: path.join(library, ".tmp"),
                    });
                    assert.equal(moved.ok?.length, 6, JSON.stringify(moved));

                    // Six rows: one with the model, the others waiting in line behind it.
                    const busy = await waitFor(
                        async () => {
                            const rows = await stagesShown(driver);
                            const modelStage = ["summarising", "choosing category"].includes(rows[0]?.stage);
                            return rows.length === 6 && modelStage && rows[5].stage === "waiting" ? rows : null;
                        },
                        { what: "six files in progress, one with the model", timeoutMs: 30000 },
                    );
                    assert.equal(busy[1].words, "Waiting, 1st in line", JSON.stringify(busy));
                    assert.match(await driver.findElement({ css: "#batch-line" }).getText(), /^0 of 6 filed/);
                    // The screenshot shows the last painted frame: wait for two frames, then a moment.
                    await driver.executeAsyncScript(
                        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
                    );
                    await sleep(1000);
                    await screenshot(driver, "in-progress");

                    // Once the first file has been measured, every row has its time left, and so has the batch.
                    // The waits below last as long as the files move through their stages (the events the page
                    // receives), however slow the machine.
                    const moving = () => driver.executeScript("return window.seen.length");
                    const line = await waitWhileProgressing(
                        async () => {
                            const text = await driver.findElement({ css: "#batch-line" }).getText();
                            return /^\d of 6 filed, (about \d+ min|under a minute) left$/.test(text) ? text : null;
                        },
                        moving,
                        { what: "the batch line with the time left" },
                    );
                    assert.ok(line);
                    await driver.executeAsyncScript(
                        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
                    );
                    await sleep(1000);
                    await screenshot(driver, "in-progress-estimates");

                    // A reload reads the same list back.
                    const before = await stagesShown(driver);
                    await driver.navigate().refresh();
                    await waitFor(
                        () => driver.executeScript('return document.readyState === "complete" && !!window.__ZENFOLD__'),
                        { what: "the reloaded page" },
                    );
                    const after = await waitFor(
                        async () => {
                            const rows = await stagesShown(driver);
                            return rows.length > 0 ? rows : null;
                        },
                        { what: "the list after the reload" },
                    );
                    const listed = (await invoke(driver, "list_in_progress")).ok.map((item) => item.name);
                    assert.deepEqual(
                        after.map((row) => row.name),
                        listed,
                    );
                    assert.ok(
                        after.every((row) => before.some((old) => old.name === row.name)),
                        JSON.stringify({ before, after }),
                    );
                    await listen(driver);

                    // "File by rules now" on the last file waiting (it leaves the queue for the model) and on the file with the
                    // model (its request is stopped): both are in the rules' folder at once.
                    const waiting = after[after.length - 1];
                    assert.equal(waiting.stage, "waiting");
                    const started = Date.now();
                    await driver.findElement({ css: `li[data-name="${waiting.name}"] .progress-rules` }).click();
                    await waitPath(path.join(library, "Work", waiting.name));
                    const withModel = await waitFor(
                        async () => {
                            const rows = await stagesShown(driver);
                            return rows.find((row) => row.stage === "summarising" || row.stage === "choosing category");
                        },
                        { what: "a file with the model", timeoutMs: 60000 },
                    );
                    await driver.findElement({ css: `li[data-name="${withModel.name}"] .progress-rules` }).click();
                    await waitPath(path.join(library, "Work", withModel.name));
                    assert.ok(Date.now() - started < 15000, `filed by the rules in ${Date.now() - started} ms`);
                    const journal = (await invoke(driver, "list_filings", { limit: 10, offset: 0 })).ok;
                    for (const name of [waiting.name, withModel.name]) {
                        const record = journal.find((item) => path.basename(item.path) === name);
                        assert.equal(record?.decided_by, "rules", JSON.stringify(journal));
                        assert.equal(record.reason, "Filed by the keyword rules at the user's request");
                    }
                    // A file already filed, and one never dropped, are refused in words.
                    const unknown = await invoke(driver, "file_by_rules_now", { name: "never-dropped.txt" });
                    assert.equal(unknown.error, 'No file named "never-dropped.txt" is waiting to be filed');

                    // The window goes to the background before the batch ends: the pointer leaves it (without a window manager
                    // the keyboard follows the pointer) and the focus goes to the screen's root window under it.
                    xdotool(display, "mousemove", "1270", "1010");
                    const root = /WINDOW=(\d+)/.exec(xdotool(display, "getmouselocation", "--shell"))[1];
                    xdotool(display, "windowfocus", root);
                    const done = await waitWhileProgressing(
                        async () =>
                            (
                                await driver.executeScript('return window.seen.find(([name]) => name === "batch-done")')
                            )?.[1],
                        moving,
                        { what: "the batch to be done", intervalMs: 500 },
                    );
                    assert.equal(await driver.executeScript('return document.querySelector("#in-progress")'), null);
                    const seen = await driver.executeScript("return window.seen");
                    const modelFiled = names.filter((name) => name !== waiting.name && name !== withModel.name);
                    // The tiny model picks any of the categories (the answer's schema allows only those).
                    const filings = (await invoke(driver, "list_filings", { limit: 10, offset: 0 })).ok;
                    for (const name of modelFiled) {
                        const record = filings.find((item) => path.basename(item.path) === name);
                        assert.equal(record?.decided_by, "model", JSON.stringify(filings));
                        assert.ok(fs.existsSync(record.path), record.path);
                    }
                    assert.deepEqual(
                        { filed: done.filed, by_model: done.by_model, by_rules: done.by_rules, notify: done.notify },
                        { filed: 6, by_model: 4, by_rules: 2, notify: true },
                    );
                    // Each file the model filed after the reload went through the model stages, with progress, and the files
                    // after the first measured one had an estimate.
                    const stagesOf = (name) =>
                        seen.filter(([event, p]) => event === "file-stage" && p.name === name).map(([, p]) => p);
                    // The last of them still waiting after the reload (a fast machine may have filed every other
                    // one before it): it was waiting already, and positions that merely move up send nothing.
                    const waitedAfterReload = modelFiled.filter((name) =>
                        after.some((row) => row.name === name && row.stage === "waiting"),
                    );
                    const last = waitedAfterReload[waitedAfterReload.length - 1];
                    if (last !== undefined) {
                        assert.deepEqual(
                            [...new Set(stagesOf(last).map((p) => p.stage))].filter((stage) => stage !== "waiting"),
                            ["summarising", "choosing category", "filing"],
                            JSON.stringify({ after, stages: stagesOf(last) }),
                        );
                    }
                    // (WebDriver does not keep the order of keys: it is read in the page.)
                    const keyOrders = await driver.executeScript(
                        'return [...new Set(window.seen.filter(([n]) => n === "file-stage").map(([, p]) => Object.keys(p).join()))]',
                    );
                    assert.deepEqual(keyOrders, ["name,stage,position,since,progress,estimate_s"]);
                    for (const p of seen.filter(([event]) => event === "file-stage").map(([, p]) => p)) {
                        if (p.progress !== null) assert.ok(p.progress >= 0 && p.progress <= 1, JSON.stringify(p));
                    }
                    if (last !== undefined) {
                        assert.ok(
                            stagesOf(last).some((p) => p.estimate_s !== null),
                            JSON.stringify(stagesOf(last)),
                        );
                    }
                    assert.ok(!JSON.stringify(seen).includes(SECRET), "no document text in the events");
                    assert.ok(!JSON.stringify(seen).includes("Amount due"), "no document text in the events");

                    // The notification reached the notification server, with the counts.
                    await waitFor(
                        () => notifications.monitored().includes("6 files filed: 4 by the model, 2 by keyword rules"),
                        {
                            what: `the Notify call (${notifications.monitored().slice(-400)})`,
                            timeoutMs: 10000,
                        },
                    );
                    // Its default action (a click) brings the main window to the front: the focus goes to it.
                    await waitFor(() => notifications.displayed() === 1, { what: "dunst to show the notification" });
                    notifications.click();
                    const windows = xdotool(display, "search", "--pid", String(app.pid)).trim().split("\n");
                    await waitFor(() => windows.includes(xdotool(display, "getwindowfocus").trim()), {
                        what: "the main window to have the focus",
                    });
                },
                { home: place, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, ZENFOLD_INFERENCE_SLOTS: "1" } },
            );
        } finally {
            notifications?.stop();
            bus.stop();
            await server.stop();
        }
        assert.ok(appDataDir(place));
    },
);
