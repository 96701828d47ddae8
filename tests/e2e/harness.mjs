// Shared helpers for the end-to-end tests: an Xvfb display, the real Zenfold with its own HOME and XDG folders,
// a WebDriver session on its windows through WebKitWebDriver, page calls through the bridge, screenshots.
//
// Environment: ZENFOLD_APP (the zenfold executable), ZENFOLD_E2E_OUT (folder for screenshots and logs; default
// a temporary folder), ZENFOLD_E2E_KEEP=1 keeps each test's temporary home.

import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Builder } from "selenium-webdriver";

const here = path.dirname(fileURLToPath(import.meta.url));
export const appPath = process.env.ZENFOLD_APP || path.resolve(here, "../../build/dev/src/app/zenfold");
export const outDir = process.env.ZENFOLD_E2E_OUT || fs.mkdtempSync(path.join(os.tmpdir(), "zenfold-e2e-out-"));
fs.mkdirSync(outDir, { recursive: true });

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `check` until it gives something, and returns that. After each miss `giveUp` may name why the wait ends.
async function poll(check, giveUp, intervalMs) {
    let last;
    for (;;) {
        try {
            last = await check();
            if (last) {
                return last;
            }
        } catch (error) {
            last = error;
        }
        const reason = await giveUp();
        if (reason) {
            throw new Error(`${reason}; last: ${last}`);
        }
        await sleep(intervalMs);
    }
}

// Polls `check` until it returns a truthy value or `timeoutMs` passes.
export async function waitFor(check, { timeoutMs = 15000, intervalMs = 100, what = "condition" } = {}) {
    const end = Date.now() + timeoutMs;
    return poll(check, () => Date.now() > end && `timed out waiting for ${what}`, intervalMs);
}

// Waits for `check` as long as `progress` (any value that can be compared as JSON) keeps changing: on a slow or
// busy machine the work takes longer but still moves, and only work that stands still for `quietMs` fails.
export async function waitWhileProgressing(
    check,
    progress,
    { quietMs = 60000, intervalMs = 250, what = "condition" } = {},
) {
    const sample = async () => JSON.stringify(await progress().catch(() => null));
    let seen = await sample();
    let movedAt = Date.now();
    return poll(
        check,
        async () => {
            const now = await sample();
            if (now !== seen) {
                seen = now;
                movedAt = Date.now();
                return null;
            }
            return Date.now() - movedAt > quietMs && `no progress for ${quietMs} ms waiting for ${what}`;
        },
        intervalMs,
    );
}

export async function freePort() {
    const server = net.createServer();
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    const { port } = server.address();
    server.close();
    await once(server, "close");
    return port;
}

// Starts an X server of its own on a free display; Xvfb writes the display number it picked.
export async function startXvfb() {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
        stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
        text += chunk;
    });
    await waitFor(() => text.includes("\n"), { timeoutMs: 10000, what: "Xvfb to start" });
    const display = `:${text.trim()}`;
    return {
        display,
        async stop() {
            if (xvfb.exitCode === null) {
                xvfb.kill("SIGTERM");
                await once(xvfb, "exit");
            }
        },
    };
}

// A temporary home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR.
export function makeHome(name) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), `zenfold-e2e-${name}-`));
    const home = path.join(root, "home");
    const dirs = {
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, ".config"),
        XDG_DATA_HOME: path.join(home, ".local", "share"),
        XDG_CACHE_HOME: path.join(home, ".cache"),
        XDG_RUNTIME_DIR: path.join(root, "runtime"),
    };
    for (const dir of Object.values(dirs)) {
        fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    }
    return { root, home, env: dirs };
}

// Starts the app. Returns its process, the captured output and a promise of its exit.
export async function startApp({
    name = "app",
    display,
    automation = true,
    env = {},
    home,
    executable = appPath,
} = {}) {
    const place = home || makeHome(name);
    const inspectorPort = await freePort();
    const childEnv = {
        PATH: process.env.PATH,
        LANG: "C.UTF-8",
        DISPLAY: display,
        NO_AT_BRIDGE: "1",
        // No session bus: the app must not depend on one, and tests must not share one.
        DBUS_SESSION_BUS_ADDRESS: "disabled:",
        GTK_A11Y: "none",
        MESA_SHADER_CACHE_DISABLE: "true",
        ...place.env,
        ...env,
    };
    if (automation) {
        childEnv.WEBKIT_INSPECTOR_SERVER = `127.0.0.1:${inspectorPort}`;
    }
    const child = spawn(executable, automation ? ["--automation"] : [], {
        env: childEnv,
        stdio: ["ignore", "pipe", "pipe"],
    });
    const app = {
        process: child,
        pid: child.pid,
        home: place.home,
        root: place.root,
        env: childEnv,
        inspectorPort,
        stdout: "",
        stderr: "",
        exited: null,
    };
    child.stdout.on("data", (chunk) => {
        app.stdout += chunk;
    });
    child.stderr.on("data", (chunk) => {
        app.stderr += chunk;
    });
    app.exited = new Promise((resolve) => {
        child.on("exit", (code, signal) => resolve({ code, signal }));
        child.on("error", (error) => {
            app.stderr += `failed to start ${executable}: ${error.message}\n`;
            resolve({ code: null, signal: null, error });
        });
    });
    return app;
}

