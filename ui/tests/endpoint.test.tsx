import { render, type ComponentChild } from "preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ModelScreen } from "../src/main/screens/ModelScreen";
import { initialSetupState, setup, SETUP_STORAGE_KEY } from "../src/main/setupState";
import { ModelSection } from "../src/settings/ModelSection";
import { config, defaultConfig } from "../src/shared/config";
import { endpointAddressError } from "../src/shared/EndpointForm";
import type { Handler } from "../dev/mockBridge";
import { captureConsole, installBridge, settle } from "./helpers";

const KEY = "sk-test-5f1c9e";
const ADDRESS_TYPED = "  http://localhost:11434 ";
const ADDRESS = "http://localhost:11434";

let root: HTMLElement;
let out: ReturnType<typeof captureConsole>;

async function mount(node: ComponentChild, handlers: Record<string, Handler>) {
    const bridge = installBridge(handlers);
    await settle(() => render(node, root));
    await settle();
    return bridge;
}

const el = <T extends HTMLElement = HTMLElement>(selector: string) => root.querySelector<T>(selector);
const text = (selector: string) => el(selector)?.textContent ?? null;
const click = (selector: string) => settle(() => el(selector)!.click());
const disabled = (selector: string) => el<HTMLButtonElement>(selector)!.disabled;
function type(selector: string, value: string) {
    return settle(() => {
        const input = el<HTMLInputElement>(selector)!;
        input.value = value;
        input.dispatchEvent(new Event("input", { bubbles: true }));
    });
}
function choose(selector: string, value: string) {
    return settle(() => {
        const select = el<HTMLSelectElement>(selector)!;
        select.value = value;
        select.dispatchEvent(new Event("change", { bubbles: true }));
    });
}
const options = () => [...root.querySelectorAll<HTMLOptionElement>("#endpoint-model option")].map((o) => o.value);

/** A server with three models that answers, unless a handler says otherwise. */
const server = (extra: Record<string, Handler> = {}): Record<string, Handler> => ({
    is_model_installed: () => false,
    has_api_key: () => false,
    list_endpoint_models: () => ["phi3", "llama3.2", "qwen2.5"],
    check_endpoint_chat: () => null,
    set_api_key: () => null,
    ...extra,
});

beforeEach(() => {
    root = document.createElement("div");
    document.body.appendChild(root);
    localStorage.clear();
    setup.state.value = { ...initialSetupState(), currentStep: "model" };
    config.value = defaultConfig();
    out = captureConsole();
});
afterEach(() => {
    render(null, root);
    root.remove();
});

describe("the model server's address", () => {
    it.each([
        ["", "Enter the address"],
        ["localhost:11434", "must start with http:// or https://"],
        ["ftp://nas.local/models", "must start with http:// or https://"],
        ["http://", "not a web address"],
        ["http://ada:secret@10.0.0.5:8080", "Leave the user name and password out"],
        ["https://@gpu.example", "Leave the user name and password out"],
        ["http://localhost:11434/?model=x", "query (?) or a fragment (#)"],
        ["http://localhost:11434#top", "query (?) or a fragment (#)"],
    ])("%j is refused: %s", (address, reason) => {
        expect(endpointAddressError(address)).toContain(reason);
    });

    it.each([
        ["http://localhost:11434"],
        [" HTTPS://gpu.example/openai/v1 "],
        ["http://[::1]:1234"],
        ["http://192.168.1.20:8000"],
    ])("%j is taken", (address) => {
        expect(endpointAddressError(address)).toBeNull();
    });
});

