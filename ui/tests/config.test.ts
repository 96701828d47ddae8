import { beforeEach, describe, expect, it } from "vitest";
import {
    config,
    defaultConfig,
    getDefaultCategories,
    loadConfig,
    saveConfig,
    validateConfig,
} from "../src/shared/config";
import { setLaunchAtLogin } from "../src/settings/actions";
import { captureConsole, installBridge } from "./helpers";

// The defaults exactly as every version has written them: a configuration without a model server must not change.
const DEFAULT_FILE =
    '{"mainDirectory":"","categories":["Other"],"useAICategories":false,"monitorDownloads":false,' +
    '"launchAtLogin":false,"username":"","userInfo":"","setupComplete":false}';

describe("validateConfig", () => {
    const cases: [string, unknown, Partial<ReturnType<typeof defaultConfig>>][] = [
        ["not an object", "text", {}],
        ["null", null, {}],
        ["an array", [1, 2], {}],
        [
            "mixed categories keep the texts in order",
            { categories: [1, "Work", null, "Legal", 2] },
            { categories: ["Work", "Legal"] },
        ],
        ["categories without texts give an empty list", { categories: [1, 2] }, { categories: [] }],
        ["categories that are not a list keep the default", { categories: "Work" }, {}],
        ["a missing launchAtLogin is false", { setupComplete: true }, { setupComplete: true, launchAtLogin: false }],
        [
            "wrong types fall back field by field",
            { mainDirectory: 5, username: "Ada", useAICategories: "yes" },
            { username: "Ada" },
        ],
        [
            "model server texts are kept",
            { inferenceUrl: "http://10.0.0.5:8080", inferenceModel: "qwen" },
            { inferenceUrl: "http://10.0.0.5:8080", inferenceModel: "qwen" },
        ],
        ["model server keys of other types are empty", { inferenceUrl: true, inferenceModel: ["qwen"] }, {}],
        [
            "descriptions keep their texts only",
            { categoryHints: { Work: "job", Legal: 5, Tax: "" } },
            { categoryHints: { Work: "job" } },
        ],
        ["descriptions that are not an object are none", { categoryHints: ["Work"] }, {}],
    ];
    it.each(cases)("%s", (_name, input, expected) => {
        expect(validateConfig(input)).toEqual({ ...defaultConfig(), ...expected });
    });

    it("drops unknown fields", () => {
        expect(Object.keys(validateConfig({ extra: 1, username: "A" }))).toEqual(Object.keys(defaultConfig()));
    });
});

describe("the configuration mirror", () => {
    beforeEach(() => {
        config.value = defaultConfig();
    });

    it("loads the back end's text", async () => {
        captureConsole();
        const text = JSON.stringify({ ...defaultConfig(), mainDirectory: "/h/Zenfold", categories: ["A", "Other"] });
        installBridge({ load_config: () => text });
        await loadConfig();
        expect(config.value.mainDirectory).toBe("/h/Zenfold");
        expect(config.value.categories).toEqual(["A", "Other"]);
    });

    it.each([
        ["the command fails", () => Promise.reject("Invalid config format: missing field `userInfo`")],
        ["the text is not JSON", () => "{not json"],
    ])("takes the defaults and saves them once when %s", async (_name, load) => {
        const out = captureConsole();
        config.value = { ...defaultConfig(), username: "stale" };
        const bridge = installBridge({
            load_config: load,
            save_config: () => null,
            get_app_data_dir: () => "/data",
            directory_exists: () => false,
            move_file: () => null,
        });
        await loadConfig();
        expect(config.value).toEqual(defaultConfig());
        // The file that could not be read is kept aside before the defaults replace it.
        expect(bridge.callsOf("move_file")).toEqual([
            { source: "/data/config.json", destination: "/data/config.unreadable.json" },
        ]);
        expect(bridge.callsOf("save_config")).toHaveLength(1);
        expect(bridge.callsOf("save_config")[0].config).toBe(DEFAULT_FILE);
        expect(out.error.mock.calls[0][0]).toBe("Error loading configuration:");
    });

    it("sends the whole mirror as text with the keys in file order", async () => {
        captureConsole();
        const bridge = installBridge({ save_config: () => null });
        config.value = { ...defaultConfig(), setupComplete: true, mainDirectory: "/m" };
        await saveConfig();
        const sent = bridge.callsOf("save_config")[0].config;
        expect(typeof sent).toBe("string");
        expect(Object.keys(JSON.parse(sent as string))).toEqual([
            "mainDirectory",
            "categories",
            "useAICategories",
            "monitorDownloads",
            "launchAtLogin",
            "username",
            "userInfo",
            "setupComplete",
        ]);
    });

    it("swallows a failed save", async () => {
        const out = captureConsole();
        installBridge({ save_config: () => Promise.reject("Failed to create config file: denied") });
        await expect(saveConfig()).resolves.toBeUndefined();
        expect(out.error).toHaveBeenCalledWith("Error saving configuration:", "Failed to create config file: denied");
    });

    it("hands out a fresh copy of the default list", () => {
        const list = getDefaultCategories();
        list.push("Mine");
        expect(getDefaultCategories()).toHaveLength(10);
        expect(getDefaultCategories()).not.toContain("Other");
    });
});

