import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import * as cmd from "../../shared/commands";
import type { Proposal, ProposalOutcome } from "../../shared/commands";
import { proposedName, ReviewRow } from "./ReviewRow";
import { EMPTY_SELECTION, keepListed, ROW_HEIGHT, select, type Selection, visibleRange } from "./toReview";

const PROBLEM_MS = 6000;
/** Changes that arrive in a burst (a batch of proposals) are read once. */
const RELOAD_MS = 250;
/** The list's largest height; it scrolls past it. */
const VIEW_HEIGHT = 4 * ROW_HEIGHT;

/** `record` without `id`'s entry. */
function without<T>(record: Record<string, T>, id: string): Record<string, T> {
    if (!(id in record)) return record;
    const { [id]: _, ...rest } = record;
    return rest;
}

/** The refusals of a call, one line each. */
function refusals(outcome: ProposalOutcome): string {
    return outcome.refused.map((r) => r.reason).join("\n");
}

/**
 * Files decided while "Review Before Filing" is on, waiting for the user: each a ReviewRow, with its proposed
 * category (and name, with renaming on), which can be changed, "File" and "Return"; above them "File all (N)" and
 * "File selected into…". Only the rows in view are
 * drawn, so hundreds of proposals cost no more than a screenful.
 */
export function ToReview({
    categories = [],
    renaming = false,
}: {
    categories?: readonly string[];
    /** "Give Files Clear Names" is on: each row has the name it is to be filed under, editable. */
    renaming?: boolean;
}) {
    const [rows, setRows] = useState<Proposal[]>([]);
    /** The category chosen on a row, when the user changed it. */
    const [chosen, setChosen] = useState<Record<string, string>>({});
    /** The name typed on a row, when the user changed it; kept while the row scrolls out of view. */
    const [typed, setTyped] = useState<Record<string, string>>({});
    /** Why a row's last "File" did not go through. */
    const [rowProblems, setRowProblems] = useState<Record<string, string>>({});
    const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
    const [busy, setBusy] = useState(false);
    const [problem, setProblem] = useState("");
    /** The first row at the top of the view: scrolling within a row draws nothing new. */
    const [topRow, setTopRow] = useState(0);
    const [focused, setFocused] = useState<string | null>(null);
    const problemTimer = useRef<ReturnType<typeof setTimeout>>();
    const reloadTimer = useRef<ReturnType<typeof setTimeout>>();
    const listRef = useRef<HTMLDivElement>(null);

    /** Reads the list again; the rows read, or undefined when the list could not be read. */
    const reload = () =>
        cmd
            .listProposals()
            .then((listed) => {
                setRows(listed);
                setSelection((current) => keepListed(listed, current));
                return listed;
            })
            .catch((error) => {
                console.error("Error loading files to review:", errorText(error));
                return undefined;
            });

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

    /** Files one row, into the category and under the name chosen on it. What refuses it is said at the row while
     * the row is listed, so the other rows and what was typed in them stay as they are. */
    const fileOne = async (p: Proposal, name: string | undefined) => {
        const category = chosen[p.id];
        setBusy(true);
        let text = "";
        try {
            text = refusals(
                await cmd.acceptProposals(
                    [p.id],
                    category && category !== p.category ? category : undefined,
                    name !== undefined && name !== proposedName(p) ? name : undefined,
                ),
            );
        } catch (error) {
            text = errorText(error);
            console.error("Error filing a file to review:", text);
        } finally {
            setBusy(false);
        }
        const listed = await reload();
        if (text && listed?.some((r) => r.id === p.id)) {
            setRowProblems((current) => ({ ...current, [p.id]: text }));
            return;
        }
        if (text) show(text);
        setRowProblems((current) => without(current, p.id));
        setTyped((current) => without(current, p.id));
        setChosen((current) => without(current, p.id));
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
                        return (
                            <ReviewRow
                                key={p.id}
                                proposal={p}
                                index={index}
                                rowHeight={ROW_HEIGHT}
                                categories={categories}
                                chosen={chosen[p.id]}
                                typed={typed[p.id]}
                                problem={rowProblems[p.id] ?? ""}
                                naming={renaming || p.proposed_name != null}
                                selected={selection.ids.has(p.id)}
                                focusable={focused === p.id || (focused === null && index === 0)}
                                busy={busy}
                                onChoose={(category) => setChosen((current) => ({ ...current, [p.id]: category }))}
                                onType={(name) => {
                                    setTyped((current) =>
                                        name === undefined ? without(current, p.id) : { ...current, [p.id]: name },
                                    );
                                    setRowProblems((current) => without(current, p.id));
                                }}
                                onSelect={(mode) => setSelection((current) => select(rows, current, p.id, mode))}
                                onKey={(e) => onKey(e, p, index)}
                                onFocus={() => setFocused(p.id)}
                                onFile={(name) => void fileOne(p, name)}
                                onReturn={() => void returnOne(p)}
                            />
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