// The process ids below `pid` (WebKit's helper processes of the app).
export function descendants(pid) {
    const found = [];
    const visit = (parent) => {
        let children = [];
        try {
            children = fs
                .readFileSync(`/proc/${parent}/task/${parent}/children`, "utf8")
                .trim()
                .split(/\s+/)
                .filter(Boolean);
        } catch {
            return;
        }
        for (const child of children) {
            found.push(Number(child));
            visit(child);
        }
    };
    visit(pid);
    return found;
}

function alive(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return !/^\d+ \(.*\) Z/.test(stat);
    } catch {
        return false;
    }
}

// Stops the app if it still runs, writes its output beside the screenshots, removes its home.
export async function stopApp(app, name) {
    const helpers = app.process.pid !== undefined ? descendants(app.process.pid) : [];
    if (app.process.pid !== undefined && app.process.exitCode === null && app.process.signalCode === null) {
        app.process.kill("SIGTERM");
        const timer = setTimeout(() => app.process.kill("SIGKILL"), 10000);
        await app.exited;
        clearTimeout(timer);
    }
    // WebKit's helpers end on their own once the app has gone; wait for them before removing their folders.
    await waitFor(() => helpers.every((pid) => !alive(pid)), { timeoutMs: 10000, what: "the helper processes" }).catch(
        () => helpers.forEach((pid) => alive(pid) && process.kill(pid, "SIGKILL")),
    );
    fs.writeFileSync(path.join(outDir, `${name}.log`), `--- stdout\n${app.stdout}\n--- stderr\n${app.stderr}\n`);
    if (!process.env.ZENFOLD_E2E_KEEP) {
        // WebKit's helper processes may still be writing their caches for a moment after the app has gone.
        fs.rmSync(app.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
}

// A WebDriver session on the running app, through a WebKitWebDriver of its own.
export async function startSession(app) {
    const port = await freePort();
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${app.inspectorPort}`], {
        stdio: ["ignore", "pipe", "pipe"],
        env: app.env,
    });
    let driverLog = "";
    driverProcess.stdout.on("data", (chunk) => {
        driverLog += chunk;
    });
    driverProcess.stderr.on("data", (chunk) => {
        driverLog += chunk;
    });
    const url = `http://127.0.0.1:${port}`;
    await waitFor(
        () =>
            new Promise((resolve) => {
                const socket = net.connect(port, "127.0.0.1", () => {
                    socket.end();
                    resolve(true);
                });
                socket.on("error", () => resolve(false));
            }),
        { what: "WebKitWebDriver to listen" },
    );
    const capabilities = { browserName: "zenfold", "webkitgtk:browserOptions": { args: [] } };
    let driver;
    try {
        driver = await waitFor(() => new Builder().usingServer(url).withCapabilities(capabilities).build(), {
            timeoutMs: 20000,
            intervalMs: 500,
            what: "a WebDriver session",
        });
    } catch (error) {
        driverProcess.kill("SIGTERM");
        throw new Error(`${error.message}\nWebKitWebDriver: ${driverLog}\napp stderr: ${app.stderr}`);
    }
    await driver.manage().setTimeouts({ script: 30000 });
    return {
        driver,
        async stop() {
            try {
                await driver.quit();
            } catch {
                // The app may have exited already.
            }
            if (driverProcess.exitCode === null) {
                driverProcess.kill("SIGTERM");
                await once(driverProcess, "exit");
            }
        },
    };
}

// Calls the bridge from the current page: resolves with {ok: result} or {error: text}.
export async function invoke(driver, name, args = {}) {
    return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
     window.__ZENFOLD__.invoke(arguments[0], arguments[1]).then(
       (ok) => done({ ok: ok === undefined ? null : ok }),
       (error) => done({ error: typeof error === 'string' ? error : String(error) }));`,
        name,
        args,
    );
}

// Saves a PNG of the current window into the output folder and returns its path.
export async function screenshot(driver, name) {
    const file = path.join(outDir, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
    return file;
}

// Runs `body` with a display, the app and a session, and tears them down whatever happens.
export async function withApp(name, body, options = {}) {
    const xvfb = await startXvfb();
    const app = await startApp({ name, display: xvfb.display, ...options });
    let session;
    try {
        session = await startSession(app);
        await waitFor(
            () => session.driver.executeScript('return document.readyState === "complete" && !!window.__ZENFOLD__'),
            { what: "the main page to load" },
        );
        return await body({ app, driver: session.driver, display: xvfb.display });
    } finally {
        try {
            if (session) {
                await session.stop();
            }
            await stopApp(app, name);
        } finally {
            await xvfb.stop();
        }
    }
}
