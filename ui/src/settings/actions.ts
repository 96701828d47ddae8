// What the settings window does with the configuration. Every change is saved at once.
import { signal } from "@preact/signals";
import { applyLaunchAtLogin } from "../shared/autostart";
import { errorText } from "../shared/bridge";
import { categoryHintError, categoryNameError, mergeHints } from "../shared/categoryName";
import * as cmd from "../shared/commands";
import {
    config,
    getDefaultCategories,
    loadConfig,
    saveConfig,
    saveConfigOrFail,
    updateConfig,
    updateMultipleConfig,
} from "../shared/config";
import { OTHER } from "../shared/constants";
import * as shell from "../shared/shell";

export type Tab = "general" | "categories" | "rules";

export const selectedTab = signal<Tab>("general");
export const newCategory = signal("");
/** Why the last name typed could not be added, shown under the input; empty when there is nothing to say. */
export const addError = signal("");
export const merge = signal<{ open: boolean; source: string; target: string }>({ open: false, source: "", target: "" });

/** Why a description typed for a category was not saved, by category; absent when there is nothing to say. */
export const hintErrors = signal<Record<string, string>>({});
/** The rules learnt from corrections, oldest first, as last read; null before the first read. */
export const rules = signal<cmd.UserRule[] | null>(null);
/** Why the rules could not be read or a rule not removed; empty when there is nothing to say. */
export const rulesError = signal("");

/** True once the configuration has been read; the model section starts from its values. */
export const configLoaded = signal(false);

/** The Downloads monitor as the back end last reported it; null until it has. */
export const downloadsStatus = signal<cmd.DownloadsMonitorStatus | null>(null);

export async function openSettings(): Promise<void> {
    cmd.onDownloadsMonitor((status) => (downloadsStatus.value = status));
    try {
        await loadConfig();
    } finally {
        configLoaded.value = true;
    }
    await refreshDownloadsStatus();
}

export async function refreshDownloadsStatus(): Promise<void> {
    try {
        downloadsStatus.value = await cmd.downloadsMonitorStatus();
    } catch (error) {
        console.error("Error reading the Downloads monitor's status:", errorText(error));
    }
}

/** What the line under the Downloads switch says: why the folder is not watched while the switch is on. */
export function downloadsProblem(status: cmd.DownloadsMonitorStatus | null, enabled: boolean): string | null {
    if (!enabled || !status || !status.enabled) return null;
    return status.problem;
}

/** Saving applies the switch in the back end at once; its new status arrives as an event and is read back too. */
export async function setMonitorDownloads(enabled: boolean): Promise<void> {
    updateConfig("monitorDownloads", enabled);
    try {
        await saveConfigOrFail();
    } catch (error) {
        updateConfig("monitorDownloads", !enabled);
        console.error("Error updating the Downloads monitor:", errorText(error));
        return;
    }
    await refreshDownloadsStatus();
}

/**
 * Saves the model source (an empty address means the built-in engine) and makes the back end follow it. Rejects
 * with what to show when the configuration could not be saved; the mirror then keeps its previous source. Resolves
 * with a note when the file is saved but the running back end could not switch.
 */
export async function saveModelSource(url: string, model: string): Promise<string | null> {
    const previous = { inferenceUrl: config.value.inferenceUrl, inferenceModel: config.value.inferenceModel };
    updateMultipleConfig({ inferenceUrl: url, inferenceModel: url ? model : "" });
    try {
        await saveConfigOrFail();
    } catch (error) {
        updateMultipleConfig(previous);
        throw new Error(`The settings could not be saved: ${errorText(error)}`);
    }
    try {
        await cmd.applyInferenceSource();
    } catch (error) {
        const text = errorText(error);
        console.error("Error applying the model source:", text);
        return `Saved, but Zenfold could not switch yet (${text}); it will when it next starts.`;
    }
    return null;
}

export async function setLaunchAtLogin(enabled: boolean): Promise<void> {
    try {
        updateConfig("launchAtLogin", enabled);
        await saveConfig();
        await applyLaunchAtLogin(enabled);
    } catch (error) {
        console.error("Error updating launch at login:", errorText(error));
    }
}

/** The desktop notification when a batch of files has been filed; the back end reads it when a batch ends. */
export async function setNotifyWhenDone(enabled: boolean): Promise<void> {
    updateConfig("notifyWhenDone", enabled);
    await saveConfig();
}

/** Whether decided files wait in "To review"; the back end reads it for each decided file. */
export async function setReviewBeforeFiling(enabled: boolean): Promise<void> {
    updateConfig("reviewBeforeFiling", enabled);
    await saveConfig();
}

/** The languages installed for text recognition; empty until loaded. */
export const ocrLanguages = signal<cmd.OcrLanguage[]>([]);

export async function loadOcrLanguages(): Promise<void> {
    try {
        ocrLanguages.value = await cmd.listOcrLanguages();
    } catch (error) {
        console.error("Error listing the text recognition languages:", errorText(error));
    }
}

/** The languages in use: the user's choice, else the defaults, each only when installed. */
export function chosenOcrLanguages(chosen: string[], installed: cmd.OcrLanguage[]): string[] {
    const codes = installed.map((language) => language.code);
    const kept = chosen.filter((code) => codes.includes(code));
    return kept.length > 0 ? kept : installed.filter((language) => language.chosen_by_default).map((l) => l.code);
}

