// The logic of the "To review" list: selection, the duplicate line, and which rows are drawn.
import type { Proposal } from "../../shared/commands";
import { duplicateText } from "./RecentlyFiled";
export { duplicateText };

/**
 * What a row says of a copy: of a file waiting beside it ("Same as IMG_2007.jpg, also waiting"), else of a file
 * already filed ("Already in Photos as IMG_2007.jpg"); null for a file with no copy.
 */
export function copyText(p: Proposal): string | null {
    if (p.same_as_waiting) return `Same as ${p.same_as_waiting}, also waiting`;
    return p.duplicate_of ? duplicateText(p.duplicate_of) : null;
}

/** The height of one row in pixels; the list draws only the rows in view (and a few around them). */
export const ROW_HEIGHT = 32;
/** Rows drawn above and below the visible ones, so scrolling never shows a gap. */
export const OVERSCAN = 6;

/** The first and one-past-last index of the rows to draw for a scroll position. */
export function visibleRange(scrollTop: number, viewHeight: number, count: number): [number, number] {
    const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(count, Math.ceil((scrollTop + viewHeight) / ROW_HEIGHT) + OVERSCAN);
    return [first, Math.max(first, last)];
}

/** A selection: the chosen ids and the row a shift-click or shift-arrow extends from. */
export interface Selection {
    ids: ReadonlySet<string>;
    anchor: string | null;
}

export const EMPTY_SELECTION: Selection = { ids: new Set(), anchor: null };

/**
 * The selection after a click (or Space) on `id`: alone, toggled with Ctrl/⌘, or the range from the anchor with
 * Shift.
 */
export function select(
    rows: readonly Proposal[],
    current: Selection,
    id: string,
    mode: "single" | "toggle" | "range",
): Selection {
    if (mode === "toggle") {
        const ids = new Set(current.ids);
        if (ids.has(id)) ids.delete(id);
        else ids.add(id);
        return { ids, anchor: id };
    }
    if (mode === "range" && current.anchor !== null) {
        const from = rows.findIndex((r) => r.id === current.anchor);
        const to = rows.findIndex((r) => r.id === id);
        if (from >= 0 && to >= 0) {
            const [a, b] = from <= to ? [from, to] : [to, from];
            return { ids: new Set(rows.slice(a, b + 1).map((r) => r.id)), anchor: current.anchor };
        }
    }
    return { ids: new Set([id]), anchor: id };
}

/** The selection kept to the rows still listed. */
export function keepListed(rows: readonly Proposal[], current: Selection): Selection {
    const listed = new Set(rows.map((r) => r.id));
    const ids = new Set([...current.ids].filter((id) => listed.has(id)));
    return { ids, anchor: current.anchor !== null && listed.has(current.anchor) ? current.anchor : null };
}

/** The categories a row offers: the configured ones, and first the proposed one when it is no longer configured. */
export function rowCategories(categories: readonly string[], proposal: Proposal): string[] {
    return categories.includes(proposal.category) ? [...categories] : [proposal.category, ...categories];
}
