// Helpers for the end-to-end flows of the pages: what a user sees and does, and what lands on disk.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { By, Key } from "selenium-webdriver";

import { sleep, waitFor } from "./harness.mjs";

export { By, Key };

export const MODEL_NAME = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
export const MODEL_SIZE = 4920739232;

export const appDataDir = (app) => path.join(app.env.XDG_DATA_HOME, "com.zenfold.app");
export const configPath = (app) => path.join(appDataDir(app), "config.json");
export const readConfig = (app) => JSON.parse(fs.readFileSync(configPath(app), "utf8"));

// A model file of the expected size that takes no disk space: sparse, with or without the GGUF signature.
export function placeModel(app, { signature = true } = {}) {
    const models = path.join(appDataDir(app), "models");
    fs.mkdirSync(models, { recursive: true });
    const file = path.join(models, MODEL_NAME);
    const fd = fs.openSync(file, "w");
    fs.writeSync(fd, Buffer.from(signature ? "GGUF" : "NOPE"));
    fs.ftruncateSync(fd, MODEL_SIZE);
    fs.closeSync(fd);
    return file;
}

// A finished setup on disk: the library folder with its folders and a complete config.json.
export function placeLibrary(app, categories) {
    const library = path.join(app.home, "Zenfold");
    for (const folder of [".tmp", ...categories]) {
        fs.mkdirSync(path.join(library, folder), { recursive: true });
    }
    fs.mkdirSync(appDataDir(app), { recursive: true });
    const config = {
        mainDirectory: library,
        categories,
        useAICategories: true,
        monitorDownloads: false,
        launchAtLogin: false,
        setupComplete: true,
        username: "Ada",
        userInfo: "I write software.",
    };
    fs.writeFileSync(configPath(app), JSON.stringify(config, null, 2));
    return library;
}

export const find = (driver, css) => driver.findElement(By.css(css));

export async function click(driver, css) {
    const element = await waitFor(
        async () => {
            const found = await driver.findElements(By.css(css));
            return found.length > 0 && (await found[0].isEnabled()) ? found[0] : null;
        },
        { what: `${css} to be clickable` },
    );
    await element.click();
}

export async function type(driver, css, text) {
    const element = await waitFor(async () => (await driver.findElements(By.css(css)))[0], { what: css });
    await element.sendKeys(text);
}

export const bodyText = (driver) => driver.executeScript("return document.body.innerText");

export function waitText(driver, text, what = `"${text}"`) {
    return waitFor(async () => (await bodyText(driver)).includes(text), { what, timeoutMs: 20000 });
}

export const exists = async (driver, css) => (await driver.findElements(By.css(css))).length > 0;

export const innerSize = (driver) => driver.executeScript("return [window.innerWidth, window.innerHeight]");

// Waits until `file` exists (or, with `gone`, no longer exists).
export function waitPath(file, { gone = false } = {}) {
    return waitFor(() => fs.existsSync(file) !== gone, {
        what: `${file} to ${gone ? "go" : "appear"}`,
        timeoutMs: 20000,
    });
}

export function xdotool(display, ...args) {
    return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
}

// The id of the first shown window whose title matches `title`. GTK makes and drops short-lived windows while it
// starts, and one that goes between xdotool's listing and its reading of a property ends the search with BadWindow,
// so a failed search is tried again until the window is there.
export async function findWindow(display, title, { timeoutMs = 60000 } = {}) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        try {
            const found = xdotool(display, "search", "--onlyvisible", "--name", title).trim().split("\n")[0];
            if (found) return found;
        } catch (error) {
            if (Date.now() > end) throw error;
        }
        if (Date.now() > end) throw new Error(`no window titled ${title} was shown`);
        await sleep(100);
    }
}

// Picks `file` in the shell's file dialog by typing its path, as a user can in any GTK file chooser. Without a
// window manager the keyboard follows the pointer, so the pointer goes over the dialog first.
export async function pickInFileDialog(display, file) {
    const id = await findWindow(display, "^Open File$");
    const geometry = xdotool(display, "getwindowgeometry", "--shell", id);
    const x = Number(/X=(\d+)/.exec(geometry)[1]) + 100;
    const y = Number(/Y=(\d+)/.exec(geometry)[1]) + 100;
    xdotool(display, "mousemove", String(x), String(y));
    await sleep(300);
    xdotool(display, "key", "ctrl+l");
    await sleep(300);
    xdotool(display, "type", "--delay", "20", file);
    await sleep(300);
    xdotool(display, "key", "Return");
}

