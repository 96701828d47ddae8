// "Review Before Filing": switched on in Settings, four dropped files wait in "To review" (one of them bytes the
// library already holds), one row's category is changed, the duplicate is returned, "File all" files the rest, and
// the folders and "Recently filed" show it. The keyword rules decide (the app has no llama-server beside it).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { invoke, makeHome, outDir, screenshot, sleep, waitFor, withApp } from "./harness.mjs";
import {
    By,
    closeCurrentWindow,
    configPath,
    dragFiles,
    innerSize,
    openSettingsWindow,
    placeLibrary,
    placeModel,
    readConfig,
    startBus,
    startNotificationServer,
    waitPath,
    waitText,
    xdotool,
} from "./ui_helpers.mjs";

const dragSource = process.env.ZENFOLD_DRAG_SOURCE || path.resolve("../../build/dev/tests/e2e/zenfold-drag-source");

const reviewRows = (driver) =>
    driver.executeScript(`
    return Array.from(document.querySelectorAll('#to-review .review-row')).map((row) => ({
      id: row.dataset.id,
      name: row.querySelector('.review-name').firstChild.textContent,
      category: row.querySelector('.review-category').value,
      duplicate: row.querySelector('.review-duplicate')?.textContent ?? null,
      buttons: Array.from(row.querySelectorAll('button')).map((b) => b.textContent),
    }));`);

const filedRows = (driver) =>
    driver.executeScript(`
    return Array.from(document.querySelectorAll('#recently-filed li')).map((li) => ({
      name: li.querySelector('.filed-name').firstChild.textContent,
      category: li.querySelector('.filed-category').textContent,
    }));`);

test("review before filing: switched on, four files reviewed and filed in a few clicks", async () => {
    const home = makeHome("to-review");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    const library = placeLibrary(place, ["Invoices", "Work", "Other"]);
    const downloads = path.join(home.home, "Downloads");
    fs.mkdirSync(downloads);
    const write = (name, text) => {
        fs.writeFileSync(path.join(downloads, name), text);
        return path.join(downloads, name);
    };

    await withApp(
        "to-review",
        async ({ driver, display }) => {
            await waitText(driver, "Drop Files Here");
            await waitFor(async () => (await innerSize(driver))[0] === 500, { what: "the main window size" });
            // One invoice filed as today, before the switch.
            await dragFiles(display, dragSource, [write("invoice.pdf", "%PDF invoice 2024-001")], [250, 230]);
            await waitPath(path.join(library, "Invoices", "invoice.pdf"));

            // Switched on in Settings.
            const main = await driver.getWindowHandle();
            await openSettingsWindow(driver);
            const toggle = await driver.findElement(By.css('input[aria-label="Review Before Filing"]'));
            await driver.executeScript("arguments[0].click()", toggle);
            await waitFor(() => readConfig(place).reviewBeforeFiling === true, { what: "the saved switch" });
            await closeCurrentWindow(driver);
            await driver.switchTo().window(main);
            await waitFor(async () => (await driver.getAllWindowHandles()).length === 1, {
                what: "the settings window to close",
            });

            // Four files, one of them the same bytes as the filed invoice: none moves into a category.
            const dropped = [
                write("invoice copy.pdf", "%PDF invoice 2024-001"),
                write("work plan.txt", "plan"),
                write("other notes.txt", "notes"),
                write("receipt.txt", "a receipt"),
            ];
            await dragFiles(display, dragSource, dropped, [250, 230]);
            const listed = await waitFor(
                async () => ((await reviewRows(driver)).length === 4 ? reviewRows(driver) : null),
                { what: "four rows in To review", timeoutMs: 30000 },
            );
            for (const category of ["Invoices", "Work", "Other"]) {
                assert.deepEqual(
                    fs.readdirSync(path.join(library, category)),
                    category === "Invoices" ? ["invoice.pdf"] : [],
                    category,
                );
            }
            const duplicate = listed.find((row) => row.name === "invoice copy.pdf");
            assert.equal(duplicate.duplicate, "Already in Invoices as invoice.pdf");
            assert.deepEqual(duplicate.buttons, ["Return", "File"]);
            await waitText(driver, "File all (4)");
            await sleep(500);
            const shot = await screenshot(driver, "to-review");
            fs.copyFileSync(shot, path.join(outDir, "review-before-filing.png"));

            // The receipt goes to Other instead; the duplicate goes back to Downloads; "File all" files the rest.
            const receipt = listed.findIndex((row) => row.name === "receipt.txt");
            const receiptRow = (await driver.findElements(By.css("#to-review .review-row")))[receipt];
            await receiptRow.findElement(By.css('.review-category option[value="Other"]')).click();
            const dupIndex = listed.findIndex((row) => row.name === "invoice copy.pdf");
            const dupRow = (await driver.findElements(By.css("#to-review .review-row")))[dupIndex];
            await dupRow.findElement(By.css(".review-return")).click();
            await waitPath(path.join(downloads, "invoice copy.pdf"));
            await waitFor(async () => (await reviewRows(driver)).length === 3, { what: "three rows left" });
            // The changed row is filed on its own first, as the user chose.
            const left = await reviewRows(driver);
            const receiptAt = left.findIndex((row) => row.name === "receipt.txt");
            await (
                await driver.findElements(By.css("#to-review .review-row"))
            )[receiptAt]
                .findElement(By.css(".review-file"))
                .click();
            await waitPath(path.join(library, "Other", "receipt.txt"));
            await waitFor(async () => (await reviewRows(driver)).length === 2, { what: "two rows left" });
            await driver.findElement(By.css("#file-all")).click();
            await waitPath(path.join(library, "Work", "work plan.txt"));
            await waitPath(path.join(library, "Other", "other notes.txt"));
            await waitFor(async () => (await driver.findElements(By.css("#to-review"))).length === 0, {
                what: "the list to empty",
            });
            const filed = await waitFor(
                async () => ((await filedRows(driver)).length === 4 ? filedRows(driver) : null),
                { what: "four rows in Recently filed" },
            );
            assert.deepEqual(
                Object.fromEntries(filed.map((row) => [row.name, row.category])),
                {
                    "invoice.pdf": "Invoices",
                    "receipt.txt": "Other",
                    "work plan.txt": "Work",
                    "other notes.txt": "Other",
                },
                JSON.stringify(filed),
            );
            await sleep(500);
            await screenshot(driver, "to-review-filed");
        },
        { home, env: {} },
    );
});