describe("onboarding with a model server", () => {
    it("tests, lets the user pick a model, keeps the key in the keyring only, and downloads nothing", async () => {
        const bridge = await mount(<ModelScreen />, server());
        await click("#use-endpoint");
        expect(el("#start-download")).toBeNull();
        expect(disabled("#continue")).toBe(true);

        await type("#endpoint-url", ADDRESS_TYPED);
        await type("#endpoint-key", KEY);
        await click("#test-connection");
        expect(options()).toEqual(["phi3", "llama3.2", "qwen2.5"]);
        expect(el<HTMLSelectElement>("#endpoint-model")!.value).toBe("phi3");
        expect(text("#endpoint-status")).toBe("Connected: 3 models; phi3 answered.");
        expect(disabled("#continue")).toBe(false);

        // Another model has not been asked yet: Continue waits for a test of it, which keeps the choice.
        await choose("#endpoint-model", "llama3.2");
        expect(disabled("#continue")).toBe(true);
        expect(el("#endpoint-status")).toBeNull();
        await click("#test-connection");
        expect(el<HTMLSelectElement>("#endpoint-model")!.value).toBe("llama3.2");
        expect(text("#endpoint-status")).toBe("Connected: 3 models; llama3.2 answered.");
        expect(bridge.callsOf("list_endpoint_models")).toEqual([
            { url: ADDRESS, apiKey: KEY },
            { url: ADDRESS, apiKey: KEY },
        ]);
        expect(bridge.callsOf("check_endpoint_chat")).toEqual([
            { url: ADDRESS, model: "phi3", apiKey: KEY },
            { url: ADDRESS, model: "llama3.2", apiKey: KEY },
        ]);

        await click("#continue");
        expect(bridge.callsOf("set_api_key")).toEqual([{ url: ADDRESS, apiKey: KEY }]);
        expect(setup.state.value).toMatchObject({
            currentStep: "settings",
            inference: { url: ADDRESS, model: "llama3.2" },
        });
        expect(bridge.calls.map((c) => c.name)).not.toContain("download_model");
        const stored = localStorage.getItem(SETUP_STORAGE_KEY) ?? "";
        expect(JSON.parse(stored).inference).toEqual({ url: ADDRESS, model: "llama3.2" });
        expect(stored).not.toContain(KEY);
        const logged = JSON.stringify([...out.log.mock.calls, ...out.error.mock.calls]);
        expect(logged).not.toContain(KEY);
    });

    it.each([
        ["an address of the wrong form", "ftp://nas.local", {}, "#endpoint-url-error", "must start with http://", 0],
        [
            "a server that cannot be listed",
            ADDRESS,
            { list_endpoint_models: () => Promise.reject("401: the server refused the key") },
            "#endpoint-error",
            "401: the server refused the key",
            0,
        ],
        [
            "a server without models",
            ADDRESS,
            { list_endpoint_models: () => [] },
            "#endpoint-error",
            "lists no models",
            0,
        ],
        [
            "a model that does not answer",
            ADDRESS,
            { check_endpoint_chat: () => Promise.reject("Timed out after 30 s") },
            "#endpoint-error",
            "Timed out after 30 s",
            1,
        ],
    ])("%s keeps Continue off and says why", async (_name, address, extra, selector, reason, checks) => {
        const bridge = await mount(<ModelScreen />, server(extra as Record<string, Handler>));
        await click("#use-endpoint");
        await type("#endpoint-url", address);
        await click("#test-connection");
        expect(text(selector)).toContain(reason);
        expect(el("#endpoint-status")).toBeNull();
        expect(disabled("#continue")).toBe(true);
        expect(bridge.callsOf("check_endpoint_chat")).toHaveLength(checks);
        if (selector === "#endpoint-url-error") expect(bridge.callsOf("list_endpoint_models")).toHaveLength(0);
    });

    it("stays on the step when the keyring refuses the key, and proceeds without one", async () => {
        const bridge = await mount(
            <ModelScreen />,
            server({ set_api_key: () => Promise.reject("No keyring is available") }),
        );
        await click("#use-endpoint");
        await type("#endpoint-url", ADDRESS);
        await type("#endpoint-key", KEY);
        await click("#test-connection");
        await click("#continue");
        expect(text("#endpoint-error")).toBe("The key could not be kept in your keyring: No keyring is available");
        expect(setup.state.value).toMatchObject({ currentStep: "model", inference: { url: "", model: "" } });

        // Without a key nothing goes to the keyring (a changed key needs a new test first).
        await type("#endpoint-key", "");
        expect(disabled("#continue")).toBe(true);
        await click("#test-connection");
        await click("#continue");
        expect(bridge.callsOf("set_api_key")).toHaveLength(1);
        expect(setup.state.value).toMatchObject({
            currentStep: "settings",
            inference: { url: ADDRESS, model: "phi3" },
        });
    });

    it("resumes with the stored server, and going back to the download forgets it", async () => {
        setup.setInference(ADDRESS, "qwen2.5");
        await mount(<ModelScreen />, server({ has_api_key: () => true }));
        expect(el<HTMLInputElement>("#endpoint-url")!.value).toBe(ADDRESS);
        expect(el<HTMLInputElement>("#endpoint-key")!.placeholder).toBe("Kept in your keyring");
        await click("#use-download");
        expect(setup.state.value.inference).toEqual({ url: "", model: "" });
        expect(el("#start-download")).not.toBeNull();
        expect(el("#endpoint-url")).toBeNull();
    });
});

