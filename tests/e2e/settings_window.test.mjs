// The settings window opened from the gear: adding a category, merging one into another, restoring the defaults.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { makeHome, screenshot, waitFor, withApp } from "./harness.mjs";
import {
    By,
    bodyText,
    click,
    exists,
    find,
    openSettingsWindow,
    placeLibrary,
    placeModel,
    readConfig,
    type,
    waitPath,
    waitText,
} from "./ui_helpers.mjs";

const rows = (driver) =>
    driver.executeScript('return [...document.querySelectorAll(".category-row")].map((r) => r.dataset.category)');

test("settings: add a category, merge one into another, restore the defaults", async () => {
    const home = makeHome("ui-settings");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    const library = placeLibrary(place, ["Legal", "Work", "Recipes", "Other"]);
    fs.writeFileSync(path.join(library, "Recipes", "pancakes.txt"), "flour, eggs, milk");

    await withApp(
        "ui-settings",
        async ({ app, driver }) => {
            await waitText(driver, "Drop Files Here");
            await openSettingsWindow(driver);
            assert.equal(await driver.getTitle(), "Zenfold Settings");
            await screenshot(driver, "ui-09-settings-general");

            await click(driver, "#tab-categories");
            await waitFor(async () => (await rows(driver)).length === 4, { what: "the category list" });
            assert.deepEqual(await rows(driver), ["Legal", "Work", "Recipes", "Other"]);
            assert.equal((await driver.findElements(By.css('[data-category="Other"] .remove-button'))).length, 0);
            await screenshot(driver, "ui-10-settings-categories");

            // Add: trimmed, folder made, saved.
            await type(driver, "#new-category", "  Travel Plans ");
            await click(driver, "#add-category");
            await waitFor(async () => (await rows(driver)).includes("Travel Plans"), { what: "the new row" });
            assert.ok(fs.statSync(path.join(library, "Travel Plans")).isDirectory());
            await waitFor(() => readConfig(app).categories.includes("Travel Plans"), { what: "the saved category" });
            assert.equal(await find(driver, "#new-category").getAttribute("value"), "");

            // Merge Recipes into Work: the drop-down never offers the source; Confirm waits for a target.
            await click(driver, '[data-category="Recipes"] .remove-button');
            await waitText(driver, "Merge Category");
            assert.match(await bodyText(driver), /Files from "Recipes" will be moved to:/);
            const options = await driver.executeScript(
                'return [...document.querySelectorAll("#merge-target option")].map((o) => [o.value, o.textContent, o.disabled])',
            );
            assert.deepEqual(options, [
                ["", "Select a category", true],
                ["Legal", "Legal", false],
                ["Work", "Work", false],
                ["Other", "Other", false],
                ["Travel Plans", "Travel Plans", false],
            ]);
            assert.equal(await find(driver, "#merge-confirm").isEnabled(), false);
            await screenshot(driver, "ui-11-settings-merge");
            await find(driver, '#merge-target option[value="Work"]').click();
            await click(driver, "#merge-confirm");
            await waitFor(async () => !(await exists(driver, "#merge-dialog")), { what: "the dialog to close" });
            assert.deepEqual(await rows(driver), ["Legal", "Work", "Other", "Travel Plans"]);
            await waitPath(path.join(library, "Work", "pancakes.txt"));
            await waitPath(path.join(library, "Recipes"), { gone: true });
            await waitFor(() => !readConfig(app).categories.includes("Recipes"), { what: "the merge to be saved" });

            // Restore: the ten defaults and Other; no folder is made, none removed.
            await click(driver, "#restore-defaults");
            const defaults = [
                "Taxes",
                "Travel",
                "Work Applications",
                "Invoices",
                "Receipts",
                "Documents",
                "Images",
                "Videos",
                "Music",
                "Downloads",
                "Other",
            ];
            await waitFor(async () => (await rows(driver)).length === 11, { what: "the restored list" });
            assert.deepEqual(await rows(driver), defaults);
            await waitFor(() => readConfig(app).categories.length === 11, { what: "the restored list to be saved" });
            assert.deepEqual(readConfig(app).categories, defaults);
            assert.ok(!fs.existsSync(path.join(library, "Taxes")), "restoring makes no folder");
            assert.ok(fs.existsSync(path.join(library, "Travel Plans")), "restoring removes no folder");
            await screenshot(driver, "ui-12-settings-restored");

            // Launch at login: saved, then the login item follows.
            await click(driver, "#tab-general");
            await driver.executeScript("document.querySelector(\"[aria-label='Launch at Login']\").click()");
            const entry = path.join(app.env.XDG_CONFIG_HOME, "autostart", "zenfold.desktop");
            await waitPath(entry);
            assert.equal(readConfig(app).launchAtLogin, true);
        },
        { home },
    );
});
