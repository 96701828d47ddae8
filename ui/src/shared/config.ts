// The page's reactive copy of config.json. Each page has its own; they meet only through the back end.
import { signal } from "@preact/signals";
import { errorText } from "./bridge";
import * as cmd from "./commands";
import { pathJoin } from "./shell";
import { DEFAULT_CATEGORIES, OTHER } from "./constants";

export interface ConfigRecord {
    mainDirectory: string;
    categories: string[];
    useAICategories: boolean;
    monitorDownloads: boolean;
    launchAtLogin: boolean;
    username: string;
    userInfo: string;
    setupComplete: boolean;
    /** The base address of a model server the user runs; empty means the built-in engine. */
    inferenceUrl: string;
    /** The model asked on that server. */
    inferenceModel: string;
    /** A desktop notification when a batch of files is done; stored only when off. */
    notifyWhenDone: boolean;
    /** Whether the built-in engine may use a graphics card (automatic) or not (off); stored only when off. */
    useGraphicsCard: boolean;
    /** Decided files wait as proposals in "To review" until the user files or returns them; stored only when on. */
    reviewBeforeFiling: boolean;
    /** Files get a clear name from their content when filed; stored only when on. */
    renameFiles: boolean;
    /** One line per category saying what belongs in it; categories without one are absent. */
    categoryHints: Record<string, string>;
    /** Text recognition languages the user chose (Tesseract codes); empty: English and the locale's, when installed. */
    ocrLanguages: string[];
}

export function defaultConfig(): ConfigRecord {
    return {
        mainDirectory: "",
        categories: [OTHER.name],
        useAICategories: false,
        monitorDownloads: false,
        launchAtLogin: false,
        username: "",
        userInfo: "",
        setupComplete: false,
        inferenceUrl: "",
        inferenceModel: "",
        notifyWhenDone: true,
        useGraphicsCard: true,
        reviewBeforeFiling: false,
        renameFiles: false,
        categoryHints: {},
        ocrLanguages: [],
    };
}

export const config = signal<ConfigRecord>(defaultConfig());

/** Normalises any parsed value: each field is taken only when it has the right type; unknown fields are dropped. */
export function validateConfig(value: unknown): ConfigRecord {
    const result = defaultConfig();
    if (typeof value !== "object" || value === null || Array.isArray(value)) return result;
    const v = value as Record<string, unknown>;
    for (const key of ["mainDirectory", "username", "userInfo", "inferenceUrl", "inferenceModel"] as const) {
        if (typeof v[key] === "string") result[key] = v[key] as string;
    }
    for (const key of [
        "useAICategories",
        "monitorDownloads",
        "launchAtLogin",
        "setupComplete",
        "notifyWhenDone",
        "useGraphicsCard",
        "reviewBeforeFiling",
        "renameFiles",
    ] as const) {
        if (typeof v[key] === "boolean") result[key] = v[key] as boolean;
    }
    if (Array.isArray(v.categories)) {
        result.categories = v.categories.filter((c): c is string => typeof c === "string");
    }
    if (Array.isArray(v.ocrLanguages)) {
        result.ocrLanguages = v.ocrLanguages.filter((c): c is string => typeof c === "string");
    }
    if (typeof v.categoryHints === "object" && v.categoryHints !== null && !Array.isArray(v.categoryHints)) {
        for (const [name, hint] of Object.entries(v.categoryHints as Record<string, unknown>)) {
            if (typeof hint === "string" && hint !== "") result.categoryHints[name] = hint;
        }
    }
    return result;
}

/**
 * Serialises a record with its keys in the file's order. The model server's keys and the categories' descriptions come
 * last and only when set, so a configuration that never had them is written exactly as before.
 */
function serialise(record: ConfigRecord): string {
    const ordered: Partial<ConfigRecord> = {
        mainDirectory: record.mainDirectory,
        categories: record.categories,
        useAICategories: record.useAICategories,
        monitorDownloads: record.monitorDownloads,
        launchAtLogin: record.launchAtLogin,
        username: record.username,
        userInfo: record.userInfo,
        setupComplete: record.setupComplete,
    };
    if (record.inferenceUrl) ordered.inferenceUrl = record.inferenceUrl;
    if (record.inferenceModel) ordered.inferenceModel = record.inferenceModel;
    if (!record.notifyWhenDone) ordered.notifyWhenDone = false;
    if (!record.useGraphicsCard) ordered.useGraphicsCard = false;
    if (record.reviewBeforeFiling) ordered.reviewBeforeFiling = true;
    if (record.ocrLanguages.length > 0) ordered.ocrLanguages = record.ocrLanguages;
    if (record.renameFiles) ordered.renameFiles = true;
    const hints = Object.entries(record.categoryHints).filter(([, hint]) => hint !== "");
    if (hints.length > 0) ordered.categoryHints = Object.fromEntries(hints);
    return JSON.stringify(ordered);
}

/** Saves the given record, or the whole mirror. Failures are logged only: callers never see them. */
export async function saveConfig(record?: ConfigRecord): Promise<void> {
    try {
        await saveConfigOrFail(record);
    } catch {
        // Logged by saveConfigOrFail.
    }
}

/** Like saveConfig, but rejects with the back end's text, for callers that must not report a failed save as done. */
export async function saveConfigOrFail(record?: ConfigRecord): Promise<void> {
    const toSave = record ?? config.value;
    console.log(record ? "Saving custom configuration:" : "Saving configuration:", toSave);
    try {
        await cmd.saveConfig(serialise(toSave));
        console.log("Configuration saved successfully");
    } catch (error) {
        console.error("Error saving configuration:", errorText(error));
        throw error;
    }
}

/**
 * Loads config.json into the mirror. When it cannot be loaded, the mirror takes the defaults and they are saved,
 * so the back end's file matches what the page shows.
 */
export async function loadConfig(): Promise<ConfigRecord> {
    try {
        const text = await cmd.loadConfig();
        config.value = validateConfig(JSON.parse(text));
        console.log("Configuration loaded successfully");
    } catch (error) {
        console.error("Error loading configuration:", errorText(error));
        config.value = defaultConfig();
        await keepUnreadableConfig();
        await saveConfig();
    }
    return config.value;
}

/**
 * Moves a config.json that could not be loaded aside (as "config.unreadable.json", numbered when taken) before the
 * defaults replace it, so the user's settings can still be recovered by hand.
 */
async function keepUnreadableConfig(): Promise<void> {
    try {
        const dir = await cmd.getAppDataDir();
        const file = await pathJoin(dir, "config.json");
        if (await cmd.directoryExists(file)) {
            return;
        }
        await cmd.moveFile(file, await pathJoin(dir, "config.unreadable.json"));
    } catch (error) {
        console.error("Error keeping the unreadable configuration:", errorText(error));
    }
}

export function updateConfig<K extends keyof ConfigRecord>(key: K, value: ConfigRecord[K]): void {
    config.value = { ...config.value, [key]: value };
}

export function updateMultipleConfig(partial: Partial<ConfigRecord>): void {
    config.value = { ...config.value, ...partial };
}

export function getConfig(): ConfigRecord {
    return config.value;
}

export function getDefaultCategories(): string[] {
    return [...DEFAULT_CATEGORIES];
}
