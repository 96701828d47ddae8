// `cmake --install` into a temporary prefix gives a runnable app with its icons and desktop entry.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

const buildDir = process.env.ZENFOLD_BUILD_DIR;

test("the installed app starts and shows its page", { skip: !buildDir && "ZENFOLD_BUILD_DIR is not set" }, async () => {
    const prefix = fs.mkdtempSync(path.join(os.tmpdir(), "zenfold-install-"));
    try {
        execFileSync("cmake", ["--install", buildDir, "--prefix", prefix], { stdio: "pipe" });
        const app = path.join(prefix, "bin", "zenfold");
        assert.ok(fs.statSync(app).mode & 0o111, "the executable is installed");
        for (const size of ["32x32", "128x128", "256x256"]) {
            assert.ok(fs.existsSync(path.join(prefix, "share/icons/hicolor", size, "apps/com.zenfold.app.png")), size);
        }
        const entry = fs.readFileSync(path.join(prefix, "share/applications/com.zenfold.app.desktop"), "utf8");
        assert.match(entry, new RegExp(`^Exec="${app}"$`, "m"));
        assert.match(entry, /^Icon=com\.zenfold\.app$/m);

        // The harness reads ZENFOLD_APP when it is loaded.
        process.env.ZENFOLD_APP = app;
        const { invoke, withApp } = await import("./harness.mjs");
        await withApp("installed", async ({ driver }) => {
            assert.equal(await driver.getCurrentUrl(), "app://zenfold/index.html");
            assert.deepEqual((await invoke(driver, "shell:app_info")).ok.version, "1.0.0");
        });
    } finally {
        fs.rmSync(prefix, { recursive: true, force: true });
    }
});
