import { useEffect } from "preact/hooks";
import { MAX_HINT_CHARS } from "../shared/categoryName";
import { config } from "../shared/config";
import { DOWNLOADS_SWITCH, OTHER, REVIEW_SWITCH } from "../shared/constants";
import { SettingRow } from "../shared/Switch";
import { ModelSection } from "./ModelSection";
import {
    addCategory,
    addError,
    chooseMergeTarget,
    closeMerge,
    configLoaded,
    confirmMerge,
    downloadsProblem,
    downloadsStatus,
    chosenOcrLanguages,
    hintErrors,
    loadOcrLanguages,
    loadRules,
    merge,
    mergeTargets,
    newCategory,
    ocrLanguages,
    openMerge,
    removeRule,
    restoreDefaults,
    rules,
    rulesError,
    saveHint,
    selectedTab,
    setLaunchAtLogin,
    setMonitorDownloads,
    setNotifyWhenDone,
    setReviewBeforeFiling,
    setOcrLanguage,
    setRenameFiles,
    type Tab,
} from "./actions";

function TabButton({ tab, label }: { tab: Tab; label: string }) {
    const active = selectedTab.value === tab;
    return (
        <button
            class={active ? "settings-tab active" : "settings-tab"}
            id={`tab-${tab}`}
            onClick={() => (selectedTab.value = tab)}
        >
            {label}
        </button>
    );
}

function GeneralTab() {
    const cfg = config.value;
    return (
        <section>
            <h1>General Settings</h1>
            <p class="section-description">Configure general application behavior</p>
            <div class="settings-rows">
                <SettingRow
                    title={DOWNLOADS_SWITCH.title}
                    description={DOWNLOADS_SWITCH.description}
                    checked={cfg.monitorDownloads}
                    problem={downloadsProblem(downloadsStatus.value, cfg.monitorDownloads)}
                    problemId="downloads-problem"
                    onChange={(checked) => void setMonitorDownloads(checked)}
                />
                <SettingRow
                    title="Launch at Login"
                    description="Start Zenfold automatically when you log in"
                    checked={cfg.launchAtLogin}
                    onChange={(checked) => void setLaunchAtLogin(checked)}
                />
                <SettingRow
                    title={REVIEW_SWITCH.title}
                    description={REVIEW_SWITCH.description}
                    checked={cfg.reviewBeforeFiling}
                    onChange={(checked) => void setReviewBeforeFiling(checked)}
                />
                <SettingRow
                    title="Notify When Files Are Filed"
                    description="A desktop notification when a batch of files is done while the window is in the background"
                    checked={cfg.notifyWhenDone}
                    onChange={(checked) => void setNotifyWhenDone(checked)}
                />
                <SettingRow
                    title="Give Files Clear Names"
                    description='Name filed files from their content, such as "2026-03-02 Northwind Energy invoice.pdf"; Undo restores the original name'
                    checked={cfg.renameFiles}
                    onChange={(checked) => void setRenameFiles(checked)}
                />
            </div>
            {configLoaded.value && <OcrLanguagesSection />}
            {configLoaded.value && <ModelSection />}
        </section>
    );
}

// Settings → General → "Text recognition languages": the languages installed here, for scans and photos.
function OcrLanguagesSection() {
    useEffect(() => {
        void loadOcrLanguages();
    }, []);
    const installed = ocrLanguages.value;
    const chosen = chosenOcrLanguages(config.value.ocrLanguages, installed);
    return (
        <div class="ocr-languages" id="ocr-languages">
            <h3>Text recognition languages</h3>
            <p class="section-description">The languages Zenfold reads in scanned documents and photos</p>
            {installed.length === 0 ? (
                <p class="section-description">No language for text recognition is installed.</p>
            ) : (
                <div class="ocr-language-list">
                    {installed.map((language) => {
                        const on = chosen.includes(language.code);
                        return (
                            <label class="ocr-language" key={language.code} data-code={language.code}>
                                <input
                                    type="checkbox"
                                    checked={on}
                                    disabled={on && chosen.length === 1}
                                    onChange={(e) =>
                                        void setOcrLanguage(
                                            language.code,
                                            (e.currentTarget as HTMLInputElement).checked,
                                        )
                                    }
                                />
                                {language.name}
                            </label>
                        );
                    })}
                </div>
            )}
        </div>
    );
}