describe("the model server keys in config.json", () => {
    const written = (bridge: ReturnType<typeof installBridge>) =>
        bridge.callsOf("save_config").map((a) => a.config as string);

    beforeEach(() => {
        config.value = defaultConfig();
        captureConsole();
    });

    it.each([
        [
            "written after the existing keys when set",
            "http://localhost:11434",
            "llama3.2",
            ["inferenceUrl", "inferenceModel"],
        ],
        ["left out when empty", "", "", []],
        ["a model without an address keeps only the model", "", "qwen", ["inferenceModel"]],
    ])("are %s", async (_name, inferenceUrl, inferenceModel, extra) => {
        const bridge = installBridge({ save_config: () => null });
        config.value = { ...defaultConfig(), inferenceUrl, inferenceModel };
        await saveConfig();
        const file = JSON.parse(written(bridge)[0]);
        expect(Object.keys(file)).toEqual([...Object.keys(JSON.parse(DEFAULT_FILE)), ...extra]);
        // What is written loads back to the same record.
        expect(validateConfig(file)).toEqual(config.value);
    });

    it.each(["notifyWhenDone", "useGraphicsCard"] as const)("write the switch %s only when it is off", async (key) => {
        const bridge = installBridge({ save_config: () => null });
        for (const value of [true, false]) {
            config.value = { ...defaultConfig(), [key]: value };
            await saveConfig();
        }
        const [on, off] = written(bridge).map((text) => JSON.parse(text));
        expect(on).not.toHaveProperty(key);
        expect(Object.keys(off).at(-1)).toBe(key);
        expect(validateConfig(off)[key]).toBe(false);
        expect(validateConfig(on)[key]).toBe(true);
    });

    it("write the review switch only when it is on", async () => {
        const bridge = installBridge({ save_config: () => null });
        for (const value of [false, true]) {
            config.value = { ...defaultConfig(), reviewBeforeFiling: value };
            await saveConfig();
        }
        const [off, on] = written(bridge).map((text) => JSON.parse(text));
        expect(off).not.toHaveProperty("reviewBeforeFiling");
        expect(Object.keys(on).at(-1)).toBe("reviewBeforeFiling");
        expect(validateConfig(on).reviewBeforeFiling).toBe(true);
        expect(validateConfig(off).reviewBeforeFiling).toBe(false);
    });

    it("write the renaming switch only when it is on", async () => {
        const bridge = installBridge({ save_config: () => null });
        for (const value of [false, true]) {
            config.value = { ...defaultConfig(), renameFiles: value };
            await saveConfig();
        }
        const [off, on] = written(bridge).map((text) => JSON.parse(text));
        expect(JSON.stringify(off)).toBe(DEFAULT_FILE);
        expect(Object.keys(on).at(-1)).toBe("renameFiles");
        expect(validateConfig(on).renameFiles).toBe(true);
        expect(validateConfig(off).renameFiles).toBe(false);
    });

    it("leave the descriptions last, and out when there are none", async () => {
        const bridge = installBridge({ save_config: () => null });
        config.value = { ...defaultConfig(), inferenceUrl: "http://localhost:11434", categoryHints: { Work: "job" } };
        await saveConfig();
        config.value = { ...defaultConfig(), categoryHints: {} };
        await saveConfig();
        const [withHints, without] = written(bridge).map((text) => JSON.parse(text));
        expect(Object.keys(withHints).slice(-2)).toEqual(["inferenceUrl", "categoryHints"]);
        expect(withHints.categoryHints).toEqual({ Work: "job" });
        expect(JSON.stringify(without)).toBe(DEFAULT_FILE);
    });

    it("survive a save by a setting that does not know them", async () => {
        const onDisk = JSON.stringify({
            ...JSON.parse(DEFAULT_FILE),
            inferenceUrl: "https://gpu.example",
            inferenceModel: "m",
        });
        const bridge = installBridge({
            load_config: () => onDisk,
            save_config: () => null,
            "shell:autostart_enable": () => null,
        });
        await loadConfig();
        await setLaunchAtLogin(true);
        expect(JSON.parse(written(bridge)[0])).toMatchObject({
            launchAtLogin: true,
            inferenceUrl: "https://gpu.example",
            inferenceModel: "m",
        });
    });
});
