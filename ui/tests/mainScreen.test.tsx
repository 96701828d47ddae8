import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkForUpdate, fileDropMessage, MainScreen } from "../src/main/screens/MainScreen";
import { config, defaultConfig } from "../src/shared/config";
import { captureConsole, installBridge, settle } from "./helpers";

let root: HTMLElement;
let out: ReturnType<typeof captureConsole>;

// Effects run when the first act ends; the second lets the start tasks' replies settle.
const mount = async () => {
    await settle(() => render(<MainScreen />, root));
    await settle();
};

const text = (selector: string) => root.querySelector(selector)?.textContent ?? null;
const button = (selector: string) => root.querySelector<HTMLButtonElement>(selector)!;

function bridgeWith(extra: Parameters<typeof installBridge>[0] = {}) {
    return installBridge({
        is_model_installed: () => true,
        start_llama_server: () => null,
        start_file_watcher: () => null,
        list_filings: () => [],
        move_files: (a) =>
            (a.sources as string[]).filter((s) => !s.includes("gone")).map((s) => `${a.destinationDir}/${s}`),
        count_dropped_files: (a) => (a.sources as string[]).filter((s) => !s.includes("gone")).length,
        directory_exists: () => false,
        ...extra,
    });
}

describe("main screen", () => {
    beforeEach(() => {
        root = document.createElement("div");
        document.body.appendChild(root);
        config.value = { ...defaultConfig(), mainDirectory: "/h/Zenfold", setupComplete: true };
        out = captureConsole();
    });
    afterEach(() => {
        render(null, root);
        root.remove();
        vi.useRealTimers();
    });

    it("moves dropped files into the intake folder and clears the message after 2 s", async () => {
        vi.useFakeTimers();
        const bridge = bridgeWith();
        await mount();
        await settle(() => bridge.emit("shell:drag-enter", { paths: ["a"] }));
        expect(root.querySelector("#drop-zone")!.classList.contains("drag-active")).toBe(true);
        await settle(() => bridge.emit("shell:drag-drop", { paths: ["/x/a.pdf", "/x/gone.pdf", "/x/b.txt"] }));
        expect(root.querySelector("#drop-zone")!.classList.contains("drag-active")).toBe(false);
        expect(bridge.callsOf("move_files")).toEqual([
            { sources: ["/x/a.pdf", "/x/gone.pdf", "/x/b.txt"], destinationDir: "/h/Zenfold/.tmp" },
        ]);
        expect(text("#move-message")).toBe("2 files moved successfully");
        expect(button("#select-files").disabled).toBe(true);
        await act(async () => {
            vi.advanceTimersByTime(1999);
        });
        expect(text("#move-message")).toBe("2 files moved successfully");
        await act(async () => {
            vi.advanceTimersByTime(1);
        });
        expect(text("#move-message")).toBeNull();
        expect(button("#select-files").disabled).toBe(false);
    });

    it.each([
        [37, "Scans", "Filing 37 files from 'Scans'"],
        [1, "Scans", "Filing 1 file from 'Scans'"],
        [3, null, "Filing 3 files"],
    ])("says what it files: %i from %j", (count, folder, message) => {
        expect(fileDropMessage(count, folder)).toBe(message);
    });

    it("says how many files of a dropped folder it files while they move", async () => {
        let finish: (paths: string[]) => void = () => {};
        const bridge = bridgeWith({
            directory_exists: (a) => a.path === "/x/Scans/",
            count_dropped_files: () => 37,
            move_files: () => new Promise<string[]>((resolve) => (finish = resolve)),
        });
        await mount();
        await settle(() => bridge.emit("shell:drag-drop", { paths: ["/x/Scans/"] }));
        expect(text("#move-message")).toBe("Filing 37 files from 'Scans'");
        expect(bridge.callsOf("count_dropped_files")).toEqual([
            { sources: ["/x/Scans/"], destinationDir: "/h/Zenfold/.tmp" },
        ]);
        await settle(() => finish(Array.from({ length: 37 }, (_, i) => `/h/Zenfold/.tmp/${i}.pdf`)));
        expect(text("#move-message")).toBe("37 files moved successfully");
    });

    it("shows a refused folder in words and moves nothing", async () => {
        const refusal =
            "Cannot file the folder 'Work': it is inside the library folder /h/Zenfold, where filed files go";
        const bridge = bridgeWith({ count_dropped_files: () => Promise.reject(refusal) });
        await mount();
        await settle(() => bridge.emit("shell:drag-drop", { paths: ["/h/Zenfold/Work"] }));
        expect(text("#move-message")).toBe(`Error: ${refusal}`);
        expect(bridge.callsOf("move_files")).toHaveLength(0);
    });

    it("files a folder picked with Select Folder", async () => {
        const bridge = bridgeWith({ "shell:dialog_open": () => ["/x/Scans"] });
        await mount();
        await settle(() => button("#select-folder").click());
        expect(bridge.callsOf("shell:dialog_open")).toEqual([{ multiple: true, directory: true }]);
        expect(bridge.callsOf("move_files")).toEqual([{ sources: ["/x/Scans"], destinationDir: "/h/Zenfold/.tmp" }]);
    });

    it("shows a failed move's error for 3 s", async () => {
        vi.useFakeTimers();
        const bridge = bridgeWith({ move_files: () => Promise.reject("Failed to copy file: disk full") });
        await mount();
        await settle(() => bridge.emit("shell:drag-drop", { paths: ["/x/a.pdf"] }));
        expect(text("#move-message")).toBe("Error: Failed to copy file: disk full");
        await act(async () => {
            vi.advanceTimersByTime(2999);
        });
        expect(text("#move-message")).not.toBeNull();
        await act(async () => {
            vi.advanceTimersByTime(1);
        });
        expect(text("#move-message")).toBeNull();
    });

    it("moves picked files, and nothing when the dialog is cancelled", async () => {
        const picks: (string[] | null)[] = [null, ["/x/one.pdf"]];
        const bridge = bridgeWith({ "shell:dialog_open": () => picks.shift() ?? null });
        await mount();
        await settle(() => button("#select-files").click());
        expect(bridge.callsOf("move_files")).toHaveLength(0);
        await settle(() => button("#select-files").click());
        expect(bridge.callsOf("shell:dialog_open")[1]).toEqual({ multiple: true, directory: false });
        expect(text("#move-message")).toBe("1 files moved successfully");
    });

    it("shows the inference server's failure in one line until a server starts again", async () => {
        const bridge = bridgeWith();
        await mount();
        expect(root.querySelector("#server-error")).toBeNull();
        const report =
            "Llama server exited (exit code 1): llama_model_load: error loading model: bad file\nline 1\nline 2";
        await settle(() => bridge.emit("llama-server-error", report));
        expect(text("#server-error")).toBe(
            "Llama server exited (exit code 1): llama_model_load: error loading model: bad file",
        );
        expect(out.error).toHaveBeenCalledWith("Llama server error:", report);
        await settle(() => bridge.emit("llama-server-status", "started on port 9753"));
        expect(root.querySelector("#server-error")).toBeNull();
    });

    it("without a library folder: View All Files is disabled, drops move nothing, no watcher", async () => {
        config.value = defaultConfig();
        const bridge = bridgeWith();
        await mount();
        expect(button("#view-all").disabled).toBe(true);
        await settle(() => bridge.emit("shell:drag-drop", { paths: ["/x/a.pdf"] }));
        expect(bridge.callsOf("move_files")).toHaveLength(0);
        expect(bridge.callsOf("start_file_watcher")).toHaveLength(0);
        expect(bridge.callsOf("start_llama_server")).toHaveLength(1);
    });

    it("a drop without paths ends the highlight and moves nothing", async () => {
        const bridge = bridgeWith();
        await mount();
        await settle(() => bridge.emit("shell:drag-enter", {}));
        await settle(() => bridge.emit("shell:drag-drop", { paths: [] }));
        expect(root.querySelector("#drop-zone")!.classList.contains("drag-active")).toBe(false);
        expect(bridge.callsOf("move_files")).toHaveLength(0);
    });

    it("downloads a missing model before starting the server, and skips the server when that fails", async () => {
        const bridge = bridgeWith({
            is_model_installed: () => false,
            download_model: () => Promise.reject("Failed to download model: timeout"),
        });
        await mount();
        expect(bridge.calls.map((c) => c.name)).toContain("download_model");
        expect(bridge.callsOf("start_llama_server")).toHaveLength(0);
        expect(out.error).toHaveBeenCalledWith("Error installing model:", "Failed to download model: timeout");
    });
});

