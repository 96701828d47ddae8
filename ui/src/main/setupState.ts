// How far onboarding got, kept in the page's local storage so a restarted app resumes at the same step.
import { effect, signal, type Signal } from "@preact/signals";
import { STEPS, type Step } from "../shared/constants";

export const SETUP_STORAGE_KEY = "zenfold-setup-config";

export interface CustomCategory {
    id: string;
    name: string;
}

export interface SetupSettings {
    useAI: boolean;
    monitorDownloads: boolean;
    launchAtLogin: boolean;
    /** Decided files wait in "To review" until the user files them. */
    reviewBeforeFiling: boolean;
}

/** A model server chosen in onboarding in place of the download; empty texts mean the built-in engine. */
export interface SetupInference {
    url: string;
    model: string;
}

export interface SetupState {
    isFirstTimeSetup: boolean;
    currentStep: Step;
    setupComplete: boolean;
    directoryPath: string | null;
    selectedCategories: string[];
    customCategories: CustomCategory[];
    settings: SetupSettings;
    username: string;
    userInfo: string;
    inference: SetupInference;
    /** Descriptions typed on the categories screen, by category name; written to config.json at the finish. */
    categoryHints: Record<string, string>;
}

export function initialSetupState(): SetupState {
    return {
        isFirstTimeSetup: true,
        currentStep: STEPS.USERINFO,
        setupComplete: false,
        directoryPath: null,
        selectedCategories: [],
        customCategories: [],
        settings: { useAI: true, monitorDownloads: false, launchAtLogin: true, reviewBeforeFiling: false },
        username: "",
        userInfo: "",
        inference: { url: "", model: "" },
        categoryHints: {},
    };
}

const STEP_VALUES: readonly string[] = Object.values(STEPS);
const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");
const isCustomList = (v: unknown): v is CustomCategory[] =>
    Array.isArray(v) &&
    v.every((c) => typeof c === "object" && c !== null && typeof c.id === "string" && typeof c.name === "string");

/**
 * Merges a stored record's top-level fields over the initial values. Fields that are missing, or whose value could
 * not have been written by this page (a wrong type), keep their initial value, so a damaged record cannot break the
 * screens.
 */
export function mergeStoredSetupState(stored: unknown): SetupState {
    const state = initialSetupState();
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return state;
    const s = stored as Record<string, unknown>;
    if (typeof s.isFirstTimeSetup === "boolean") state.isFirstTimeSetup = s.isFirstTimeSetup;
    if (typeof s.currentStep === "string" && STEP_VALUES.includes(s.currentStep)) {
        state.currentStep = s.currentStep as Step;
    }
    if (typeof s.setupComplete === "boolean") state.setupComplete = s.setupComplete;
    if (typeof s.directoryPath === "string" || s.directoryPath === null) state.directoryPath = s.directoryPath;
    if (isStringList(s.selectedCategories)) state.selectedCategories = s.selectedCategories;
    if (isCustomList(s.customCategories)) state.customCategories = s.customCategories;
    if (typeof s.settings === "object" && s.settings !== null) {
        const settings = s.settings as Record<string, unknown>;
        for (const key of ["useAI", "monitorDownloads", "launchAtLogin", "reviewBeforeFiling"] as const) {
            if (typeof settings[key] === "boolean") state.settings[key] = settings[key] as boolean;
        }
    }
    if (typeof s.username === "string") state.username = s.username;
    if (typeof s.userInfo === "string") state.userInfo = s.userInfo;
    if (typeof s.inference === "object" && s.inference !== null) {
        const inference = s.inference as Record<string, unknown>;
        if (typeof inference.url === "string" && typeof inference.model === "string") {
            state.inference = { url: inference.url, model: inference.model };
        }
    }
    if (typeof s.categoryHints === "object" && s.categoryHints !== null && !Array.isArray(s.categoryHints)) {
        for (const [name, hint] of Object.entries(s.categoryHints as Record<string, unknown>)) {
            if (typeof hint === "string" && hint !== "") state.categoryHints[name] = hint;
        }
    }
    return state;
}

function readStored(storage: Storage | undefined): SetupState {
    try {
        const text = storage?.getItem(SETUP_STORAGE_KEY);
        if (text != null) return mergeStoredSetupState(JSON.parse(text));
    } catch (error) {
        console.error("Failed to load setup state from storage:", error);
    }
    return initialSetupState();
}

export interface SetupStore {
    state: Signal<SetupState>;
    setCurrentStep(step: Step): void;
    setDirectoryPath(path: string): void;
    setSelectedCategories(ids: string[]): void;
    setCustomCategories(list: CustomCategory[]): void;
    updateSettings(partial: Partial<SetupSettings>): void;
    setUserInfo(username: string, userInfo: string): void;
    setInference(url: string, model: string): void;
    setCategoryHint(category: string, hint: string): void;
    completeSetup(): void;
    dispose(): void;
}

/** Reads the stored state at once, then writes the whole record back on every change. */
export function createSetupStore(storage: Storage | undefined): SetupStore {
    const state = signal(readStored(storage));
    let first = true;
    const dispose = effect(() => {
        const value = state.value;
        if (first) {
            first = false;
            return;
        }
        try {
            storage?.setItem(SETUP_STORAGE_KEY, JSON.stringify(value));
        } catch (error) {
            console.error("Failed to save setup state to storage:", error);
        }
    });
    const patch = (partial: Partial<SetupState>) => {
        state.value = { ...state.value, ...partial };
    };
    return {
        state,
        setCurrentStep: (currentStep) => patch({ currentStep }),
        setDirectoryPath: (directoryPath) => patch({ directoryPath }),
        setSelectedCategories: (selectedCategories) => patch({ selectedCategories: [...selectedCategories] }),
        setCustomCategories: (customCategories) => patch({ customCategories: [...customCategories] }),
        updateSettings: (partial) => patch({ settings: { ...state.value.settings, ...partial } }),
        setUserInfo: (username, userInfo) => patch({ username, userInfo }),
        setInference: (url, model) => patch({ inference: { url, model } }),
        setCategoryHint: (category, hint) => {
            const hints = Object.fromEntries(
                Object.entries(state.value.categoryHints).filter(([name]) => name !== category),
            );
            patch({ categoryHints: hint ? { ...hints, [category]: hint } : hints });
        },
        completeSetup: () => patch({ isFirstTimeSetup: false, setupComplete: true, currentStep: STEPS.COMPLETE }),
        dispose,
    };
}

function pageStorage(): Storage | undefined {
    try {
        return typeof localStorage === "undefined" ? undefined : localStorage;
    } catch {
        return undefined;
    }
}

/** The main window's setup state, read before anything is drawn. */
export const setup = createSetupStore(pageStorage());
