import { useRef } from "preact/hooks";
import type { Proposal } from "../../shared/commands";
import { middleEllipsis, NAME_CHARS } from "./RecentlyFiled";
import { copyText, rowCategories } from "./toReview";

/** A refusal as the row says it: the row shows which file, so the back end's "Cannot file "{name}": " goes. */
export function rowProblemText(p: Proposal, problem: string): string {
    const prefix = `Cannot file "${p.name}": `;
    if (!problem.startsWith(prefix)) return problem;
    const words = problem.slice(prefix.length);
    return words.charAt(0).toUpperCase() + words.slice(1);
}

/** The name a row's file is filed under unless the user types another: the proposed one, else its own. */
export function proposedName(p: Proposal): string {
    return p.proposed_name ?? p.name;
}

export interface ReviewRowProps {
    proposal: Proposal;
    /** Its place in the list, for the row's position. */
    index: number;
    rowHeight: number;
    categories: readonly string[];
    /** The category chosen on the row, when the user changed it. */
    chosen: string | undefined;
    /** The name typed in the row's field, when the user changed it. */
    typed: string | undefined;
    /** Why the row's last "File" did not go through; "" when nothing is to be said. */
    problem: string;
    /** The name field is shown: renaming is on, or the file already has a name waiting for it. */
    naming: boolean;
    selected: boolean;
    /** The row's name takes the list's keyboard focus. */
    focusable: boolean;
    busy: boolean;
    onChoose: (category: string) => void;
    onType: (name: string | undefined) => void;
    onSelect: (mode: "single" | "toggle" | "range") => void;
    onKey: (e: KeyboardEvent) => void;
    onFocus: () => void;
    /** Files the row; `name` is what its name field holds (none without the field). */
    onFile: (name?: string) => void;
    onReturn: () => void;
}

/**
 * One file in "To review": its name, the name it is to be filed under (with renaming on), the proposed category, who
 * chose it, "File" and "Return". In the name field Enter files the file under the typed name and Escape puts the
 * proposed name back; a name the back end refuses is said along the row's foot, in its words.
 */
export function ReviewRow(props: ReviewRowProps) {
    const { proposal: p, busy, problem } = props;
    const byModel = p.decided_by === "model";
    const why = byModel ? "Chosen by the model" : `Chosen by the keyword rules${p.reason ? `: ${p.reason}` : ""}`;
    const options = rowCategories(props.categories, p);
    const gone = !props.categories.includes(p.category);
    const problemId = `review-row-problem-${p.id}`;
    // A copy, of a filed file or of another waiting one, offers Return first.
    const copy = copyText(p);
    const field = useRef<HTMLInputElement>(null);
    // The field's own text, not the typed state: keys typed quickly and then Enter arrive before the state is drawn.
    const file = () => props.onFile(field.current?.value);
    // A small line along the row's foot: the row keeps its one height, and the words its whole width.
    const problemLine = problem && (
        <span class="review-row-problem" id={problemId} role="alert" title={problem}>
            {rowProblemText(p, problem)}
        </span>
    );
    const returnButton = (
        <button class="review-return" disabled={busy} onClick={props.onReturn}>
            Return
        </button>
    );
    return (
        <div
            data-id={p.id}
            role="option"
            aria-selected={props.selected}
            class={["review-row", props.selected && "selected", problem && "refused"].filter(Boolean).join(" ")}
            style={{ top: `${props.index * props.rowHeight}px`, height: `${props.rowHeight}px` }}
            onClick={(e) => {
                if ((e.target as HTMLElement).closest("button, select, input")) return;
                props.onSelect(e.shiftKey ? "range" : e.ctrlKey || e.metaKey ? "toggle" : "single");
            }}
        >
            <span
                class="review-name"
                tabIndex={props.focusable ? 0 : -1}
                title={copy ?? p.name}
                onKeyDown={props.onKey}
                onFocus={props.onFocus}
            >
                {middleEllipsis(p.name, NAME_CHARS)}
                {copy && !problem && <span class="review-duplicate">{copy}</span>}
            </span>
            {props.naming && (
                <input
                    ref={field}
                    class="review-new-name"
                    type="text"
                    spellcheck={false}
                    aria-label={`Name to file ${p.name} under`}
                    aria-invalid={problem ? true : undefined}
                    aria-describedby={problem ? problemId : undefined}
                    title={`Enter files it under this name; Escape puts back "${proposedName(p)}"`}
                    value={props.typed ?? proposedName(p)}
                    onInput={(e) => props.onType((e.currentTarget as HTMLInputElement).value)}
                    onKeyDown={(e) => {
                        if (e.key === "Enter") {
                            e.preventDefault();
                            if (!busy) file();
                        } else if (e.key === "Escape") {
                            e.preventDefault();
                            e.stopPropagation();
                            e.currentTarget.value = proposedName(p);
                            props.onType(undefined);
                        }
                    }}
                />
            )}
            <select
                class="review-category"
                aria-label={`Category for ${p.name}`}
                value={props.chosen ?? p.category}
                disabled={busy}
                onChange={(e) => props.onChoose((e.currentTarget as HTMLSelectElement).value)}
            >
                {options.map((c, i) => (
                    <option key={`${i}-${c}`} value={c} disabled={gone && c === p.category}>
                        {gone && c === p.category ? `${c} (removed)` : c}
                    </option>
                ))}
            </select>
            <span class={byModel ? "filed-mark model" : "filed-mark rules"} title={why} tabIndex={0} aria-label={why}>
                {byModel ? "AI" : "Rules"}
                <span class="review-reason" role="tooltip">
                    {why}
                </span>
            </span>
            {copy && returnButton}
            <button class="review-file" disabled={busy} onClick={file}>
                File
            </button>
            {!copy && returnButton}
            {problemLine}
        </div>
    );
}
