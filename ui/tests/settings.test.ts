import { beforeEach, describe, expect, it } from "vitest";
import {
    addCategory,
    addError,
    chooseMergeTarget,
    confirmMerge,
    downloadsProblem,
    downloadsStatus,
    hintErrors,
    loadRules,
    merge,
    mergeTargets,
    newCategory,
    openMerge,
    removeRule,
    restoreDefaults,
    rules,
    rulesError,
    saveHint,
    ocrLanguages,
    setLaunchAtLogin,
    setMonitorDownloads,
    setOcrLanguage,
} from "../src/settings/actions";
import { categoryHintError, mergeHints } from "../src/shared/categoryName";
import { config, defaultConfig } from "../src/shared/config";
import { captureConsole, installBridge } from "./helpers";

const saved = (bridge: ReturnType<typeof installBridge>) =>
    bridge.callsOf("save_config").map((a) => JSON.parse(a.config as string));

describe("settings window", () => {
    beforeEach(() => {
        config.value = { ...defaultConfig(), mainDirectory: "/h/Zenfold", categories: ["Work", "Legal", "Other"] };
        newCategory.value = "";
        addError.value = "";
        merge.value = { open: false, source: "", target: "" };
        hintErrors.value = {};
        captureConsole();
    });

    it.each([["Work"], ["   "], [""]])("adding %j changes and calls nothing", async (text) => {
        const bridge = installBridge();
        newCategory.value = text;
        await addCategory();
        expect(bridge.calls).toHaveLength(0);
        expect(config.value.categories).toEqual(["Work", "Legal", "Other"]);
    });

    it("adds a trimmed name, makes its folder and saves", async () => {
        const bridge = installBridge({ create_directory: () => null, save_config: () => null });
        newCategory.value = "  Recipes ";
        await addCategory();
        expect(bridge.callsOf("create_directory")).toEqual([{ path: "/h/Zenfold/Recipes" }]);
        expect(config.value.categories).toEqual(["Work", "Legal", "Other", "Recipes"]);
        expect(saved(bridge)[0].categories).toEqual(["Work", "Legal", "Other", "Recipes"]);
        expect(newCategory.value).toBe("");
    });

    it("keeps the list and the input when the folder cannot be made", async () => {
        const out = captureConsole();
        const bridge = installBridge({ create_directory: () => Promise.reject("Failed to create directory: denied") });
        newCategory.value = "Recipes";
        await addCategory();
        expect(config.value.categories).toEqual(["Work", "Legal", "Other"]);
        expect(newCategory.value).toBe("Recipes");
        expect(bridge.callsOf("save_config")).toHaveLength(0);
        expect(out.error).toHaveBeenCalledWith(
            "Error creating category directory:",
            "Failed to create directory: denied",
        );
    });

    it("makes no folder while no library folder is configured", async () => {
        config.value = { ...config.value, mainDirectory: "" };
        const bridge = installBridge({ create_directory: () => null });
        newCategory.value = "Recipes";
        await addCategory();
        expect(bridge.callsOf("create_directory")).toHaveLength(0);
        expect(newCategory.value).toBe("Recipes");
    });

    it.each([[".."], ["."], [".tmp"], [".hidden"], ["a/b"], ["../up"], ["a\0b"]])(
        "refuses to add %j with a message and calls nothing",
        async (text) => {
            const bridge = installBridge();
            newCategory.value = text;
            await addCategory();
            expect(bridge.calls).toHaveLength(0);
            expect(config.value.categories).toEqual(["Work", "Legal", "Other"]);
            expect(addError.value).toMatch(/^Invalid category name "/);
            expect(newCategory.value).toBe(text);
        },
    );

    it("never offers an invalid name as a merge target, and removes one without moving files", async () => {
        config.value = { ...config.value, categories: ["Work", "..", ".tmp", "Other"] };
        expect(mergeTargets(config.value.categories, "Work")).toEqual(["Other"]);
        const bridge = installBridge({ merge_category: () => 0, save_config: () => null });
        openMerge("..");
        chooseMergeTarget("Other");
        await confirmMerge();
        expect(bridge.callsOf("merge_category")).toHaveLength(0);
        expect(config.value.categories).toEqual(["Work", ".tmp", "Other"]);
    });

    it("never offers the source as a merge target, and never merges Other away", () => {
        expect(mergeTargets(["Work", "Legal", "Other"], "Legal")).toEqual(["Work", "Other"]);
        openMerge("Other");
        expect(merge.value.open).toBe(false);
    });

    it("merges, drops the source and saves", async () => {
        const bridge = installBridge({ merge_category: () => 2, save_config: () => null });
        openMerge("Legal");
        await confirmMerge(); // no target yet: nothing happens
        expect(bridge.calls).toHaveLength(0);
        chooseMergeTarget("Other");
        await confirmMerge();
        expect(bridge.callsOf("merge_category")).toEqual([{ sourceCategory: "Legal", targetCategory: "Other" }]);
        expect(config.value.categories).toEqual(["Work", "Other"]);
        expect(saved(bridge)[0].categories).toEqual(["Work", "Other"]);
        expect(merge.value).toEqual({ open: false, source: "", target: "" });
    });

    it("keeps the dialog open with its choices when the merge fails", async () => {
        installBridge({ merge_category: () => Promise.reject("Target directory does not exist: /h/Zenfold/Other") });
        openMerge("Legal");
        chooseMergeTarget("Other");
        await confirmMerge();
        expect(merge.value).toEqual({ open: true, source: "Legal", target: "Other" });
        expect(config.value.categories).toEqual(["Work", "Legal", "Other"]);
    });

    it("saves a trimmed description, removes an emptied one, and keeps refused texts out", async () => {
        const bridge = installBridge({ save_config: () => null });
        await saveHint("Work", "  payslips and contracts of my job ");
        expect(saved(bridge)[0].categoryHints).toEqual({ Work: "payslips and contracts of my job" });
        await saveHint("Legal", "a".repeat(201));
        expect(hintErrors.value.Legal).toBe(
            'Invalid description of "Legal": a description has at most 200 characters (this one has 201)',
        );
        await saveHint("Legal", "two\nlines");
        expect(hintErrors.value.Legal).toBe(
            'Invalid description of "Legal": a description is one line, without line breaks',
        );
        expect(bridge.callsOf("save_config")).toHaveLength(1);
        await saveHint("Legal", "contracts");
        expect(hintErrors.value).toEqual({});
        await saveHint("Work", "");
        expect(saved(bridge).at(-1).categoryHints).toEqual({ Legal: "contracts" });
    });

    it("shows a failed save of a description and keeps the previous one", async () => {
        installBridge({ save_config: () => Promise.reject("Failed to write config to file: denied") });
        config.value = { ...config.value, categoryHints: { Work: "job" } };
        await saveHint("Work", "other job");
        expect(config.value.categoryHints).toEqual({ Work: "job" });
        expect(hintErrors.value.Work).toBe("Not saved: Failed to write config to file: denied");
    });

    it("gives a merged category's description to a target without one, else drops it", async () => {
        expect(mergeHints({ Legal: "l", Work: "w" }, "Legal", "Other")).toEqual({ Work: "w", Other: "l" });
        expect(mergeHints({ Legal: "l", Work: "w" }, "Legal", "Work")).toEqual({ Work: "w" });
        expect(mergeHints({ Work: "w" }, "Legal", "Work")).toEqual({ Work: "w" });
        const bridge = installBridge({ merge_category: () => 1, save_config: () => null });
        config.value = { ...config.value, categoryHints: { Legal: "contracts" } };
        openMerge("Legal");
        chooseMergeTarget("Work");
        await confirmMerge();
        expect(saved(bridge)[0].categoryHints).toEqual({ Work: "contracts" });
    });

    it("checks descriptions as the back end does", () => {
        expect(categoryHintError("W", "票".repeat(200))).toBeNull();
        expect(categoryHintError("W", "tab\there")).toBe(
            'Invalid description of "W": a description cannot hold control characters',
        );
        expect(categoryHintError("W", "a\u2028b")).toContain("without line breaks");
    });

    it("lists the rules and removes one", async () => {
        const bridge = installBridge({
            list_rules: () => [{ word: "acme", category: "Work" }],
            remove_rule: () => [],
        });
        await loadRules();
        expect(rules.value).toEqual([{ word: "acme", category: "Work" }]);
        await removeRule("acme");
        expect(bridge.callsOf("remove_rule")).toEqual([{ word: "acme" }]);
        expect(rules.value).toEqual([]);
        bridge.handlers.set("remove_rule", () => Promise.reject('No rule has the word "acme"'));
        await removeRule("acme");
        expect(rulesError.value).toBe('No rule has the word "acme"');
    });

    it("restores the ten defaults followed by Other", async () => {
        const bridge = installBridge({ save_config: () => null });
        await restoreDefaults();
        const expected = [
            "Taxes",
            "Travel",
            "Work Applications",
            "Invoices",
            "Receipts",
            "Documents",
            "Images",
            "Videos",
            "Music",
            "Downloads",
            "Other",
        ];
        expect(config.value.categories).toEqual(expected);
        expect(saved(bridge)[0].categories).toEqual(expected);
        expect(bridge.callsOf("create_directory")).toHaveLength(0);
    });

    it.each([
        [false, "shell:autostart_disable"],
        [true, "shell:autostart_enable"],
    ])("saves launch at login %s before telling the shell", async (value, service) => {
        const bridge = installBridge({ save_config: () => null, [service]: () => null });
        await setLaunchAtLogin(value);
        expect(bridge.calls.map((c) => c.name)).toEqual(["save_config", service]);
        expect(saved(bridge)[0].launchAtLogin).toBe(value);
    });

    it("saves the Downloads switch, then reads the monitor's status back", async () => {
        const status = { enabled: true, watching: true, folder: "/h/Downloads", problem: null };
        const bridge = installBridge({ save_config: () => null, downloads_monitor_status: () => status });
        await setMonitorDownloads(true);
        expect(saved(bridge)[0].monitorDownloads).toBe(true);
        expect(bridge.calls.map((c) => c.name)).toEqual(["save_config", "downloads_monitor_status"]);
        expect(downloadsStatus.value).toEqual(status);
    });

    it("keeps the switch where it was when the save fails", async () => {
        installBridge({ save_config: () => Promise.reject("Failed to write config: read-only file system") });
        await setMonitorDownloads(true);
        expect(config.value.monitorDownloads).toBe(false);
    });

    const missing = "The Downloads folder does not exist: /h/Downloads";
    it.each([
        [true, { enabled: true, watching: false, folder: "/h/Downloads", problem: missing }, missing],
        [false, { enabled: true, watching: false, folder: "/h/Downloads", problem: "stale" }, null],
        [true, { enabled: true, watching: true, folder: "/h/Downloads", problem: null }, null],
        [true, null, null],
    ])("the line under the switch (on: %j)", (on, status, line) => {
        expect(downloadsProblem(status, on)).toBe(line);
    });

    describe("text recognition languages", () => {
        beforeEach(() => {
            ocrLanguages.value = [
                { code: "deu", name: "German", chosen_by_default: true },
                { code: "eng", name: "English", chosen_by_default: true },
                { code: "fra", name: "French", chosen_by_default: false },
            ];
        });

        it("writes nothing until the user changes the choice, then the choice in the listed order", async () => {
            const bridge = installBridge({ save_config: () => null });
            expect(saved(bridge)).toEqual([]);
            await setOcrLanguage("fra", true);
            expect(saved(bridge)[0].ocrLanguages).toEqual(["deu", "eng", "fra"]);
            await setOcrLanguage("deu", false);
            expect(saved(bridge)[1].ocrLanguages).toEqual(["eng", "fra"]);
        });

        it("keeps the last language chosen", async () => {
            const bridge = installBridge({ save_config: () => null });
            config.value = { ...config.value, ocrLanguages: ["eng"] };
            await setOcrLanguage("eng", false);
            expect(bridge.callsOf("save_config")).toHaveLength(0);
            expect(config.value.ocrLanguages).toEqual(["eng"]);
        });

        it("leaves the key out of the file while nothing was chosen", async () => {
            const bridge = installBridge({ save_config: () => null });
            await setLaunchAtLogin(false).catch(() => undefined);
            for (const record of saved(bridge)) expect(record).not.toHaveProperty("ocrLanguages");
        });
    });
});