function CategoriesTab() {
    const { categories } = config.value;
    return (
        <section>
            <h1>Categories</h1>
            <p class="section-description">Manage file organization categories</p>
            <h3>Current Categories</h3>
            <div class="category-list" id="category-list">
                {categories.map((name, i) => (
                    <div class="category-row" key={`${i}-${name}`} data-category={name}>
                        <div class="category-row-main">
                            <span>{name}</span>
                            {name !== OTHER.name && (
                                <button class="remove-button" onClick={() => openMerge(name)}>
                                    Remove
                                </button>
                            )}
                        </div>
                        <input
                            type="text"
                            class="category-hint"
                            aria-label={`What belongs in ${name}`}
                            placeholder="What belongs here? (optional)"
                            value={config.value.categoryHints[name] ?? ""}
                            onChange={(e) => void saveHint(name, (e.currentTarget as HTMLInputElement).value)}
                        />
                        {hintErrors.value[name] && (
                            <p class="field-error category-hint-error" role="alert">
                                {hintErrors.value[name]}
                            </p>
                        )}
                    </div>
                ))}
            </div>
            <p class="faint">
                A description of at most {MAX_HINT_CHARS} characters tells the model what a category is for.
            </p>
            <h3>Add New Category</h3>
            <div class="add-category-row">
                <input
                    type="text"
                    id="new-category"
                    placeholder="Category name"
                    value={newCategory.value}
                    onInput={(e) => {
                        newCategory.value = (e.currentTarget as HTMLInputElement).value;
                        addError.value = "";
                    }}
                />
                <button id="add-category" onClick={() => void addCategory()}>
                    Add
                </button>
            </div>
            {addError.value && (
                <p class="field-error" id="new-category-error" role="alert">
                    {addError.value}
                </p>
            )}
            <button class="restore-button" id="restore-defaults" onClick={() => void restoreDefaults()}>
                Restore Default Categories
            </button>
        </section>
    );
}

function RulesTab() {
    useEffect(() => {
        void loadRules();
    }, []);
    const list = rules.value;
    return (
        <section>
            <h1>Rules</h1>
            <p class="section-description">
                When you move a file to another category under "Recently filed", distinctive words of its name become
                rules. They decide before the built-in keywords whenever the model cannot.
            </p>
            {rulesError.value && (
                <p class="field-error" id="rules-error" role="alert">
                    {rulesError.value}
                </p>
            )}
            {list !== null && list.length === 0 && (
                <p class="faint" id="no-rules">
                    No rules yet.
                </p>
            )}
            {list !== null && list.length > 0 && (
                <div class="category-list" id="rule-list">
                    {[...list].reverse().map((rule) => (
                        <div class="category-row rule-row" key={rule.word} data-word={rule.word}>
                            <div class="category-row-main">
                                <span>
                                    <strong>{rule.word}</strong> → {rule.category}
                                </span>
                                <button class="remove-button" onClick={() => void removeRule(rule.word)}>
                                    Remove
                                </button>
                            </div>
                        </div>
                    ))}
                </div>
            )}
        </section>
    );
}

function MergeDialog() {
    const { open, source, target } = merge.value;
    if (!open) return null;
    return (
        <div class="modal-overlay">
            <div class="modal" role="dialog" aria-modal="true" id="merge-dialog">
                <h2>Merge Category</h2>
                <p>Files from "{source}" will be moved to:</p>
                <select
                    id="merge-target"
                    value={target}
                    onChange={(e) => chooseMergeTarget((e.currentTarget as HTMLSelectElement).value)}
                >
                    <option value="" disabled>
                        Select a category
                    </option>
                    {mergeTargets(config.value.categories, source).map((c, i) => (
                        <option key={`${i}-${c}`} value={c}>
                            {c}
                        </option>
                    ))}
                </select>
                <div class="modal-buttons">
                    <button class="button-secondary" id="merge-cancel" onClick={closeMerge}>
                        Cancel
                    </button>
                    <button
                        class="confirm-danger"
                        id="merge-confirm"
                        disabled={!target}
                        onClick={() => void confirmMerge()}
                    >
                        Confirm
                    </button>
                </div>
            </div>
        </div>
    );
}

export function SettingsApp() {
    return (
        <div class="settings-window">
            <nav class="settings-sidebar">
                <h2>Settings</h2>
                <TabButton tab="general" label="General" />
                <TabButton tab="categories" label="Categories" />
                <TabButton tab="rules" label="Rules" />
            </nav>
            <main class="settings-content">
                {selectedTab.value === "general" && <GeneralTab />}
                {selectedTab.value === "categories" && <CategoriesTab />}
                {selectedTab.value === "rules" && <RulesTab />}
            </main>
            <MergeDialog />
        </div>
    );
}