/** Turns one language on or off; the last one chosen stays on. Saved as the user's own choice from then on. */
export async function setOcrLanguage(code: string, on: boolean): Promise<void> {
    const current = chosenOcrLanguages(config.value.ocrLanguages, ocrLanguages.value);
    const next = on ? [...current.filter((c) => c !== code), code] : current.filter((c) => c !== code);
    if (next.length === 0) return;
    const order = ocrLanguages.value.map((language) => language.code);
    next.sort((a, b) => order.indexOf(a) - order.indexOf(b));
    updateConfig("ocrLanguages", next);
    await saveConfig();
}

/** Whether filed files get a clear name from their content; the back end reads it for every file. */
export async function setRenameFiles(enabled: boolean): Promise<void> {
    updateConfig("renameFiles", enabled);
    await saveConfig();
}

/** Whether the built-in engine may use a graphics card; the engine starts again so the choice takes effect. */
export async function setUseGraphicsCard(enabled: boolean): Promise<void> {
    updateConfig("useGraphicsCard", enabled);
    await saveConfig();
    try {
        await cmd.startLlamaServer();
    } catch (error) {
        console.error("Error restarting the engine:", errorText(error));
    }
}

export async function addCategory(): Promise<void> {
    const name = newCategory.value.trim();
    if (!name || config.value.categories.includes(name)) return;
    const invalid = categoryNameError(name);
    if (invalid) {
        addError.value = invalid;
        return;
    }
    addError.value = "";
    try {
        // Without a library folder the name would be joined onto nothing and the folder made wherever the app runs.
        if (!config.value.mainDirectory) throw new Error("Main directory not configured");
        await cmd.createDirectory(await shell.pathJoin(config.value.mainDirectory, name));
    } catch (error) {
        console.error("Error creating category directory:", errorText(error));
        return;
    }
    updateConfig("categories", [...config.value.categories, name]);
    void saveConfig();
    newCategory.value = "";
}

function without(record: Record<string, string>, key: string): Record<string, string> {
    return Object.fromEntries(Object.entries(record).filter(([k]) => k !== key));
}

/**
 * Saves the description typed for `category` (trimmed; empty removes it). A text the back end would refuse is not
 * sent: its reason is shown under the row instead, as is a failed save.
 */
export async function saveHint(category: string, text: string): Promise<void> {
    const hint = text.trim();
    const errors = without(hintErrors.value, category);
    const invalid = categoryHintError(category, hint);
    if (invalid) {
        hintErrors.value = { ...errors, [category]: invalid };
        return;
    }
    hintErrors.value = errors;
    const previous = config.value.categoryHints;
    if ((previous[category] ?? "") === hint) return;
    const rest = without(previous, category);
    updateConfig("categoryHints", hint ? { ...rest, [category]: hint } : rest);
    try {
        await saveConfigOrFail();
    } catch (error) {
        updateConfig("categoryHints", previous);
        hintErrors.value = { ...hintErrors.value, [category]: `Not saved: ${errorText(error)}` };
    }
}

export async function loadRules(): Promise<void> {
    try {
        rules.value = await cmd.listRules();
        rulesError.value = "";
    } catch (error) {
        rulesError.value = errorText(error);
        console.error("Error loading rules:", rulesError.value);
    }
}

export async function removeRule(word: string): Promise<void> {
    try {
        rules.value = await cmd.removeRule(word);
        rulesError.value = "";
    } catch (error) {
        rulesError.value = errorText(error);
        console.error("Error removing rule:", rulesError.value);
    }
}

export function openMerge(source: string): void {
    if (source === OTHER.name) return;
    merge.value = { open: true, source, target: "" };
}

export function chooseMergeTarget(target: string): void {
    merge.value = { ...merge.value, target };
}

export function closeMerge(): void {
    merge.value = { open: false, source: "", target: "" };
}

/** The drop-down's entries: every category but the one being merged away, in list order. */
export function mergeTargets(categories: readonly string[], source: string): string[] {
    // A name that cannot be a folder of the library (from a configuration written before names were checked) is
    // never a target.
    return categories.filter((c) => c !== source && categoryNameError(c) === null);
}

export async function confirmMerge(): Promise<void> {
    const { source, target } = merge.value;
    if (!source || !target) return;
    // A category whose name is not a valid folder name never had a folder of its own (its files went to the
    // library folder itself): there is nothing to move, it only leaves the list.
    if (categoryNameError(source) === null) {
        try {
            const moved = await cmd.mergeCategory(source, target);
            console.log(`Merged categories. Files moved: ${moved}`);
        } catch (error) {
            console.error("Error merging categories:", errorText(error));
            return;
        }
    }
    // The back end has already given the description to the target, or dropped it; the mirror follows.
    updateMultipleConfig({
        categories: config.value.categories.filter((c) => c !== source),
        categoryHints: mergeHints(config.value.categoryHints, source, target),
    });
    void saveConfig();
    closeMerge();
}

export async function restoreDefaults(): Promise<void> {
    const categories = getDefaultCategories();
    if (!categories.includes(OTHER.name)) categories.push(OTHER.name);
    // Descriptions of categories that are gone go with them.
    const hints = Object.fromEntries(
        Object.entries(config.value.categoryHints).filter(([name]) => categories.includes(name)),
    );
    updateMultipleConfig({ categories, categoryHints: hints });
    await saveConfig();
}
