// The app starts and shows its page; page calls, asynchronous commands, events and the settings window.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { invoke, screenshot, waitFor, withApp } from "./harness.mjs";
import { closeCurrentWindow } from "./ui_helpers.mjs";

test("the main window shows the packed page and page calls round-trip", async () => {
    await withApp("app-main", async ({ driver }) => {
        assert.equal(await driver.getCurrentUrl(), "app://zenfold/index.html");
        assert.equal(await driver.getTitle(), "zenfold");
        // The onboarding page sizes its window to 700 by 600 once the configuration has loaded.
        await waitFor(async () => (await invoke(driver, "shell:window_inner_size")).ok?.width === 700, {
            what: "the page to size its window",
        });
        assert.deepEqual(await invoke(driver, "shell:window_inner_size"), { ok: { width: 700, height: 600 } });
        await screenshot(driver, "app-main");

        const loaded = await invoke(driver, "load_config");
        assert.equal(typeof loaded.ok, "string", "load_config answers with the file text");
        assert.equal(JSON.parse(loaded.ok).setupComplete, false);
        assert.deepEqual(await invoke(driver, "shell:app_info"), {
            ok: { name: "zenfold", version: "1.0.0", identifier: "com.zenfold.app" },
        });
        assert.match((await invoke(driver, "validate_config", { config: "nope" })).error, /^Invalid config: /);

        // Rejections by the shell: nothing runs.
        assert.match((await invoke(driver, "no_such_command")).error, /no_such_command/);
        assert.match((await invoke(driver, "save_config", { config: { mainDirectory: "" } })).error, /config/);
        assert.match((await invoke(driver, "shell:store_get", { key: "k" })).error, /not allowed/);
        assert.match((await invoke(driver, "shell:open_url", { url: "file:///etc/passwd" })).error, /not allowed/);
        assert.equal(JSON.parse((await invoke(driver, "load_config")).ok).setupComplete, false);
    });
});

test("an asynchronous command answers and a back-end event reaches the page", async () => {
    await withApp("app-async", async ({ app, driver }) => {
        assert.deepEqual(await invoke(driver, "is_model_installed"), { ok: false });

        // A model file that llama-server refuses: the supervisor reports the server's exit, with its own reason, as an
        // event (or the failed start, where no llama-server was placed beside the executable).
        const models = path.join(app.env.XDG_DATA_HOME, "com.zenfold.app", "models");
        fs.mkdirSync(models, { recursive: true });
        fs.writeFileSync(path.join(models, "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf"), "not a model");
        await driver.executeScript(`
      window.__events = [];
      window.__ZENFOLD__.listen('llama-server-error', (payload) => window.__events.push(payload));
      const stop = window.__ZENFOLD__.listen('llama-server-error', () => window.__events.push('unlistened'));
      stop();`);
        const started = await invoke(driver, "start_llama_server");
        assert.ok(!("error" in started) || typeof started.error === "string");
        const events = await waitFor(
            () => driver.executeScript("return window.__events.length ? window.__events : null"),
            {
                what: "the llama-server-error event",
            },
        );
        assert.equal(events.length, 1, `one delivery to the one live listener: ${JSON.stringify(events)}`);
        assert.match(
            events[0],
            /^(Llama server exited \(exit code \d+\): .*failed to load model|Failed to start Llama server: )/,
        );
    });
});

test("the settings window opens once, may call the same services, and closing it keeps the app running", async () => {
    await withApp("app-settings", async ({ app, driver }) => {
        const main = await driver.getWindowHandle();
        assert.deepEqual(await invoke(driver, "shell:create_settings_window"), { ok: null });
        assert.ok("error" in (await invoke(driver, "shell:create_settings_window")), "a second settings window fails");

        const handles = await waitFor(
            async () => {
                const all = await driver.getAllWindowHandles();
                return all.length === 2 ? all : null;
            },
            { what: "the settings window" },
        );
        await driver.switchTo().window(handles.find((handle) => handle !== main));
        await waitFor(() => driver.executeScript('return document.readyState === "complete" && !!window.__ZENFOLD__'));
        assert.equal(await driver.getCurrentUrl(), "app://zenfold/web/window.html");
        assert.equal(await driver.getTitle(), "Zenfold Settings");
        assert.deepEqual(await invoke(driver, "shell:window_label"), { ok: "settings" });
        // The page gets the whole 700 by 600; the menu bar comes on top (applied once the window has been laid out).
        await waitFor(async () => (await invoke(driver, "shell:window_inner_size")).ok?.height === 600, {
            what: "the settings page to be 700 by 600",
        });
        assert.deepEqual(await invoke(driver, "shell:window_inner_size"), { ok: { width: 700, height: 600 } });
        assert.deepEqual(await invoke(driver, "shell:home_dir"), { ok: app.home });
        assert.deepEqual(await invoke(driver, "shell:path_join", { paths: [app.home, "Zenfold"] }), {
            ok: path.join(app.home, "Zenfold"),
        });
        assert.match(
            (await invoke(driver, "shell:open_path", { path: path.join(app.home, "Zenfold", "Taxes") })).error,
            /not allowed/,
        );
        await screenshot(driver, "app-settings");

        assert.deepEqual(await invoke(driver, "shell:autostart_enable"), { ok: null });
        const entry = fs.readFileSync(path.join(app.env.XDG_CONFIG_HOME, "autostart", "zenfold.desktop"), "utf8");
        assert.match(entry, /^Exec=".*\/zenfold"$/m);
        assert.deepEqual(await invoke(driver, "shell:autostart_is_enabled"), { ok: true });
        assert.deepEqual(await invoke(driver, "shell:autostart_disable"), { ok: null });

        await closeCurrentWindow(driver);
        await driver.switchTo().window(main);
        await waitFor(async () => (await driver.getAllWindowHandles()).length === 1, {
            what: "the settings window to close",
        });
        assert.equal(app.process.exitCode, null, "the app keeps running");
        assert.deepEqual(await invoke(driver, "shell:create_settings_window"), { ok: null }, "it can be opened again");
    });
});
