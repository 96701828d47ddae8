import { beforeEach, describe, expect, it } from "vitest";
import { finishSetup } from "../src/main/finish";
import {
    categoryNamesAtFinish,
    initialChosen,
    newCustomId,
    remainingPrompt,
    stepShownPercentage,
    toggleChosen,
} from "../src/main/onboarding";
import { createSetupStore, mergeStoredSetupState } from "../src/main/setupState";
import { config, defaultConfig } from "../src/shared/config";
import { captureConsole, installBridge } from "./helpers";

describe("category choice", () => {
    it.each([
        [0, "Please select 3 more categories"],
        [1, "Please select 2 more categories"],
        [2, "Please select 1 more category"],
        [3, null],
    ])("with %d chosen the prompt is %s", (count, text) => {
        expect(remainingPrompt(count)).toBe(text);
    });

    it("toggles tiles but never chooses a fourth", () => {
        expect(toggleChosen(["legal"], "work")).toEqual(["legal", "work"]);
        expect(toggleChosen(["legal", "work"], "legal")).toEqual(["work"]);
        expect(toggleChosen(["legal", "work", "health"], "travel")).toEqual(["legal", "work", "health"]);
    });

    it("names chosen tiles in the order chosen, then custom ones in the order added, then Other", () => {
        const custom = [
            { id: "custom-2", name: "Recipes" },
            { id: "custom-1", name: "Taxes 2024" },
        ];
        expect(categoryNamesAtFinish(["work", "custom-2", "legal"], custom)).toEqual([
            "Work",
            "Legal",
            "Recipes",
            "Taxes 2024",
            "Other",
        ]);
    });

    it("counts every custom category as chosen when the screen reopens", () => {
        const custom = [{ id: "custom-9", name: "Recipes" }];
        expect(initialChosen(["legal", "custom-1", "legal"], custom)).toEqual(["legal", "custom-9"]);
    });

    it("never hands out the same custom identifier twice", () => {
        expect(newCustomId([{ id: "custom-100", name: "A" }], 100)).toBe("custom-101");
        expect(newCustomId([], 100)).toBe("custom-100");
    });

    it("eases the shown percentage and lands on the target", () => {
        expect(stepShownPercentage(0, 50)).toBe(5);
        expect(stepShownPercentage(49.95, 50)).toBe(50);
        let shown = 0;
        for (let i = 0; i < 100 && shown !== 100; i++) shown = stepShownPercentage(shown, 100);
        expect(shown).toBe(100);
    });
});

describe("finishing setup", () => {
    beforeEach(() => {
        config.value = defaultConfig();
    });

    function readyStore(directoryPath: string | null) {
        const store = createSetupStore(undefined);
        store.setDirectoryPath(directoryPath as string);
        store.setUserInfo("Ada", "I write software.");
        store.setCustomCategories([{ id: "custom-1", name: "Recipes" }]);
        store.setSelectedCategories(["legal", "work", "custom-1"]);
        store.updateSettings({ launchAtLogin: false });
        return store;
    }

    it("creates the folders in order, saves the configuration, then applies launch at login", async () => {
        captureConsole();
        const bridge = installBridge({
            create_directory: () => null,
            save_config: () => null,
            "shell:autostart_disable": () => null,
        });
        const store = readyStore("/home/ada");
        await finishSetup(store);

        const order = bridge.calls.filter((c) => !c.name.startsWith("shell:path_join"));
        expect(order.map((c) => (c.name === "create_directory" ? c.args.path : c.name))).toEqual([
            "/home/ada/Zenfold",
            "/home/ada/Zenfold/.tmp",
            "/home/ada/Zenfold/Legal",
            "/home/ada/Zenfold/Work",
            "/home/ada/Zenfold/Recipes",
            "/home/ada/Zenfold/Other",
            "save_config",
            "shell:autostart_disable",
        ]);
        expect(JSON.parse(bridge.callsOf("save_config")[0].config as string)).toEqual({
            mainDirectory: "/home/ada/Zenfold",
            categories: ["Legal", "Work", "Recipes", "Other"],
            useAICategories: true,
            monitorDownloads: false,
            launchAtLogin: false,
            username: "Ada",
            userInfo: "I write software.",
            setupComplete: true,
        });
        expect(store.state.value).toMatchObject({ isFirstTimeSetup: false, currentStep: "complete" });
    });

    it("saves the Downloads switch as chosen", async () => {
        captureConsole();
        const bridge = installBridge({
            create_directory: () => null,
            save_config: () => null,
            "shell:autostart_disable": () => null,
        });
        const store = readyStore("/home/ada");
        store.updateSettings({ monitorDownloads: true });
        await finishSetup(store);
        expect(JSON.parse(bridge.callsOf("save_config")[0].config as string).monitorDownloads).toBe(true);
    });

    it("writes a model server chosen in onboarding and makes the back end switch to it", async () => {
        captureConsole();
        const bridge = installBridge({
            create_directory: () => null,
            save_config: () => null,
            apply_inference_source: () => null,
            "shell:autostart_disable": () => null,
        });
        const store = readyStore("/home/ada");
        store.setInference("http://localhost:11434", "llama3.2");
        await finishSetup(store);
        const file = JSON.parse(bridge.callsOf("save_config")[0].config as string);
        expect(Object.keys(file).slice(-3)).toEqual(["setupComplete", "inferenceUrl", "inferenceModel"]);
        expect(file).toMatchObject({ inferenceUrl: "http://localhost:11434", inferenceModel: "llama3.2" });
        const names = bridge.calls.map((c) => c.name);
        expect(names.indexOf("apply_inference_source")).toBeGreaterThan(names.indexOf("save_config"));
    });

    it("writes the descriptions of the final categories only", async () => {
        captureConsole();
        const bridge = installBridge({
            create_directory: () => null,
            save_config: () => null,
            "shell:autostart_disable": () => null,
        });
        const store = readyStore("/home/ada");
        store.setCategoryHint("Recipes", "cooking and baking");
        store.setCategoryHint("Travel", "no longer chosen");
        store.setCategoryHint("Legal", "contracts");
        store.setCategoryHint("Legal", "");
        await finishSetup(store);
        const file = JSON.parse(bridge.callsOf("save_config")[0].config as string);
        expect(file.categoryHints).toEqual({ Recipes: "cooking and baking" });
        expect(mergeStoredSetupState(JSON.parse(JSON.stringify(store.state.value))).categoryHints).toEqual({
            Recipes: "cooking and baking",
            Travel: "no longer chosen",
        });
    });

    it("stops before touching anything without a directory path", async () => {
        const bridge = installBridge({ create_directory: () => null });
        const store = readyStore(null);
        await expect(finishSetup(store)).rejects.toThrow("Directory path is not set");
        expect(bridge.calls).toHaveLength(0);
        expect(store.state.value.isFirstTimeSetup).toBe(true);
    });

    it("leaves onboarding open when a folder cannot be made", async () => {
        const bridge = installBridge({
            create_directory: (a) =>
                String(a.path).endsWith("Work") ? Promise.reject("Failed to create directory: denied") : null,
        });
        const store = readyStore("/home/ada");
        await expect(finishSetup(store)).rejects.toBe("Failed to create directory: denied");
        expect(bridge.callsOf("save_config")).toHaveLength(0);
        expect(store.state.value.isFirstTimeSetup).toBe(true);
    });
});
