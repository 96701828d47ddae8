// A real file drop from another X client: the page hears enter and drop with the local paths.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { sleep, waitFor, withApp } from "./harness.mjs";

const dragSource = process.env.ZENFOLD_DRAG_SOURCE || path.resolve("../../build/dev/tests/e2e/zenfold-drag-source");

test("a drop delivers the local paths to the window it landed on", async () => {
    await withApp("drop", async ({ app, driver, display }) => {
        const files = ["report one.pdf", "notes.txt"].map((name) => path.join(app.home, name));
        for (const file of files) {
            fs.writeFileSync(file, "content");
        }
        await driver.executeScript(`
      window.__drag = [];
      for (const name of ['shell:drag-enter', 'shell:drag-leave', 'shell:drag-drop']) {
        window.__ZENFOLD__.listen(name, (payload) => window.__drag.push([name, payload]));
      }`);

        const env = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1" };
        const source = spawn(dragSource, ["900", "100", ...files], { env, stdio: ["ignore", "pipe", "inherit"] });
        let said = "";
        source.stdout.on("data", (chunk) => {
            said += chunk;
        });
        try {
            await waitFor(() => said.includes("ready"), { what: "the drag source" });
            const xdotool = (...args) => execFileSync("xdotool", args, { env });
            xdotool("mousemove", "960", "160");
            await sleep(200);
            xdotool("mousedown", "1");
            // Small steps so GTK sees a drag start, then across to the app's window.
            for (const [x, y] of [
                [970, 165],
                [985, 170],
                [900, 200],
                [700, 250],
                [500, 280],
                [350, 300],
                [340, 310],
            ]) {
                xdotool("mousemove", String(x), String(y));
                await sleep(150);
            }
            await waitFor(() => driver.executeScript("return window.__drag.length > 0"), { what: "drag-enter" });
            xdotool("mouseup", "1");
            const events = await waitFor(
                () =>
                    driver.executeScript(
                        'return window.__drag.some(([n]) => n === "shell:drag-drop") ? window.__drag : null',
                    ),
                { what: "the drop" },
            );
            assert.deepEqual(events[0], ["shell:drag-enter", { paths: files }]);
            assert.deepEqual(events.at(-1), ["shell:drag-drop", { paths: files }]);
            assert.ok(
                !events.some(([name]) => name === "shell:drag-leave"),
                `no leave before the drop: ${JSON.stringify(events)}`,
            );
        } finally {
            source.kill("SIGTERM");
        }
    });
});