// Drags `files` from the drag-source tool at the right of the screen onto the point (x, y) of the app's window.
export async function dragFiles(display, dragSource, files, [x, y]) {
    const { spawn } = await import("node:child_process");
    const env = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1" };
    const source = spawn(dragSource, ["900", "100", ...files], { env, stdio: ["ignore", "pipe", "inherit"] });
    let said = "";
    source.stdout.on("data", (chunk) => {
        said += chunk;
    });
    try {
        await waitFor(() => said.includes("ready"), { what: "the drag source" });
        xdotool(display, "mousemove", "960", "160");
        await sleep(200);
        xdotool(display, "mousedown", "1");
        for (const [px, py] of [
            [970, 165],
            [985, 170],
            [900, 200],
            [700, 250],
            [500, 280],
            [x + 10, y + 5],
            [x, y],
        ]) {
            xdotool(display, "mousemove", String(px), String(py));
            await sleep(150);
        }
        await sleep(300);
        xdotool(display, "mouseup", "1");
        await sleep(300);
    } finally {
        source.kill("SIGTERM");
    }
}

// Opens the settings window from the gear of the main window and switches the session to it, once it shows its
// General tab.
export async function openSettingsWindow(driver) {
    const main = await driver.getWindowHandle();
    await click(driver, "#open-settings");
    const handles = await waitFor(
        async () => {
            const all = await driver.getAllWindowHandles();
            return all.length === 2 ? all : null;
        },
        { what: "the settings window" },
    );
    await driver.switchTo().window(handles.find((handle) => handle !== main));
    await waitText(driver, "General Settings");
}

// Closes the window the session is in, a moment after the script has answered: closed within the script, the
// window can go before the driver has its answer ("Could not parse script result").
export async function closeCurrentWindow(driver) {
    await driver.executeScript('setTimeout(() => window.__ZENFOLD__.invoke("shell:window_close"), 50)');
}

// A session bus of the test's own, with nothing to activate: the notification server is started here.
export async function startBus(root) {
    const config = path.join(root, "bus.conf");
    fs.writeFileSync(
        config,
        `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${path.join(root, "bus")}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>\n`,
    );
    const bus = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
        stdio: ["ignore", "pipe", "ignore"],
    });
    let address = "";
    bus.stdout.on("data", (chunk) => {
        address += chunk;
    });
    await waitFor(() => address.includes("\n"), { what: "the session bus" });
    return { address: address.trim(), stop: () => bus.kill("SIGTERM") };
}

// dunst, the real notification server, on the bus at `busAddress`, showing on `display`; with what it was sent
// (a dbus-monitor of the Notifications interface), how many it shows, and its default action (a click) on the
// newest.
export async function startNotificationServer(display, busAddress, home) {
    const env = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: busAddress, HOME: home };
    const dunst = spawn("dunst", [], { env, stdio: "ignore" });
    const monitor = spawn("dbus-monitor", ["interface='org.freedesktop.Notifications'"], { env });
    let monitored = "";
    monitor.stdout.on("data", (chunk) => {
        monitored += chunk;
    });
    const dunstctl = (...args) => execFileSync("dunstctl", args, { env, encoding: "utf8" }).trim();
    const owned = () =>
        execFileSync(
            "dbus-send",
            [
                "--session",
                "--print-reply",
                "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner",
                "string:org.freedesktop.Notifications",
            ],
            { env, encoding: "utf8" },
        ).includes("boolean true");
    await waitFor(owned, { what: "dunst on the bus" });
    return {
        monitored: () => monitored,
        displayed: () => Number(dunstctl("count", "displayed")),
        click: () => dunstctl("action", "0"),
        stop() {
            dunst.kill("SIGTERM");
            monitor.kill("SIGTERM");
        },
    };
}
