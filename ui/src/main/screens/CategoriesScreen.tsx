import { batch } from "@preact/signals";
import { useState } from "preact/hooks";
import { categoryHintError, categoryNameError } from "../../shared/categoryName";
import { ONBOARDING_CATEGORIES, STEPS } from "../../shared/constants";
import {
    chosenNames,
    initialChosen,
    newCustomId,
    remainingPrompt,
    REQUIRED_CATEGORIES,
    toggleChosen,
} from "../onboarding";
import { setup, type CustomCategory } from "../setupState";

export function CategoriesScreen() {
    const [custom, setCustom] = useState<CustomCategory[]>(setup.state.value.customCategories);
    const [chosen, setChosen] = useState<string[]>(() =>
        initialChosen(setup.state.value.selectedCategories, setup.state.value.customCategories),
    );
    const [input, setInput] = useState("");
    const [inputError, setInputError] = useState("");
    const [hintError, setHintError] = useState<Record<string, string>>({});
    const full = chosen.length >= REQUIRED_CATEGORIES;
    const prompt = remainingPrompt(chosen.length);

    const changeCustom = (list: CustomCategory[]) => {
        setCustom(list);
        setup.setCustomCategories(list);
    };

    const add = () => {
        const name = input.trim();
        if (!name || full) return;
        const invalid = categoryNameError(name);
        if (invalid) {
            setInputError(invalid);
            return;
        }
        const category = { id: newCustomId(custom), name };
        changeCustom([...custom, category]);
        setChosen([...chosen, category.id]);
        setInput("");
    };

    const removeCustom = (id: string) => {
        changeCustom(custom.filter((c) => c.id !== id));
        setChosen(chosen.filter((c) => c !== id));
    };

    // A description is kept as typed once it is valid; an invalid one shows why and is not kept.
    const changeHint = (name: string, text: string) => {
        const hint = text.trim();
        const invalid = categoryHintError(name, hint);
        setHintError((current) => {
            const next = Object.fromEntries(Object.entries(current).filter(([n]) => n !== name));
            return invalid ? { ...next, [name]: invalid } : next;
        });
        if (!invalid) setup.setCategoryHint(name, hint);
    };
    const hints = setup.state.value.categoryHints;

    const onContinue = () => {
        if (chosen.length !== REQUIRED_CATEGORIES) return;
        batch(() => {
            setup.setSelectedCategories(chosen);
            setup.setCurrentStep(STEPS.MODEL);
        });
    };

    return (
        <div class="onboarding">
            <h1>Choose Categories</h1>
            <p class="secondary-text">Select exactly 3 categories for organizing your files</p>
            <div class={full ? "custom-input-row faded" : "custom-input-row"}>
                <input
                    type="text"
                    id="custom-category"
                    placeholder="Add custom category"
                    value={input}
                    disabled={full}
                    onInput={(e) => {
                        setInput((e.currentTarget as HTMLInputElement).value);
                        setInputError("");
                    }}
                    onKeyDown={(e) => {
                        if (e.key === "Enter") add();
                    }}
                />
                <button id="add-custom" disabled={full || input.trim().length === 0} onClick={add}>
                    Add
                </button>
            </div>
            {inputError && (
                <p class="field-error" id="custom-category-error" role="alert">
                    {inputError}
                </p>
            )}
            <div class="category-grid">
                {ONBOARDING_CATEGORIES.map((c) => {
                    const selected = chosen.includes(c.id);
                    const cls = ["category-tile", selected ? "selected" : "", full && !selected ? "dimmed" : ""];
                    return (
                        <div
                            key={c.id}
                            class={cls.filter(Boolean).join(" ")}
                            data-category={c.id}
                            role="button"
                            aria-pressed={selected}
                            onClick={() => setChosen(toggleChosen(chosen, c.id))}
                        >
                            {c.name}
                        </div>
                    );
                })}
                {custom.map((c) => (
                    <div key={c.id} class="category-tile selected custom" data-category={c.id}>
                        {c.name}
                        <button
                            class="remove-custom"
                            aria-label={`Remove ${c.name}`}
                            onClick={(e) => {
                                e.stopPropagation();
                                removeCustom(c.id);
                            }}
                        >
                            ✕
                        </button>
                    </div>
                ))}
            </div>
            {prompt && <p class="selection-hint">{prompt}</p>}
            {chosen.length > 0 && (
                <details class="category-hints" id="category-hints">
                    <summary>Describe them (optional): what belongs in each?</summary>
                    {chosenNames(chosen, custom).map((name) => (
                        <div class="category-hint-row" key={name} data-category={name}>
                            <label>
                                {name}
                                <input
                                    type="text"
                                    class="category-hint"
                                    placeholder="e.g. shop receipts and card slips, not supplier invoices"
                                    value={hints[name] ?? ""}
                                    onChange={(e) => changeHint(name, (e.currentTarget as HTMLInputElement).value)}
                                />
                            </label>
                            {hintError[name] && (
                                <p class="field-error" role="alert">
                                    {hintError[name]}
                                </p>
                            )}
                        </div>
                    ))}
                </details>
            )}
            <p class="faint">You can select more categories later in settings</p>
            <div class="button-row">
                <button class="button-secondary" id="back" onClick={() => setup.setCurrentStep(STEPS.USERINFO)}>
                    Back
                </button>
                <button id="continue" disabled={chosen.length !== REQUIRED_CATEGORIES} onClick={onContinue}>
                    Continue
                </button>
            </div>
        </div>
    );
}
