// The model screen against a loopback model host: a download cut off half way fails with the reason, keeps what
// it has, and "Try Again" resumes from there to a verified model.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { freePort, screenshot, waitFor, withApp } from "./harness.mjs";
import { MODEL_NAME, appDataDir, click, exists, waitText } from "./ui_helpers.mjs";

const hostPath = process.env.ZENFOLD_MODEL_HOST;
const appPath = process.env.ZENFOLD_MODEL_HOST_APP;

// Starts zenfold-model-host on `port` and resolves once it listens.
function startHost(file, port, extra = []) {
    const child = spawn(hostPath, ["--file", file, "--port", String(port), ...extra], {
        stdio: ["ignore", "pipe", "inherit"],
    });
    return new Promise((resolve, reject) => {
        child.stdout.once("data", () => resolve(child));
        child.once("exit", (code) => reject(new Error(`model host exited with ${code}`)));
    });
}

function stopHost(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null) {
            resolve();
            return;
        }
        child.once("exit", resolve);
        child.kill("SIGTERM");
    });
}

test(
    "an interrupted download resumes where it stopped and ends verified",
    { skip: !hostPath || !appPath },
    async () => {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zenfold-model-"));
        const source = path.join(dir, "model.gguf");
        const bytes = Buffer.concat([Buffer.from("GGUF"), crypto.randomBytes(6 * 1024 * 1024 - 4)]);
        fs.writeFileSync(source, bytes);
        const port = await freePort();
        let host = await startHost(source, port, ["--fault", "drop-mid-body", "--drop-after", String(2 * 1024 * 1024)]);
        try {
            await withApp(
                "ui-model-download",
                async ({ app, driver }) => {
                    await waitText(driver, "Welcome");
                    await driver.executeScript(
                        `localStorage.setItem('zenfold-setup-config', JSON.stringify({ currentStep: 'model', directoryPath: ${JSON.stringify(app.home)} }));`,
                    );
                    await driver.navigate().refresh();
                    await waitFor(
                        () => driver.executeScript('return document.readyState === "complete" && !!window.__ZENFOLD__'),
                        {
                            what: "the page to load",
                        },
                    );
                    // Every progress record the page receives, to see what the resumed download starts from.
                    await driver.executeScript(
                        `window.__progress = []; window.__ZENFOLD__.listen('model-download-progress', (p) => window.__progress.push(p));`,
                    );
                    await click(driver, "#start-download");
                    await waitText(driver, "Failed to start download: Download error");
                    assert.ok(await exists(driver, "#try-again"), '"Try Again" is offered');
                    await screenshot(driver, "ui-10-download-cut");

                    const partial = path.join(appDataDir(app), "models", MODEL_NAME.replace(/\.gguf$/, ".partial"));
                    const kept = fs.statSync(partial).size;
                    assert.ok(kept > 0 && kept < bytes.length, `the partial download is kept (${kept} bytes)`);

                    await stopHost(host);
                    host = await startHost(source, port);
                    await click(driver, "#try-again");
                    await waitText(driver, "AI Model Installed & Verified! ✅");
                    await screenshot(driver, "ui-11-download-resumed");

                    const progress = await driver.executeScript("return window.__progress");
                    const resumed = progress.find((p) => p.status === "resuming");
                    assert.ok(resumed, "the second attempt starts by resuming");
                    assert.equal(resumed.downloaded, kept);
                    assert.equal(progress.at(-1).status, "completed");
                    assert.ok(
                        fs.readFileSync(path.join(appDataDir(app), "models", MODEL_NAME)).equals(bytes),
                        "the model is whole",
                    );
                    assert.ok(!fs.existsSync(partial), "the partial file became the model");
                },
                {
                    executable: appPath,
                    env: {
                        ZENFOLD_TEST_MODEL_URL: `http://127.0.0.1:${port}/model.gguf`,
                        ZENFOLD_TEST_MODEL_SHA256: crypto.createHash("sha256").update(bytes).digest("hex"),
                        ZENFOLD_TEST_MODEL_SIZE: String(bytes.length),
                    },
                },
            );
        } finally {
            await stopHost(host);
            fs.rmSync(dir, { recursive: true, force: true });
        }
    },
);
