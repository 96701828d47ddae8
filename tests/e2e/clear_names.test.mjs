// "Give Files Clear Names": with the switch on, a dropped file is filed under a name from its content (here the
// keyword rules' name: the app has no llama-server beside it, so the date in the text goes in front of the file's
// own name), "Recently filed" shows the new name with the original on hover, and Undo brings the file back to where
// it was dropped under its original name. With "Review Before Filing" on too, the name is typed in the row.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { makeHome, screenshot, sleep, waitFor, withApp } from "./harness.mjs";
import { By, configPath, dragFiles, Key, placeLibrary, placeModel, waitPath, waitText } from "./ui_helpers.mjs";

const dragSource = process.env.ZENFOLD_DRAG_SOURCE || path.resolve("../../build/dev/tests/e2e/zenfold-drag-source");

test("a file dropped with clear names on is listed under its new name, and Undo restores the original", async () => {
    const home = makeHome("clear-names");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    const library = placeLibrary(place, ["Work", "Other"]);
    const config = JSON.parse(fs.readFileSync(configPath(place), "utf8"));
    fs.writeFileSync(configPath(place), JSON.stringify({ ...config, renameFiles: true }, null, 2));
    const downloads = path.join(home.home, "Downloads");
    fs.mkdirSync(downloads);
    const text = "Northwind Energy\nInvoice of 02.03.2026\nAmount due: 120 EUR\n";
    fs.writeFileSync(path.join(downloads, "scan0001.txt"), text);
    const renamed = "2026-03-02 scan0001.txt";

    await withApp(
        "clear-names",
        async ({ driver, display }) => {
            await waitText(driver, "Drop Files Here");
            await dragFiles(display, dragSource, [path.join(downloads, "scan0001.txt")], [250, 230]);
            await waitPath(path.join(library, "Work", renamed));
            const row = await waitFor(
                async () => {
                    const rows = await driver.findElements(By.css("#recently-filed li"));
                    return rows.length === 1 ? rows[0] : null;
                },
                { what: "the row in Recently filed" },
            );
            const name = await row.findElement(By.css(".filed-name"));
            assert.equal(await driver.executeScript("return arguments[0].textContent", name), renamed);
            assert.equal(
                await name.getAttribute("title"),
                `${path.join(library, "Work", renamed)}\nOriginally "scan0001.txt"`,
            );
            await sleep(500); // the screenshot shows the last painted frame
            await screenshot(driver, "clear-names");

            await row.findElement(By.css(".filed-undo")).click();
            await waitPath(path.join(downloads, "scan0001.txt"));
            assert.equal(fs.readFileSync(path.join(downloads, "scan0001.txt"), "utf8"), text);
            assert.ok(!fs.existsSync(path.join(library, "Work", renamed)), "the filed copy is gone");
            const undoText = () =>
                driver.executeScript("return document.querySelector('#recently-filed li .filed-undo').textContent");
            await waitFor(async () => (await undoText()) === "Undone", {
                what: "the row to read Undone",
            });
        },
        { home, env: {} },
    );
});

test("with review on, a name typed in the row files the file under it, and Undo restores the original", async () => {
    const home = makeHome("clear-names-review");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    const library = placeLibrary(place, ["Work", "Other"]);
    const config = JSON.parse(fs.readFileSync(configPath(place), "utf8"));
    fs.writeFileSync(
        configPath(place),
        JSON.stringify({ ...config, reviewBeforeFiling: true, renameFiles: true }, null, 2),
    );
    const downloads = path.join(home.home, "Downloads");
    fs.mkdirSync(downloads);
    const text = "Northwind Energy\nInvoice of 02.03.2026\nAmount due: 120 EUR\n";
    fs.writeFileSync(path.join(downloads, "scan0001.txt"), text);
    const typed = "Northwind Energy invoice March";

    await withApp(
        "clear-names-review",
        async ({ driver, display }) => {
            await waitText(driver, "Drop Files Here");
            await dragFiles(display, dragSource, [path.join(downloads, "scan0001.txt")], [250, 230]);
            const field = await waitFor(
                async () => {
                    const fields = await driver.findElements(By.css("#to-review .review-new-name"));
                    return fields.length === 1 ? fields[0] : null;
                },
                { what: "the name field in To review", timeoutMs: 30000 },
            );
            const value = () => driver.executeScript("return arguments[0].value", field);
            // Typed over the whole name: WebKit's driver leaves Ctrl held after a chord, so the text is selected here.
            const typeName = async (...keys) => {
                await driver.executeScript("arguments[0].select()", field);
                await field.sendKeys(...keys);
            };
            assert.equal(await value(), "2026-03-02 scan0001.txt");
            assert.equal(await field.getAttribute("aria-label"), "Name to file scan0001.txt under");

            // Refused in words at the row; Escape puts the proposed name back.
            await typeName("Northwind/March", Key.ENTER);
            const alert = await waitFor(
                async () => {
                    const found = await driver.findElements(By.css("#to-review .review-row [role=alert]"));
                    return found.length === 1 ? found[0] : null;
                },
                { what: "the refusal at the row" },
            );
            await sleep(500);
            await screenshot(driver, "clear-names-review-refused");
            // As the page holds it: WebKit's driver reads rendered text, which can lag behind under load.
            assert.equal(
                await driver.executeScript("return arguments[0].textContent", alert),
                "A name cannot contain '/'",
            );
            assert.equal(await field.getAttribute("aria-invalid"), "true");
            await field.sendKeys(Key.ESCAPE);
            await waitFor(async () => (await value()) === "2026-03-02 scan0001.txt", { what: "the proposed name" });
            assert.deepEqual(fs.readdirSync(path.join(library, "Work")), []);

            await typeName(typed, Key.ENTER);
            await waitPath(path.join(library, "Work", `${typed}.txt`));
            assert.equal(fs.readFileSync(path.join(library, "Work", `${typed}.txt`), "utf8"), text);
            const row = await waitFor(
                async () => {
                    const rows = await driver.findElements(By.css("#recently-filed li"));
                    return rows.length === 1 ? rows[0] : null;
                },
                { what: "the row in Recently filed" },
            );
            const name = await row.findElement(By.css(".filed-name"));
            // The row shortens a long name in its middle; the tooltip has it whole.
            assert.match(await driver.executeScript("return arguments[0].textContent", name), /^Northwind Energ/);
            assert.equal(
                await name.getAttribute("title"),
                `${path.join(library, "Work", `${typed}.txt`)}\nOriginally "scan0001.txt"`,
            );

            await row.findElement(By.css(".filed-undo")).click();
            await waitPath(path.join(downloads, "scan0001.txt"));
            assert.equal(fs.readFileSync(path.join(downloads, "scan0001.txt"), "utf8"), text);
            assert.ok(!fs.existsSync(path.join(library, "Work", `${typed}.txt`)), "the filed copy is gone");
        },
        { home, env: {} },
    );
});
