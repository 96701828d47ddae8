// Onboarding rules that are easy to get wrong, kept apart from the screens.
import { categoryHintError } from "../shared/categoryName";
import { ONBOARDING_CATEGORIES, OTHER } from "../shared/constants";
import type { CustomCategory } from "./setupState";

export const REQUIRED_CATEGORIES = 3;
export const USER_INFO_LIMIT = 100;

/** The prompt under the category grid, or null once enough are chosen. */
export function remainingPrompt(chosenCount: number): string | null {
    const n = REQUIRED_CATEGORIES - chosenCount;
    if (n <= 0) return null;
    return `Please select ${n} more ${n === 1 ? "category" : "categories"}`;
}

/** Clicking an onboarding tile: unchoose it, or choose it while there is room. */
export function toggleChosen(chosen: readonly string[], id: string): string[] {
    if (chosen.includes(id)) return chosen.filter((c) => c !== id);
    if (chosen.length < REQUIRED_CATEGORIES) return [...chosen, id];
    return [...chosen];
}

/**
 * The category names written at the end of onboarding: chosen onboarding categories in the order chosen, then every
 * custom category in the order added, then "Other".
 */
export function categoryNamesAtFinish(chosen: readonly string[], custom: readonly CustomCategory[]): string[] {
    const names: string[] = [];
    for (const id of chosen) {
        const option = ONBOARDING_CATEGORIES.find((c) => c.id === id);
        if (option) names.push(option.name);
    }
    for (const c of custom) names.push(c.name);
    names.push(OTHER.name);
    return names;
}

/** The descriptions written at the finish: those of categories in the final list that the back end accepts. */
export function hintsAtFinish(
    hints: Readonly<Record<string, string>>,
    names: readonly string[],
): Record<string, string> {
    return Object.fromEntries(
        Object.entries(hints).filter(
            ([name, hint]) => names.includes(name) && hint !== "" && categoryHintError(name, hint) === null,
        ),
    );
}

/** The names of the chosen categories, in the order chosen (onboarding tiles and custom ones). */
export function chosenNames(chosen: readonly string[], custom: readonly CustomCategory[]): string[] {
    return categoryNamesAtFinish(
        chosen,
        custom.filter((c) => chosen.includes(c.id)),
    ).filter((n) => n !== OTHER.name);
}

/** Moves the shown percentage one tenth of the way per frame, landing on the target once less than 0.1 is left. */
export function stepShownPercentage(shown: number, target: number): number {
    const remaining = target - shown;
    if (Math.abs(remaining) < 0.1) return target;
    return shown + remaining / 10;
}

/**
 * The chosen set when the categories screen opens. Custom categories are always chosen, but only the custom list is
 * stored as it changes; the chosen set is stored on Continue. After a restart the two can disagree, so identifiers
 * that no longer name a category are dropped and every custom category is counted as chosen.
 */
export function initialChosen(selected: readonly string[], custom: readonly CustomCategory[]): string[] {
    const known = new Set([...ONBOARDING_CATEGORIES.map((c) => c.id), ...custom.map((c) => c.id)]);
    const chosen = selected.filter((id, i) => known.has(id) && selected.indexOf(id) === i);
    for (const c of custom) if (!chosen.includes(c.id)) chosen.push(c.id);
    return chosen;
}

/** "custom-" and the time in milliseconds, nudged forward if two are added within the same millisecond. */
export function newCustomId(existing: readonly CustomCategory[], now: number = Date.now()): string {
    let t = now;
    while (existing.some((c) => c.id === `custom-${t}`)) t += 1;
    return `custom-${t}`;
}