describe("main screen with a model server", () => {
    const filed = (decided_by: "model" | "rules") => ({
        id: "1",
        time: 1,
        origin: null,
        path: "/h/Zenfold/Work/a.pdf",
        category: "Work",
        decided_by,
        reason: decided_by === "rules" ? "the model server did not answer" : null,
        summary: null,
        size: 1,
        undone: false,
    });
    const engineCalls = (bridge: ReturnType<typeof bridgeWith>) =>
        bridge.calls
            .map((c) => c.name)
            .filter((n) => ["is_model_installed", "download_model", "start_llama_server"].includes(n));

    beforeEach(() => {
        root = document.createElement("div");
        document.body.appendChild(root);
        out = captureConsole();
    });
    afterEach(() => {
        render(null, root);
        root.remove();
    });

    it("leaves the built-in engine alone, shows the server's last fault in one line, and starts the engine when switched back", async () => {
        config.value = {
            ...defaultConfig(),
            mainDirectory: "/h/Zenfold",
            setupComplete: true,
            inferenceUrl: "http://10.0.0.5:8080",
            inferenceModel: "qwen",
        };
        const bridge = bridgeWith({
            inference_status: () => ({ source: "endpoint", lastFault: "Model server refused the key (401)\ndetails" }),
        });
        await mount();
        expect(engineCalls(bridge)).toEqual([]);
        expect(text("#inference-fault")).toBe("Model server refused the key (401)");

        await settle(() => bridge.emit("file-filed", filed("rules")));
        expect(text("#inference-fault")).toBe("Model server refused the key (401)");
        await settle(() => bridge.emit("file-filed", filed("model")));
        expect(root.querySelector("#inference-fault")).toBeNull();
        await settle(() => bridge.emit("inference-fault", "Model server busy (429); retry after 20 s"));
        expect(text("#inference-fault")).toBe("Model server busy (429); retry after 20 s");

        await settle(() => bridge.emit("inference-source-changed", { source: "built-in" }));
        expect(engineCalls(bridge)).toEqual(["is_model_installed", "start_llama_server"]);
        expect(root.querySelector("#inference-fault")).toBeNull();
    });

    it("starts the built-in engine once, and again only after a model server was in use", async () => {
        config.value = { ...defaultConfig(), mainDirectory: "/h/Zenfold", setupComplete: true };
        const bridge = bridgeWith({ inference_status: () => ({ source: "built-in", lastFault: null }) });
        await mount();
        await settle(() => bridge.emit("inference-source-changed", { source: "built-in" }));
        expect(bridge.callsOf("start_llama_server")).toHaveLength(1);

        await settle(() => bridge.emit("llama-server-error", "Llama server exited (signal 15)"));
        await settle(() => bridge.emit("inference-source-changed", { source: "endpoint" }));
        expect(root.querySelector("#server-error")).toBeNull();
        await settle(() => bridge.emit("inference-source-changed", { source: "built-in" }));
        expect(bridge.callsOf("start_llama_server")).toHaveLength(2);
        expect(out.error).not.toHaveBeenCalledWith("Error reading the inference status:", expect.anything());
    });
});

describe("version check", () => {
    const answer = (body: unknown, status = 200) =>
        (async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch;

    it.each([
        ["1.0.0", false],
        ["1.1.0", true],
        ["0.9.0", true],
    ])("published %s means update %s", async (version, expected) => {
        captureConsole();
        await expect(checkForUpdate("http://127.0.0.1:1/api/app-version", answer({ version }))).resolves.toBe(expected);
    });

    it.each([
        ["no version", answer({})],
        ["an error status", answer({ version: "2.0.0" }, 500)],
    ])("fails on %s", async (_name, fetcher) => {
        captureConsole();
        await expect(checkForUpdate("http://127.0.0.1:1/api/app-version", fetcher)).rejects.toThrow();
    });
});
