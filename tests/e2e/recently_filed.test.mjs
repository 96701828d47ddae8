// "Recently filed": files dropped from another application show up under the drop zone with their categories
// (keyword rules: the app has no llama-server beside it), one is undone back to where it was dropped with the same
// bytes, one is moved to another category ("Move to…"), and the list is read again from the journal after a
// restart.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { makeHome, screenshot, sleep, waitFor, withApp } from "./harness.mjs";
import { appDataDir, By, dragFiles, innerSize, placeLibrary, placeModel, waitPath, waitText } from "./ui_helpers.mjs";

const dragSource = process.env.ZENFOLD_DRAG_SOURCE || path.resolve("../../build/dev/tests/e2e/zenfold-drag-source");

// The rows as the user reads them: name, category, mark, undo button text.
const rows = (driver) =>
    driver.executeScript(`
    return Array.from(document.querySelectorAll('#recently-filed li')).map((li) => ({
      name: li.querySelector('.filed-name').textContent,
      category: li.querySelector('.filed-category').textContent,
      mark: li.querySelector('.filed-mark').textContent,
      undo: li.querySelector('.filed-undo').textContent,
    }));`);

test("dropped files are listed with their categories, and one is undone back to where it was dropped", async () => {
    const home = makeHome("recently-filed");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    const library = placeLibrary(place, ["Work", "Legal", "Other"]);
    const downloads = path.join(home.home, "Downloads");
    fs.mkdirSync(downloads);
    // Every byte value, so "the same bytes" means it (a kind without a text reader, as .txt must be UTF-8).
    const contractBytes = Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7) % 256));
    const files = {
        "legal contract.bin": contractBytes,
        "my mother's letter.txt": Buffer.from("Dear child,\n"),
        "budget.txt": Buffer.from("rent 900\n"),
    };
    const expected = { "legal contract.bin": "Legal", "my mother's letter.txt": "Other", "budget.txt": "Work" };
    for (const [name, bytes] of Object.entries(files)) {
        fs.writeFileSync(path.join(downloads, name), bytes);
    }

    const keep = process.env.ZENFOLD_E2E_KEEP;
    process.env.ZENFOLD_E2E_KEEP = "1"; // the second run uses the same home
    try {
        await withApp(
            "recently-filed",
            async ({ driver, display }) => {
                await waitText(driver, "Drop Files Here");
                await waitFor(async () => (await innerSize(driver))[0] === 500, { what: "the main window size" });
                await dragFiles(
                    display,
                    dragSource,
                    Object.keys(files).map((name) => path.join(downloads, name)),
                    [250, 230],
                );
                await waitText(driver, "3 files moved successfully");
                for (const [name, category] of Object.entries(expected)) {
                    await waitPath(path.join(library, category, name));
                }
                // Within a second of the last file reaching its folder, all three are listed.
                const listed = await waitFor(async () => ((await rows(driver)).length === 3 ? rows(driver) : null), {
                    what: "three rows in Recently filed",
                    timeoutMs: 1000,
                    intervalMs: 50,
                });
                assert.deepEqual(
                    Object.fromEntries(listed.map((row) => [row.name, row.category])),
                    expected,
                    JSON.stringify(listed),
                );
                assert.ok(
                    listed.every((row) => row.mark === "Rules" && row.undo === "Undo"),
                    JSON.stringify(listed),
                );
                await waitText(driver, "Recently filed");
                // Everything stays inside the window: the list ends above its bottom edge, and the drop zone's texts,
                // message and button fit inside its border.
                const fits = await driver.executeScript(`
          const zone = document.querySelector('#drop-zone');
          return [document.querySelector('#recently-filed').getBoundingClientRect().bottom <= window.innerHeight,
                  zone.scrollHeight <= zone.clientHeight];`);
                assert.deepEqual(fits, [true, true], "the list and the drop zone fit in the window");
                await sleep(500); // the screenshot shows the last painted frame
                await screenshot(driver, "recently-filed");

                // Undo the contract: it goes back to Downloads, byte for byte.
                const index = (await rows(driver)).findIndex((r) => r.name === "legal contract.bin");
                const row = (await driver.findElements(By.css("#recently-filed li")))[index];
                await row.findElement(By.css(".filed-undo")).click();
                await waitPath(path.join(downloads, "legal contract.bin"));
                assert.deepEqual(fs.readFileSync(path.join(downloads, "legal contract.bin")), contractBytes);
                assert.ok(!fs.existsSync(path.join(library, "Legal", "legal contract.bin")), "the filed copy is gone");
                await waitFor(
                    async () => (await rows(driver)).find((r) => r.name === "legal contract.bin")?.undo === "Undone",
                    { what: "the row to read Undone" },
                );
                await sleep(500);
                await screenshot(driver, "recently-filed-undone");

                // "Move to…" the budget: it goes to Other, the row says so, and the rules learn its name.
                const budget = (await rows(driver)).findIndex((r) => r.name === "budget.txt");
                const budgetRow = (await driver.findElements(By.css("#recently-filed li")))[budget];
                await budgetRow.findElement(By.css('.filed-move option[value="Other"]')).click();
                await waitPath(path.join(library, "Other", "budget.txt"));
                assert.ok(!fs.existsSync(path.join(library, "Work", "budget.txt")), "moved, not copied");
                await waitFor(
                    async () => (await rows(driver)).find((r) => r.name === "budget.txt")?.category === "Other",
                    {
                        what: "the row to show the new category",
                    },
                );
                expected["budget.txt"] = "Other";
                await sleep(500);
                await screenshot(driver, "recently-filed-moved");
                const rules = JSON.parse(fs.readFileSync(path.join(appDataDir(place), "rules.json"), "utf8"));
                assert.deepEqual(rules, { rules: [{ word: "budget", category: "Other" }] });
            },
            { home, env: {} },
        );
    } finally {
        if (keep === undefined) {
            delete process.env.ZENFOLD_E2E_KEEP;
        } else {
            process.env.ZENFOLD_E2E_KEEP = keep;
        }
    }

    // After a restart the list comes back from the journal, the undo included.
    const journal = path.join(appDataDir(place), "journal.jsonl");
    assert.equal(fs.statSync(journal).mode & 0o777, 0o600);
    await withApp(
        "recently-filed-restart",
        async ({ driver }) => {
            const listed = await waitFor(async () => ((await rows(driver)).length === 3 ? rows(driver) : null), {
                what: "the list after a restart",
            });
            assert.deepEqual(
                Object.fromEntries(listed.map((row) => [row.name, row.category])),
                expected,
                JSON.stringify(listed),
            );
            assert.equal(listed.find((r) => r.name === "legal contract.bin").undo, "Undone");
        },
        { home, env: {} },
    );
});
