import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import * as cmd from "../../shared/commands";
import type { Proposal, ProposalOutcome } from "../../shared/commands";
import { middleEllipsis, NAME_CHARS } from "./RecentlyFiled";
import {
    duplicateText,
    EMPTY_SELECTION,
    keepListed,
    ROW_HEIGHT,
    rowCategories,
    select,
    type Selection,
    visibleRange,
} from "./toReview";

const PROBLEM_MS = 6000;
/** Changes that arrive in a burst (a batch of proposals) are read once. */
const RELOAD_MS = 250;
/** The list's largest height; it scrolls past it. */
const VIEW_HEIGHT = 4 * ROW_HEIGHT;

/** The refusals of a call, one line each. */
function refusals(outcome: ProposalOutcome): string {
    return outcome.refused.map((r) => r.reason).join("\n");
}

/**
 * Files decided while "Review Before Filing" is on, waiting for the user: each with its proposed category, which
 * can be changed, "File" and "Return"; above them "File all (N)" and "File selected into…". Only the rows in view are
 * drawn, so hundreds of proposals cost no more than a screenful.
 */
export function ToReview({ categories = [] }: { categories?: readonly string[] }) {
    const [rows, setRows] = useState<Proposal[]>([]);
    /** The category chosen on a row, when the user changed it. */
    const [chosen, setChosen] = useState<Record<string, string>>({});
    const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
    const [busy, setBusy] = useState(false);
    const [problem, setProblem] = useState("");
    /** The first row at the top of the view: scrolling within a row draws nothing new. */
    const [topRow, setTopRow] = useState(0);
    const [focused, setFocused] = useState<string | null>(null);
    const problemTimer = useRef<ReturnType<typeof setTimeout>>();
    const reloadTimer = useRef<ReturnType<typeof setTimeout>>();
    const listRef = useRef<HTMLDivElement>(null);

    const reload = () =>
        cmd
            .listProposals()
            .then((listed) => {
                setRows(listed);
                setSelection((current) => keepListed(listed, current));
            })
            .catch((error) => console.error("Error loading files to review:", errorText(error)));

    useEffect(() => {
        const unlisten = cmd.onProposalsChanged(() => {
            if (reloadTimer.current !== undefined) return;
            reloadTimer.current = setTimeout(() => {
                reloadTimer.current = undefined;
                void reload();
            }, RELOAD_MS);
        });
        const unlistenFault = cmd.onReviewFault((fault) =>
            show(`"${fault.name}" stays in the intake folder: ${fault.reason}`),
        );
        void reload();
        return () => {
            unlisten();
            unlistenFault();
            clearTimeout(problemTimer.current);
            clearTimeout(reloadTimer.current);
        };
    }, []);

    const show = (text: string) => {
        setProblem(text);
        clearTimeout(problemTimer.current);
        if (text) problemTimer.current = setTimeout(() => setProblem(""), PROBLEM_MS);
    };

    const run = async (what: string, call: () => Promise<ProposalOutcome>) => {
        setBusy(true);
        try {
            show(refusals(await call()));
        } catch (error) {
            const text = errorText(error);
            console.error(`Error ${what}:`, text);
            show(text);
        } finally {
            setBusy(false);
            await reload();
        }
    };

    const fileOne = (p: Proposal) => {
        const category = chosen[p.id];
        return run("filing a file to review", () =>
            category && category !== p.category ? cmd.acceptProposals([p.id], category) : cmd.acceptProposals([p.id]),
        );
    };
    const returnOne = (p: Proposal) => run("returning a file to review", () => cmd.returnProposals([p.id]));
    const fileAll = () => run("filing all files to review", () => cmd.acceptAllProposals());
    const fileSelected = (category: string) => {
        const ids = rows.filter((r) => selection.ids.has(r.id)).map((r) => r.id);
        if (ids.length === 0 || !category) return;
        return run("filing the selected files", () => cmd.acceptProposals(ids, category));
    };

    const focusRow = (id: string) => {
        setFocused(id);
        const at = rows.findIndex((r) => r.id === id);
        const list = listRef.current;
        if (list && at >= 0) {
            if (at * ROW_HEIGHT < list.scrollTop) list.scrollTop = at * ROW_HEIGHT;
            else if ((at + 1) * ROW_HEIGHT > list.scrollTop + VIEW_HEIGHT) {
                list.scrollTop = (at + 1) * ROW_HEIGHT - VIEW_HEIGHT;
            }
            requestAnimationFrame(() =>
                list.querySelector<HTMLElement>(`[data-id="${CSS.escape(id)}"] .review-name`)?.focus(),
            );
        }
    };

    const onKey = (e: KeyboardEvent, p: Proposal, index: number) => {
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            const next = rows[index + (e.key === "ArrowDown" ? 1 : -1)];
            if (!next) return;
            // Shift extends from the anchor; without one, from the row the keys start on, which is selected too.
            if (e.shiftKey) {
                setSelection((current) =>
                    select(rows, current.anchor === null ? { ...current, anchor: p.id } : current, next.id, "range"),
                );
            }
            focusRow(next.id);
        } else if (e.key === " ") {
            e.preventDefault();
            setSelection((current) => select(rows, current, p.id, e.shiftKey ? "range" : "toggle"));
        } else if (e.key === "a" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            setSelection({ ids: new Set(rows.map((r) => r.id)), anchor: p.id });
        }
    };

    if (rows.length === 0 && !problem) return null;
    // A row partly scrolled out at the top lets one more in at the bottom.
    const [first, last] = visibleRange(topRow * ROW_HEIGHT, VIEW_HEIGHT + ROW_HEIGHT, rows.length);
    const selectedCount = rows.filter((r) => selection.ids.has(r.id)).length;
    return (
        <section class="to-review" id="to-review" aria-label="To review">
            <div class="review-head">
                <h3>To review</h3>
                <button id="file-all" disabled={busy || rows.length === 0} onClick={() => void fileAll()}>
                    File all ({rows.length})
                </button>
                <select
                    id="file-selected"
                    aria-label="File selected into…"
                    value=""
                    disabled={busy || selectedCount === 0}
                    onChange={(e) => {
                        const target = e.currentTarget as HTMLSelectElement;
                        const category = target.value;
                        target.value = "";
                        void fileSelected(category);
                    }}
                >
                    <option value="" disabled>
                        {selectedCount > 0 ? `File selected (${selectedCount}) into…` : "File selected into…"}
                    </option>
                    {categories.map((c, i) => (
                        <option key={`${i}-${c}`} value={c}>
                            {c}
                        </option>
                    ))}
                </select>
            </div>
            <div
                class="review-list"
                ref={listRef}
                role="listbox"
                aria-multiselectable="true"
                aria-label="Files to review"
                style={{ maxHeight: `${VIEW_HEIGHT}px` }}
                onScroll={(e) => setTopRow(Math.floor((e.currentTarget as HTMLDivElement).scrollTop / ROW_HEIGHT))}
            >
                <div style={{ height: `${rows.length * ROW_HEIGHT}px`, position: "relative" }}>
                    {rows.slice(first, last).map((p, offset) => {
                        const index = first + offset;
                        const byModel = p.decided_by === "model";
                        const why = byModel
                            ? "Chosen by the model"
                            : `Chosen by the keyword rules${p.reason ? `: ${p.reason}` : ""}`;
                        const options = rowCategories(categories, p);
                        const gone = !categories.includes(p.category);
                        const selected = selection.ids.has(p.id);
                        const returnButton = (
                            <button class="review-return" disabled={busy} onClick={() => void returnOne(p)}>
                                Return
                            </button>
                        );
                        return (
                            <div
                                key={p.id}
                                data-id={p.id}
                                role="option"
                                aria-selected={selected}
                                class={selected ? "review-row selected" : "review-row"}
                                style={{ top: `${index * ROW_HEIGHT}px`, height: `${ROW_HEIGHT}px` }}
                                onClick={(e) => {
                                    if ((e.target as HTMLElement).closest("button, select")) return;
                                    const mode = e.shiftKey ? "range" : e.ctrlKey || e.metaKey ? "toggle" : "single";
                                    setSelection((current) => select(rows, current, p.id, mode));
                                }}
                            >
                                <span
                                    class="review-name"
                                    tabIndex={focused === p.id || (focused === null && index === 0) ? 0 : -1}
                                    title={p.duplicate_of ? duplicateText(p.duplicate_of) : p.name}
                                    onKeyDown={(e) => onKey(e, p, index)}
                                    onFocus={() => setFocused(p.id)}
                                >
                                    {middleEllipsis(p.name, NAME_CHARS)}
                                    {p.duplicate_of && (
                                        <span class="review-duplicate">{duplicateText(p.duplicate_of)}</span>
                                    )}
                                </span>
                                <select
                                    class="review-category"
                                    aria-label={`Category for ${p.name}`}
                                    value={chosen[p.id] ?? p.category}
                                    disabled={busy}
                                    onChange={(e) => {
                                        const category = (e.currentTarget as HTMLSelectElement).value;
                                        setChosen((current) => ({ ...current, [p.id]: category }));
                                    }}
                                >
                                    {options.map((c, i) => (
                                        <option key={`${i}-${c}`} value={c} disabled={gone && c === p.category}>
                                            {gone && c === p.category ? `${c} (removed)` : c}
                                        </option>
                                    ))}
                                </select>
                                <span
                                    class={byModel ? "filed-mark model" : "filed-mark rules"}
                                    title={why}
                                    tabIndex={0}
                                    aria-label={why}
                                >
                                    {byModel ? "AI" : "Rules"}
                                    <span class="review-reason" role="tooltip">
                                        {why}
                                    </span>
                                </span>
                                {p.duplicate_of && returnButton}
                                <button class="review-file" disabled={busy} onClick={() => void fileOne(p)}>
                                    File
                                </button>
                                {!p.duplicate_of && returnButton}
                            </div>
                        );
                    })}
                </div>
            </div>
            {problem && (
                <p class="review-problem" id="review-problem" role="alert">
                    {problem}
                </p>
            )}
        </section>
    );
}