// A batch that ends in proposals while the window is in the background: the real notification server is told how
// many files wait, and its click (the server's default action, as dunst sends it) brings the window back.
test("files kept for review in the background end in a notification that brings the window back", async () => {
    const home = makeHome("to-review-notified");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    const library = placeLibrary(place, ["Invoices", "Work", "Other"]);
    fs.writeFileSync(configPath(place), JSON.stringify({ ...readConfig(place), reviewBeforeFiling: true }));
    const downloads = path.join(home.home, "Downloads");
    fs.mkdirSync(downloads);
    const names = ["a.txt", "b.txt", "c.txt", "d.txt", "e.txt"];
    for (const name of names) {
        fs.writeFileSync(path.join(downloads, name), `notes ${name}`);
    }
    const bus = await startBus(home.root);
    let notifications;
    try {
        await withApp(
            "to-review-notified",
            async ({ app, driver, display }) => {
                notifications = await startNotificationServer(display, bus.address, home.home);
                await waitText(driver, "Drop Files Here");
                // Into the background: the pointer leaves the window (without a window manager the keyboard
                // follows the pointer) and the focus goes to the screen's root window.
                xdotool(display, "mousemove", "1270", "1010");
                const root = /WINDOW=(\d+)/.exec(xdotool(display, "getmouselocation", "--shell"))[1];
                xdotool(display, "windowfocus", root);
                const moved = await invoke(driver, "move_files", {
                    sources: names.map((name) => path.join(downloads, name)),
                    destinationDir: path.join(library, ".tmp"),
                });
                assert.equal(moved.ok?.length, 5, JSON.stringify(moved));

                await waitFor(() => notifications.monitored().includes("5 files to review"), {
                    what: "the Notify call",
                    timeoutMs: 30000,
                });
                // Kept for review, none filed.
                assert.equal((await invoke(driver, "list_proposals")).ok.length, 5);
                for (const category of ["Invoices", "Work", "Other"]) {
                    assert.deepEqual(fs.readdirSync(path.join(library, category)), [], category);
                }
                await waitFor(() => notifications.displayed() === 1, { what: "dunst to show the notification" });
                notifications.click();
                const windows = xdotool(display, "search", "--pid", String(app.pid)).trim().split("\n");
                await waitFor(() => windows.includes(xdotool(display, "getwindowfocus").trim()), {
                    what: "the main window to have the focus",
                });
                await waitText(driver, "File all (5)");
            },
            { home: place, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } },
        );
    } finally {
        notifications?.stop();
        bus.stop();
    }
});
