// Injected by `ZENFOLD_MOCK_BRIDGE=1 npm run dev` only. The query string picks a scenario, for example
// /?step=model&model=missing or /?config=complete&update=1 or /web/window.html?tab=categories&merge=Taxes.
// A model server: /?step=model&endpoint=1 (onboarding, test filled in), /?config=complete&server=1&fault=1 (main
// screen with its last fault), /web/window.html?config=complete&server=1 (settings); &refuse=1 makes it refuse.
import { createMockBridge, joinPaths } from "./mockBridge";

const q = new URLSearchParams(location.search);
const home = "/home/ada";
const complete = {
    mainDirectory: `${home}/Zenfold`,
    categories: ["Legal", "Work", "Recipes", "Other"],
    useAICategories: true,
    monitorDownloads: false,
    launchAtLogin: true,
    username: "Ada",
    userInfo: "I write software.",
    setupComplete: true,
    ...(q.get("server") === "1" ? { inferenceUrl: "http://192.168.1.20:11434", inferenceModel: "llama3.2" } : {}),
};
let configText = JSON.stringify(
    q.get("config") === "complete" ? complete : { ...complete, mainDirectory: "", categories: [], setupComplete: false },
);
if (q.has("step")) {
    localStorage.setItem(
        "zenfold-setup-config",
        JSON.stringify({
            currentStep: q.get("step"),
            username: "Ada",
            userInfo: "I write software and keep too many PDFs.",
            directoryPath: home,
            selectedCategories: (q.get("chosen") ?? "legal,work").split(",").filter(Boolean),
            customCategories: q.has("custom") ? [{ id: "custom-1", name: q.get("custom") }] : [],
        }),
    );
} else if (q.get("config") !== "complete") {
    localStorage.removeItem("zenfold-setup-config");
}

const model = q.get("model") ?? "installed";
const bridge = createMockBridge({
    load_config: () => configText,
    save_config: (a) => {
        configText = String(a.config);
        return null;
    },
    create_directory: () => null,
    move_files: (a) => (a.sources as string[]).map((s) => `${a.destinationDir}/${s.split("/").pop()}`),
    count_dropped_files: (a) => (a.sources as string[]).length,
    directory_exists: () => false,
    downloads_monitor_status: () => ({
        enabled: JSON.parse(configText).monitorDownloads,
        watching: JSON.parse(configText).monitorDownloads,
        folder: "/home/user/Downloads",
        problem: null,
    }),
    merge_category: () => 3,
    start_file_watcher: () => null,
    start_llama_server: () => null,
    is_model_installed: () => model === "installed" || model === "corrupt" || model === "broken",
    fast_verify_model: () => {
        if (model === "broken") throw "Model file is too small: 1024 bytes";
        return model !== "corrupt";
    },
    download_model: () => new Promise(() => progress()),
    has_api_key: () => q.get("server") === "1",
    list_endpoint_models: () => {
        if (q.get("refuse") === "1") throw "The server refused the API key (401 Unauthorized)";
        return ["llama3.2", "qwen2.5:7b", "phi3:mini"];
    },
    check_endpoint_chat: () => null,
    set_api_key: () => null,
    apply_inference_source: () => {
        const source = JSON.parse(configText).inferenceUrl ? "endpoint" : "built-in";
        setTimeout(() => bridge.emit("inference-source-changed", { source }), 0);
        return null;
    },
    inference_status: () => ({
        source: q.get("server") === "1" ? "endpoint" : "built-in",
        lastFault: q.get("fault") === "1" ? "Model server did not answer in 60 s; filed by the keyword rules" : null,
    }),
    "shell:window_set_size": () => null,
    "shell:home_dir": () => home,
    "shell:path_join": (a) => joinPaths(a.paths as string[]),
    "shell:dialog_open": () => [`${home}/Downloads/report.pdf`],
    "shell:dialog_message": (a) => {
        alert(String(a.message));
        return null;
    },
    "shell:create_settings_window": () => window.open("/web/window.html") && null,
    "shell:autostart_enable": () => null,
    "shell:autostart_disable": () => null,
    "shell:open_path": () => null,
    "shell:open_url": () => null,
});

function progress() {
    const total = 4_920_734_208;
    const start = Number(q.get("from") ?? 0.42);
    bridge.emit("model-download-progress", {
        downloaded: Math.round(total * start),
        total,
        percentage: start * 100,
        status: q.get("status") ?? "downloading",
    });
}

window.__ZENFOLD__ = bridge;
// Repeated, because the page may not be listening yet when the first one goes out.
const repeat = (fn: () => void) => [500, 1500, 3000].forEach((ms) => setTimeout(fn, ms));
if (model === "downloading") repeat(progress);
if (q.get("drag") === "1") repeat(() => bridge.emit("shell:drag-enter", { paths: ["/tmp/a.pdf"] }));
if (q.get("drop") === "1") setTimeout(() => bridge.emit("shell:drag-drop", { paths: ["/tmp/a.pdf"] }), 2500);

// Settings window scenarios: open a tab, or the merge dialog for one category.
const click = (selector: string) => document.querySelector<HTMLElement>(selector)?.click();
if (q.get("tab") === "categories" || q.has("merge")) setTimeout(() => click("#tab-categories"), 800);
if (q.has("merge")) {
    setTimeout(() => click(`[data-category="${q.get("merge")}"] .remove-button`), 1200);
}

// Model server scenarios: open the server form and run a test, as a user would.
const typeInto = (selector: string, value: string) => {
    const input = document.querySelector<HTMLInputElement>(selector);
    if (!input) return;
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
};
if (q.get("endpoint") === "1") {
    setTimeout(() => click("#use-endpoint"), 800);
    setTimeout(() => {
        typeInto("#endpoint-url", "http://localhost:11434");
        typeInto("#endpoint-key", "sk-example");
    }, 1000);
    setTimeout(() => click("#test-connection"), 1200);
}
if (q.get("server") === "1" && location.pathname.includes("window") && q.has("test")) {
    setTimeout(() => click("#test-connection"), 1200);
}
