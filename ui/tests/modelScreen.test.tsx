import { options, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ModelScreen } from "../src/main/screens/ModelScreen";
import type { Handler } from "../dev/mockBridge";
import { captureConsole, installBridge } from "./helpers";

let root: HTMLElement;
let frames: FrameRequestCallback[];
let renders: number;
const previousDiffed = options.diffed;

async function settle(action: () => unknown = () => {}) {
    await act(async () => {
        action();
        for (let i = 0; i < 100; i++) await Promise.resolve();
    });
}

async function mount(handlers: Record<string, Handler>) {
    const bridge = installBridge(handlers);
    await settle(() => render(<ModelScreen />, root));
    await settle();
    return bridge;
}

/** Runs one display frame: every animation callback queued so far. */
async function frame() {
    const queued = frames;
    frames = [];
    await settle(() => queued.forEach((cb) => cb(performance.now())));
}

const text = () => root.textContent ?? "";
const click = (selector: string) => settle(() => root.querySelector<HTMLButtonElement>(selector)!.click());
const progress = (downloaded: number, status = "downloading") => ({
    downloaded,
    total: 2048,
    percentage: (downloaded / 2048) * 100,
    status,
});

describe("model screen", () => {
    beforeEach(() => {
        root = document.createElement("div");
        document.body.appendChild(root);
        frames = [];
        renders = 0;
        vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
        vi.stubGlobal("cancelAnimationFrame", () => {});
        options.diffed = (vnode) => {
            if (vnode.type === ModelScreen) renders++;
            previousDiffed?.(vnode);
        };
        captureConsole();
    });
    afterEach(() => {
        options.diffed = previousDiffed;
        render(null, root);
        root.remove();
        vi.unstubAllGlobals();
    });

    it("shows an installed, verified model without any download", async () => {
        const bridge = await mount({ is_model_installed: () => true, fast_verify_model: () => true });
        expect(text()).toContain("AI Model Installed & Verified! ✅");
        expect(text()).toContain("Files will be sorted securely on your device.");
        expect(root.querySelector("#continue")).not.toBeNull();
        expect(bridge.callsOf("download_model")).toHaveLength(0);
    });

    it.each([
        [
            "an error",
            () => Promise.reject("Model file is too small"),
            "Failed to verify model: Model file is too small",
        ],
        ["false", () => false, "Model verification failed. The downloaded file may be corrupted."],
    ])("a quick check that answers %s offers the download again", async (_name, check, message) => {
        await mount({ is_model_installed: () => true, fast_verify_model: check });
        expect(root.querySelector("#model-error")!.textContent).toContain(message);
        expect(root.querySelector("#start-download")).not.toBeNull();
        expect(root.querySelector("#try-again")).not.toBeNull();
        expect(root.querySelector("#continue")).toBeNull();
    });

    it("renders at most once per frame however fast progress comes, then verifies when complete", async () => {
        const bridge = await mount({
            is_model_installed: () => false,
            download_model: () => new Promise(() => {}),
            fast_verify_model: () => true,
        });
        await click("#start-download");
        expect(text()).toContain("Installing AI Engine...");
        expect(text()).toContain("0%");
        expect(text()).toContain("0 / 0 MB");

        renders = 0;
        await settle(() => {
            for (let i = 1; i <= 500; i++) bridge.emit("model-download-progress", progress(i));
        });
        expect(renders).toBe(0);
        await frame();
        expect(renders).toBe(1);
        expect(text()).toContain("24.4%");
        expect(text()).toContain("500 Bytes / 2 KB");

        await settle(() => bridge.emit("model-download-progress", progress(2048, "completed")));
        await frame();
        expect(text()).toContain("AI Model Installed & Verified! ✅");
        expect(root.querySelector("#download-progress")).toBeNull();
    });

    it("shows a failed download's error, and Try Again resumes it", async () => {
        const attempts: Handler[] = [
            () => Promise.reject("Failed to download model: connection reset"),
            () => new Promise(() => {}),
        ];
        const bridge = await mount({ is_model_installed: () => false, download_model: (a) => attempts.shift()!(a) });
        await click("#start-download");
        expect(root.querySelector("#model-error")!.textContent).toContain(
            "Failed to start download: Failed to download model: connection reset",
        );
        await click("#try-again");
        expect(root.querySelector("#model-error")).toBeNull();
        await settle(() => bridge.emit("model-download-progress", progress(1024, "resuming")));
        await frame();
        expect(text()).toContain("Resuming...");
        expect(text()).toContain("50.0%");
        expect(bridge.callsOf("download_model")).toHaveLength(2);
    });
});
