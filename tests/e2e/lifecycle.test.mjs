// Exit: Quit from the keyboard, closing the last window, a window destroyed from outside, and a crashed page that
// is reloaded.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { test } from "node:test";

import { descendants, invoke, startApp, startSession, startXvfb, stopApp, waitFor, withApp } from "./harness.mjs";
import { findWindow, xdotool } from "./ui_helpers.mjs";

async function withPlainApp(name, body) {
    const xvfb = await startXvfb();
    const app = await startApp({ name, display: xvfb.display, automation: false });
    try {
        await body({ app, display: xvfb.display });
    } finally {
        try {
            await stopApp(app, name);
        } finally {
            await xvfb.stop();
        }
    }
}

test('Quit writes "Exiting application", stops the server and exits with status 0', async () => {
    await withPlainApp("quit", async ({ app, display }) => {
        const window = await findWindow(display, "^zenfold$");
        assert.ok(window, "the main window is shown");
        // Without a window manager the keyboard follows the pointer.
        const geometry = xdotool(display, "getwindowgeometry", "--shell", window);
        const x = Number(/X=(\d+)/.exec(geometry)[1]) + 200;
        const y = Number(/Y=(\d+)/.exec(geometry)[1]) + 200;
        await waitFor(() => app.stdout.length >= 0 && fs.existsSync(`/proc/${app.pid}`));
        await new Promise((resolve) => setTimeout(resolve, 1500)); // the page has loaded
        xdotool(display, "mousemove", String(x), String(y));
        xdotool(display, "key", "ctrl+q");
        const exit = await Promise.race([
            app.exited,
            new Promise((resolve) => setTimeout(() => resolve("timeout"), 15000)),
        ]);
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.match(app.stdout, /^Exiting application$/m);
    });
});

test("a main window destroyed from outside still ends the app through the exit handling", async () => {
    await withPlainApp("window-destroyed", async ({ app, display }) => {
        const window = await findWindow(display, "^zenfold$");
        assert.ok(window, "the main window is shown");
        await new Promise((resolve) => setTimeout(resolve, 1500)); // the page has loaded
        // XDestroyWindow, without a close request first: what a crashed window manager or `xkill`-like tool does.
        xdotool(display, "windowclose", window);
        const exit = await Promise.race([
            app.exited,
            new Promise((resolve) => setTimeout(() => resolve("timeout"), 15000)),
        ]);
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.match(app.stdout, /^Exiting application$/m);
    });
});

test("closing the last window ends the app through the exit handling", async () => {
    let exitPromise;
    let appRef;
    await withApp("close-last", async ({ app, driver }) => {
        appRef = app;
        exitPromise = app.exited;
        // Closed a moment after the script has answered, so the session does not wait on a window that is gone.
        await driver.executeScript('setTimeout(() => window.__ZENFOLD__.invoke("shell:window_close"), 200)');
        const exit = await Promise.race([
            app.exited,
            new Promise((resolve) => setTimeout(() => resolve("timeout"), 15000)),
        ]);
        assert.deepEqual(exit, { code: 0, signal: null });
    });
    await exitPromise;
    assert.match(appRef.stdout, /^Exiting application$/m);
});

test("a crashed page is logged and reloaded", async () => {
    const xvfb = await startXvfb();
    const app = await startApp({ name: "crash", display: xvfb.display });
    let session;
    try {
        session = await startSession(app);
        await waitFor(() => session.driver.executeScript('return document.readyState === "complete"'));
        const web = descendants(app.pid).find((pid) =>
            fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess"),
        );
        assert.ok(web, "the page runs in a web process");
        process.kill(web, "SIGKILL");
        await waitFor(() => /ended unexpectedly/.test(app.stderr), { what: "the crash to be logged" });
        // The crash ends the automation session on that page; a new one sees the reloaded page.
        await session.stop();
        session = await startSession(app);
        const { driver } = session;
        await waitFor(() => driver.executeScript('return document.readyState === "complete" && !!window.__ZENFOLD__'), {
            what: "the page to load again",
        });
        assert.equal(await driver.getCurrentUrl(), "app://zenfold/index.html");
        assert.deepEqual(await invoke(driver, "shell:window_label"), { ok: "main" });
        assert.equal(app.process.exitCode, null);
    } finally {
        try {
            if (session) {
                await session.stop();
            }
            await stopApp(app, "crash");
        } finally {
            await xvfb.stop();
        }
    }
});

// The same user's second start: no second watcher, no second model server.
function sameHome(app) {
    const names = ["HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"];
    return { root: app.root, home: app.home, env: Object.fromEntries(names.map((name) => [name, app.env[name]])) };
}

const within = (promise, ms) =>
    Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("timeout"), ms))]);

test('without a session bus, a second start ends with status 1 and "Zenfold is already running"', async () => {
    await withPlainApp("second-no-bus", async ({ app, display }) => {
        await findWindow(display, "^zenfold$");
        const second = await startApp({ name: "second-no-bus", display, automation: false, home: sameHome(app) });
        const exit = await within(second.exited, 15000);
        assert.deepEqual(exit, { code: 1, signal: null });
        assert.match(second.stderr, /^Zenfold is already running$/m);
        assert.equal(app.process.exitCode, null, "the first instance still runs");
    });
});

test("on a session bus, a second start brings the running window to the front and ends", async () => {
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
        stdio: ["ignore", "pipe", "ignore"],
    });
    let address = "";
    bus.stdout.on("data", (chunk) => {
        address += chunk;
    });
    await waitFor(() => address.includes("\n"), { timeoutMs: 10000, what: "the session bus to start" });
    const env = { DBUS_SESSION_BUS_ADDRESS: address.trim() };
    const xvfb = await startXvfb();
    const app = await startApp({ name: "second-bus", display: xvfb.display, automation: false, env });
    try {
        xdotool(xvfb.display, "search", "--sync", "--onlyvisible", "--name", "^zenfold$");
        const second = await startApp({
            name: "second-bus",
            display: xvfb.display,
            automation: false,
            env,
            home: sameHome(app),
        });
        const exit = await within(second.exited, 15000);
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.match(second.stderr, /Zenfold is already running; its window was brought to the front/);
        assert.equal(app.process.exitCode, null, "the first instance still runs");
    } finally {
        try {
            await stopApp(app, "second-bus");
        } finally {
            await xvfb.stop();
            bus.kill("SIGTERM");
        }
    }
});
