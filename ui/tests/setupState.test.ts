import { describe, expect, it } from "vitest";
import { createSetupStore, initialSetupState, mergeStoredSetupState, SETUP_STORAGE_KEY } from "../src/main/setupState";
import { captureConsole } from "./helpers";

function memoryStorage(initial?: string): Storage & { writes: string[] } {
    const data = new Map<string, string>(initial === undefined ? [] : [[SETUP_STORAGE_KEY, initial]]);
    const writes: string[] = [];
    return {
        writes,
        get length() {
            return data.size;
        },
        clear: () => data.clear(),
        getItem: (k) => data.get(k) ?? null,
        key: (i) => [...data.keys()][i] ?? null,
        removeItem: (k) => void data.delete(k),
        setItem: (k, v) => {
            writes.push(v);
            data.set(k, v);
        },
    };
}

describe("setup state", () => {
    it("resumes at the stored step with every other field at its initial value", () => {
        const store = createSetupStore(memoryStorage(JSON.stringify({ currentStep: "model" })));
        expect(store.state.value).toEqual({ ...initialSetupState(), currentStep: "model" });
    });

    it.each([
        ["not JSON", "{oops"],
        ["null", "null"],
    ])("keeps the initial values when the stored record is %s", (_name, text) => {
        const out = captureConsole();
        const store = createSetupStore(memoryStorage(text));
        expect(store.state.value).toEqual(initialSetupState());
        if (text === "{oops") expect(out.error.mock.calls[0][0]).toBe("Failed to load setup state from storage:");
    });

    it("ignores stored fields of the wrong type and unknown steps", () => {
        const state = mergeStoredSetupState({
            currentStep: "finished",
            selectedCategories: "legal",
            customCategories: [{ id: "custom-1" }],
            username: "Ada",
            settings: { launchAtLogin: false, useAI: "no" },
            inference: { url: "http://localhost:11434", model: 3 },
        });
        expect(state).toEqual({
            ...initialSetupState(),
            username: "Ada",
            settings: { useAI: true, monitorDownloads: false, launchAtLogin: false, reviewBeforeFiling: false },
        });
    });

    it("writes the whole record on every change, and not at start", () => {
        const storage = memoryStorage(JSON.stringify({ username: "Ada" }));
        const store = createSetupStore(storage);
        expect(storage.writes).toHaveLength(0);
        store.setCurrentStep("categories");
        store.setDirectoryPath("/home/ada");
        expect(storage.writes).toHaveLength(2);
        expect(JSON.parse(storage.writes[1])).toEqual({
            ...initialSetupState(),
            username: "Ada",
            currentStep: "categories",
            directoryPath: "/home/ada",
        });
        // A fresh page reads back what was written.
        expect(createSetupStore(storage).state.value).toEqual(store.state.value);
    });

    it("keeps a stored model server", () => {
        const inference = { url: "http://localhost:11434", model: "llama3.2" };
        expect(mergeStoredSetupState({ inference }).inference).toEqual(inference);
    });

    it("merges a partial settings update into the present settings", () => {
        const store = createSetupStore(memoryStorage());
        store.updateSettings({ useAI: false, monitorDownloads: true });
        store.updateSettings({ launchAtLogin: false, reviewBeforeFiling: true });
        expect(store.state.value.settings).toEqual({
            useAI: false,
            monitorDownloads: true,
            launchAtLogin: false,
            reviewBeforeFiling: true,
        });
    });

    it("completes setup in one change", () => {
        const storage = memoryStorage();
        const store = createSetupStore(storage);
        store.completeSetup();
        expect(storage.writes).toHaveLength(1);
        expect(store.state.value).toMatchObject({
            isFirstTimeSetup: false,
            setupComplete: true,
            currentStep: "complete",
        });
    });

    it("logs and carries on when storage refuses to write", () => {
        const out = captureConsole();
        const storage = memoryStorage();
        storage.setItem = () => {
            throw new Error("QuotaExceededError");
        };
        const store = createSetupStore(storage);
        store.setCurrentStep("model");
        expect(store.state.value.currentStep).toBe("model");
        expect(out.error.mock.calls[0][0]).toBe("Failed to save setup state to storage:");
    });
});