describe("settings: the model section", () => {
    const saved = (bridge: ReturnType<typeof installBridge>) =>
        bridge.callsOf("save_config").map((a) => JSON.parse(a.config as string));
    const settingsServer = (extra: Record<string, Handler> = {}) =>
        server({ save_config: () => null, apply_inference_source: () => null, ...extra });

    it("switches to a model server: key to the keyring, then the configuration, then the back end", async () => {
        const bridge = await mount(<ModelSection />, settingsServer());
        expect(el("#endpoint-url")).toBeNull();
        await click("#source-endpoint");
        expect(disabled("#endpoint-save")).toBe(true);
        await type("#endpoint-url", ADDRESS_TYPED);
        await type("#endpoint-key", KEY);
        await click("#test-connection");
        await choose("#endpoint-model", "qwen2.5");
        await click("#test-connection");
        await click("#endpoint-save");

        const order = bridge.calls
            .map((c) => c.name)
            .filter((n) => ["set_api_key", "save_config", "apply_inference_source"].includes(n));
        expect(order).toEqual(["set_api_key", "save_config", "apply_inference_source"]);
        expect(bridge.callsOf("set_api_key")).toEqual([{ url: ADDRESS, apiKey: KEY }]);
        expect(saved(bridge)[0]).toMatchObject({ inferenceUrl: ADDRESS, inferenceModel: "qwen2.5" });
        expect(bridge.callsOf("save_config")[0].config).not.toContain(KEY);
        expect(text("#endpoint-saved")).toBe("Saved");
        const key = el<HTMLInputElement>("#endpoint-key")!;
        expect(key.value).toBe("");
        expect(key.placeholder).toBe("Kept in your keyring");
        // Any change afterwards is unsaved again.
        await type("#endpoint-url", "http://localhost:1234");
        expect(el("#endpoint-saved")).toBeNull();
    });

    it("switches back to the built-in engine, clearing both keys", async () => {
        config.value = { ...defaultConfig(), inferenceUrl: ADDRESS, inferenceModel: "phi3" };
        const bridge = await mount(<ModelSection />, settingsServer({ has_api_key: () => true }));
        expect(el<HTMLInputElement>("#endpoint-url")!.value).toBe(ADDRESS);
        expect(el<HTMLSelectElement>("#endpoint-model")!.value).toBe("phi3");
        expect(el<HTMLInputElement>("#endpoint-key")!.placeholder).toBe("Kept in your keyring");
        expect(bridge.callsOf("has_api_key")).toEqual([{ url: ADDRESS }]);

        await click("#source-built-in");
        await click("#endpoint-save");
        expect(Object.keys(saved(bridge)[0])).not.toContain("inferenceUrl");
        expect(Object.keys(saved(bridge)[0])).not.toContain("inferenceModel");
        expect(config.value).toMatchObject({ inferenceUrl: "", inferenceModel: "" });
        expect(bridge.callsOf("apply_inference_source")).toHaveLength(1);
        expect(bridge.callsOf("set_api_key")).toHaveLength(0);
        expect(text("#endpoint-saved")).toBe("Saved");
    });

    it.each([
        [
            "the keyring refuses the key",
            { set_api_key: () => Promise.reject("No keyring is available") },
            "#endpoint-error",
            "No keyring is available",
            0,
            "",
        ],
        [
            "the configuration cannot be saved",
            { save_config: () => Promise.reject("Failed to write config: disk full") },
            "#endpoint-save-error",
            "The settings could not be saved: Failed to write config: disk full",
            1,
            "",
        ],
        [
            "the back end cannot switch",
            { apply_inference_source: () => Promise.reject("busy") },
            "#endpoint-save-note",
            "Saved, but Zenfold could not switch yet (busy)",
            1,
            ADDRESS,
        ],
    ])(
        "when %s it says so and never reports a lost save as done",
        async (_name, extra, selector, message, saves, url) => {
            const bridge = await mount(<ModelSection />, settingsServer(extra as Record<string, Handler>));
            await click("#source-endpoint");
            await type("#endpoint-url", ADDRESS);
            await type("#endpoint-key", KEY);
            await click("#test-connection");
            await click("#endpoint-save");
            expect(text(selector)).toContain(message);
            expect(bridge.callsOf("save_config")).toHaveLength(saves);
            expect(el("#endpoint-saved") !== null).toBe(url !== "");
            // The mirror holds what is on disk, so a later save of another setting writes the same source.
            expect(config.value.inferenceUrl).toBe(url);
            expect(bridge.callsOf("apply_inference_source")).toHaveLength(url ? 1 : 0);
        },
    );
});
