// The Downloads switch in the real settings window, and folders dragged onto the real main window. The Downloads
// folder is a private one named in the test home's user-dirs.dirs, as xdg-user-dirs writes it; files are filed by
// the keyword rules (no llama-server beside the app).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { makeHome, screenshot, waitFor, withApp } from "./harness.mjs";
import {
    bodyText,
    closeCurrentWindow,
    dragFiles,
    openSettingsWindow,
    placeLibrary,
    placeModel,
    readConfig,
    waitPath,
    waitText,
} from "./ui_helpers.mjs";

const dragSource = process.env.ZENFOLD_DRAG_SOURCE || path.resolve("../../build/dev/tests/e2e/zenfold-drag-source");

const filedNames = (driver) =>
    driver.executeScript(
        "return Array.from(document.querySelectorAll('#recently-filed .filed-name')).map((n) => n.textContent)",
    );

test("the Downloads switch files a saved download, and a dragged folder is filed whole", async () => {
    const home = makeHome("downloads");
    const place = { home: home.home, env: home.env, root: home.root };
    placeModel(place);
    const library = placeLibrary(place, ["Work", "Legal", "Other"]);
    const downloads = path.join(home.home, "Saved from the web");
    fs.writeFileSync(
        path.join(home.env.XDG_CONFIG_HOME, "user-dirs.dirs"),
        'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="$HOME/Saved from the web"\n',
    );

    await withApp(
        "downloads",
        async ({ app, driver, display }) => {
            await waitText(driver, "Drop Files Here");
            const main = await driver.getWindowHandle();

            // Settings: the switch is live, says what it does, and takes effect with the save. While the Downloads folder
            // does not exist, one line under the switch says so; switched off and on again once it exists, it is watched.
            await openSettingsWindow(driver);
            await waitText(driver, "Monitor Downloads folder");
            assert.match(await bodyText(driver), /files already there stay/);
            const toggle = () =>
                driver.executeScript("document.querySelector(\"[aria-label='Monitor Downloads folder']\").click()");
            await toggle();
            await waitFor(() => readConfig(app).monitorDownloads === true, { what: "the saved switch" });
            await waitText(driver, `The Downloads folder does not exist: ${downloads}`);
            fs.mkdirSync(downloads);
            fs.writeFileSync(path.join(downloads, "already here.txt"), "stays");
            await toggle();
            await waitFor(() => readConfig(app).monitorDownloads === false, { what: "the switch saved off" });
            await toggle();
            await waitFor(() => readConfig(app).monitorDownloads === true, { what: "the switch saved on again" });
            await waitFor(() => app.stdout.includes(`Monitoring the Downloads folder: ${downloads}`), {
                what: "the watch to start",
            });
            await waitFor(async () => (await driver.findElements({ css: "#downloads-problem" })).length === 0, {
                what: "no problem line while the folder is watched",
            });
            assert.equal(
                await driver.executeScript(
                    "return document.querySelector(\"[aria-label='Monitor Downloads folder']\").checked",
                ),
                true,
            );
            await waitText(driver, "Built-in engine");
            // The switch's slide has ended before the picture is taken.
            await waitFor(() => driver.executeScript("return document.getAnimations().length === 0"), {
                what: "the switch to settle",
            });
            await screenshot(driver, "downloads-01-settings-switch");
            await closeCurrentWindow(driver);
            await driver.switchTo().window(main);
            await waitFor(async () => (await driver.getAllWindowHandles()).length === 1, {
                what: "the settings window to close",
            });

            // A browser-like save: written under .crdownload, then renamed to its name.
            const partial = path.join(downloads, "budget.txt.crdownload");
            fs.writeFileSync(partial, "rent 900\n");
            fs.appendFileSync(partial, "food 300\n");
            fs.renameSync(partial, path.join(downloads, "budget.txt"));
            await waitPath(path.join(library, "Work", "budget.txt"));
            await waitFor(async () => (await filedNames(driver)).includes("budget.txt"), {
                what: "budget.txt in Recently filed",
            });
            assert.equal(fs.readFileSync(path.join(library, "Work", "budget.txt"), "utf8"), "rent 900\nfood 300\n");
            assert.deepEqual(fs.readdirSync(downloads), ["already here.txt"]);
            await screenshot(driver, "downloads-02-recently-filed");

            // A folder dragged from another application: every visible file inside, however deep, is filed; the hidden
            // file keeps its folder, the emptied sub-folder goes.
            const scans = path.join(home.home, "Scans");
            fs.mkdirSync(path.join(scans, "2024", "March"), { recursive: true });
            fs.writeFileSync(path.join(scans, "legal contract.txt"), "signed");
            fs.writeFileSync(path.join(scans, "2024", "budget March.txt"), "rent");
            fs.writeFileSync(path.join(scans, "2024", "March", "my mother's letter.txt"), "Dear child,");
            fs.writeFileSync(path.join(scans, ".directory"), "hidden");
            await dragFiles(display, dragSource, [scans], [250, 230]);
            await waitText(driver, "3 files moved successfully");
            await waitPath(path.join(library, "Legal", "legal contract.txt"));
            await waitPath(path.join(library, "Work", "budget March.txt"));
            await waitPath(path.join(library, "Other", "my mother's letter.txt"));
            assert.deepEqual(fs.readdirSync(scans), [".directory"]);

            // A folder inside the library is refused in words, and nothing moves.
            await dragFiles(display, dragSource, [path.join(library, "Work")], [250, 230]);
            await waitText(driver, "Cannot file the folder 'Work': it is inside the library folder");
            assert.ok(fs.existsSync(path.join(library, "Work", "budget.txt")));
        },
        { home: place },
    );
});
