// Onboarding as a user goes through it: from "Welcome" to the main screen, a corrupt model, and a restart in the
// middle that comes back at the same step.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { makeHome, screenshot, startApp, startSession, startXvfb, stopApp, waitFor, withApp } from "./harness.mjs";
import {
    Key,
    bodyText,
    click,
    exists,
    find,
    innerSize,
    placeModel,
    readConfig,
    type,
    waitText,
} from "./ui_helpers.mjs";

const waitPage = (driver) =>
    waitFor(() => driver.executeScript('return document.readyState === "complete" && !!window.__ZENFOLD__'), {
        what: "the page to load",
    });

test('a first run goes from "Welcome" to the main screen and leaves the library and config.json', async () => {
    await withApp("ui-first-run", async ({ app, driver }) => {
        placeModel(app);

        await waitText(driver, "Welcome");
        assert.deepEqual(await innerSize(driver), [700, 600]);
        assert.equal(await find(driver, "#continue").isEnabled(), false);
        await screenshot(driver, "ui-01-welcome");

        await type(driver, "#username", "  Ada  ");
        await type(driver, "#user-info", "I write software. ".repeat(9)); // 162 characters: cut to 100
        assert.equal((await find(driver, "#user-info").getAttribute("value")).length, 100);
        assert.match(await bodyText(driver), /100\/100/);
        await click(driver, "#continue");

        await waitText(driver, "Choose Categories");
        assert.match(await bodyText(driver), /Please select 3 more categories/);
        await click(driver, '[data-category="legal"]');
        await click(driver, '[data-category="work"]');
        assert.match(await bodyText(driver), /Please select 1 more category/);
        await type(driver, "#custom-category", `  Recipes ${Key.ENTER}`);
        await waitFor(async () => !(await bodyText(driver)).includes("Please select"), { what: "three chosen" });
        assert.equal(await find(driver, "#custom-category").isEnabled(), false, "the input is disabled at three");
        await screenshot(driver, "ui-02-categories");
        await click(driver, "#continue");

        await waitText(driver, "AI Model Installed & Verified! ✅");
        assert.match(await bodyText(driver), /Files will be sorted securely on your device\./);
        await screenshot(driver, "ui-03-model-installed");
        await click(driver, "#continue");

        await waitText(driver, "Configure Settings");
        await screenshot(driver, "ui-04-settings");
        await click(driver, "#finish");

        await waitText(driver, "Drop Files Here");
        await waitFor(async () => (await innerSize(driver))[0] === 500, { what: "the main window size" });
        assert.deepEqual(await innerSize(driver), [500, 450]);
        await screenshot(driver, "ui-05-main");

        const library = path.join(app.home, "Zenfold");
        for (const folder of [".tmp", "Legal", "Work", "Recipes", "Other"]) {
            assert.ok(fs.statSync(path.join(library, folder)).isDirectory(), `${folder} exists`);
        }
        assert.deepEqual(readConfig(app), {
            mainDirectory: library,
            categories: ["Legal", "Work", "Recipes", "Other"],
            useAICategories: true,
            monitorDownloads: false,
            launchAtLogin: true,
            setupComplete: true,
            username: "Ada",
            userInfo: "I write software. ".repeat(9).slice(0, 100).trim(),
        });
        assert.ok(fs.existsSync(path.join(app.env.XDG_CONFIG_HOME, "autostart", "zenfold.desktop")), "launch at login");
    });
});

test("a model that fails the quick check is rejected with the reason and offered again", async () => {
    await withApp("ui-corrupt-model", async ({ app, driver }) => {
        placeModel(app, { signature: false });
        await waitText(driver, "Welcome");
        await driver.executeScript(
            `localStorage.setItem('zenfold-setup-config', JSON.stringify({ currentStep: 'model', directoryPath: ${JSON.stringify(app.home)} }));`,
        );
        await driver.navigate().refresh();
        await waitPage(driver);
        await waitText(driver, "Failed to verify model: Invalid model file format: missing GGUF signature");
        assert.ok(await exists(driver, "#start-download"), '"Start Download" is offered');
        assert.ok(await exists(driver, "#try-again"), '"Try Again" is offered');
        assert.ok(!(await exists(driver, "#continue")), "no way forward");
        await screenshot(driver, "ui-06-model-corrupt");
    });
});

test("an app closed in the middle of onboarding comes back at the same step", async () => {
    const xvfb = await startXvfb();
    const home = makeHome("ui-resume");
    let app;
    try {
        app = await startApp({ name: "ui-resume", display: xvfb.display, home });
        let session = await startSession(app);
        let driver = session.driver;
        await waitPage(driver);
        await waitText(driver, "Welcome");
        await type(driver, "#username", "Ada");
        await type(driver, "#user-info", "I keep too many PDFs.");
        await click(driver, "#continue");
        await waitText(driver, "Choose Categories");
        await type(driver, "#custom-category", "Recipes");
        await click(driver, "#add-custom");
        await waitText(driver, "Please select 2 more categories");
        await session.stop();
        app.process.kill("SIGTERM");
        await app.exited;

        app = await startApp({ name: "ui-resume", display: xvfb.display, home });
        session = await startSession(app);
        driver = session.driver;
        await waitPage(driver);
        await waitText(driver, "Choose Categories");
        assert.ok(await exists(driver, '[data-category^="custom-"]'), "the custom category is still there");
        assert.match(await bodyText(driver), /Recipes/);
        assert.match(await bodyText(driver), /Please select 2 more categories/);
        await screenshot(driver, "ui-07-resumed");
        await click(driver, "#back");
        await waitText(driver, "Welcome");
        assert.equal(await find(driver, "#username").getAttribute("value"), "Ada");
        await session.stop();
    } finally {
        if (app) {
            await stopApp(app, "ui-resume");
        }
        await xvfb.stop();
    }
});
