// The main screen with a finished setup: files dropped from another application and files picked in the dialog
// end up in their category folders, with the stand-in llama-server choosing the category.
import "./with_stand_in.mjs";

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { screenshot, waitFor, withApp } from "./harness.mjs";
import {
    bodyText,
    click,
    dragFiles,
    exists,
    find,
    innerSize,
    pickInFileDialog,
    placeLibrary,
    placeModel,
    waitPath,
    waitText,
} from "./ui_helpers.mjs";

const dragSource = process.env.ZENFOLD_DRAG_SOURCE || path.resolve("../../build/dev/tests/e2e/zenfold-drag-source");

// The stand-in answers every question with `category`; its requests are recorded.
function standInEnv(root, category) {
    const control = path.join(root, "stand-in-control.json");
    fs.writeFileSync(control, JSON.stringify({ mode: "normal", content: category }));
    return { ZENFOLD_STAND_IN_CONTROL: control, ZENFOLD_STAND_IN_RECORD: path.join(root, "stand-in-record.jsonl") };
}

// The home has to exist before the app starts, so the test makes it and hands it to the harness.
async function withLibrary(name, category, body) {
    const { makeHome } = await import("./harness.mjs");
    const home = makeHome(name);
    const app = { home: home.home, env: home.env, root: home.root };
    placeModel(app);
    const library = placeLibrary(app, ["Legal", "Work", "Other"]);
    await withApp(name, (context) => body({ ...context, library }), { home, env: standInEnv(home.root, category) });
}

const serverStarted = (app) =>
    waitFor(() => /Llama server started on port \d+/.test(app.stdout), {
        what: "the stand-in server",
        timeoutMs: 30000,
    });

test("files dropped on the window are moved, reported and filed into their category", async () => {
    await withLibrary("ui-drop", "Work", async ({ app, driver, display, library }) => {
        await waitText(driver, "Drop Files Here");
        await waitFor(async () => (await innerSize(driver))[0] === 500, { what: "the main window size" });
        await serverStarted(app);

        // Names that the keyword rules would put into Legal: landing in Work shows that the model was asked.
        const files = ["legal contract.pdf", "legal notes.txt"].map((name) => path.join(app.home, name));
        for (const file of files) {
            fs.writeFileSync(file, `contents of ${path.basename(file)}`);
        }
        await dragFiles(display, dragSource, files, [250, 230]);
        await waitText(driver, "2 files moved successfully");
        await screenshot(driver, "ui-08-main-dropped");
        for (const file of files) {
            await waitPath(path.join(library, "Work", path.basename(file)));
            assert.ok(!fs.existsSync(file), `${file} left its place`);
            assert.ok(!fs.existsSync(path.join(library, ".tmp", path.basename(file))), "the intake folder is empty");
        }
        // The message goes after two seconds; the button is back.
        await waitFor(async () => !(await exists(driver, "#move-message")), { what: "the message to go" });
        assert.equal(await find(driver, "#select-files").isEnabled(), true);
    });
});

test('"Select Files" moves the file picked in the dialog', async () => {
    await withLibrary("ui-select", "Legal", async ({ app, driver, display, library }) => {
        await waitText(driver, "Drop Files Here");
        await serverStarted(app);
        const file = path.join(app.home, "lease agreement.txt");
        fs.writeFileSync(file, "The tenant agrees to pay the rent.");
        await click(driver, "#select-files");
        await pickInFileDialog(display, file);
        await waitText(driver, "1 files moved successfully");
        await waitPath(path.join(library, "Legal", "lease agreement.txt"));
        assert.ok(!fs.existsSync(file));
        assert.match(await bodyText(driver), /Drop Files Here/);
    });
});
