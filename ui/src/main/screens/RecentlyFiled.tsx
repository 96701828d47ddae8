import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import * as cmd from "../../shared/commands";
import type { FilingRecord } from "../../shared/commands";
import * as shell from "../../shared/shell";

/** How many filings the list shows. */
export const RECENT_LIMIT = 10;
/** Longest name shown in full; longer ones lose their middle. */
export const NAME_CHARS = 30;
const UNDO_ERROR_MS = 4000;

/** Shortens `text` to at most `max` characters by replacing its middle with "…", keeping start and extension. */
export function middleEllipsis(text: string, max: number): string {
    const chars = Array.from(text);
    if (chars.length <= max) return text;
    const keep = max - 1;
    const tail = Math.floor(keep / 2);
    const head = keep - tail;
    return `${chars.slice(0, head).join("")}…${chars.slice(chars.length - tail).join("")}`;
}

export function baseName(path: string): string {
    const trimmed = path.replace(/\/+$/, "");
    return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

export function folderOf(path: string): string {
    const at = path.lastIndexOf("/");
    return at <= 0 ? "/" : path.slice(0, at);
}

/** "Already in Invoices as invoice.pdf": the folder the filed copy is in, and its name. */
export function duplicateText(duplicateOf: string): string {
    return `Already in ${baseName(folderOf(duplicateOf))} as ${baseName(duplicateOf)}`;
}

/**
 * `incoming` merged into `current`: a record already listed is replaced in place (an undo, or the same filing seen
 * by the event and by the first load), a new one goes on top; at most `limit` are kept.
 */
export function mergeFilings(current: FilingRecord[], incoming: FilingRecord[], limit = RECENT_LIMIT): FilingRecord[] {
    const merged = [...current];
    for (const record of [...incoming].reverse()) {
        const at = merged.findIndex((r) => r.id === record.id);
        if (at >= 0) merged[at] = record;
        else merged.unshift(record);
    }
    return merged.slice(0, limit);
}

/** Opens the folder the file is in, or the library folder when the opener does not allow that one. */
async function openFolderOf(record: FilingRecord, library: string): Promise<void> {
    try {
        await shell.openPath(folderOf(record.path));
    } catch (first) {
        if (!library) throw first;
        await shell.openPath(library);
    }
}

function FolderIcon() {
    return (
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2">
            <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
        </svg>
    );
}

/** The categories a filed file can be moved to: every configured one but its own, in list order. */
/** The full path, and the name the file came with when the filing gave it a new one. */
export function nameTitle(record: FilingRecord): string {
    const original = record.original_name;
    if (record.named_by && original && original !== baseName(record.path) && !record.undone) {
        return `${record.path}\nOriginally "${original}"`;
    }
    return record.path;
}

export function moveTargets(categories: readonly string[], record: FilingRecord): string[] {
    return categories.filter((c) => c !== record.category);
}

/**
 * The last filings, newest first: read from the journal at start, then live from "file-filed". Each can be undone,
 * or moved to another of `categories` ("Move to…"), which also teaches the categoriser.
 */
export function RecentlyFiled({ library, categories = [] }: { library: string; categories?: readonly string[] }) {
    const [filings, setFilings] = useState<FilingRecord[]>([]);
    /** The record being undone or moved: its buttons wait for the answer. */
    const [undoing, setUndoing] = useState<string | null>(null);
    const [problem, setProblem] = useState("");
    const problemTimer = useRef<ReturnType<typeof setTimeout>>();

    const show = (text: string) => {
        setProblem(text);
        clearTimeout(problemTimer.current);
        problemTimer.current = setTimeout(() => setProblem(""), UNDO_ERROR_MS);
    };

    useEffect(() => {
        // Filings that arrive while the journal is read are newer than anything in it, and stay on top.
        const unlisten = cmd.onFileFiled((record) => {
            // Filed, but not in the journal: nothing to list, undo or move; the user is told where the file is.
            if (record.id === null) {
                show(record.error);
                return;
            }
            setFilings((current) => mergeFilings(current, [record]));
        });
        cmd.listFilings(RECENT_LIMIT, 0)
            .then((records) => setFilings((current) => mergeFilings(records, current)))
            .catch((error) => console.error("Error loading recent filings:", errorText(error)));
        return () => {
            unlisten();
            clearTimeout(problemTimer.current);
        };
    }, []);

    const undo = async (record: FilingRecord) => {
        setUndoing(record.id);
        try {
            const updated = await cmd.undoFiling(record.id);
            setFilings((current) => mergeFilings(current, [updated]));
        } catch (error) {
            const text = errorText(error);
            console.error("Error undoing filing:", text);
            show(text);
        } finally {
            setUndoing(null);
        }
    };

    const move = async (record: FilingRecord, category: string) => {
        if (!category) return;
        setUndoing(record.id);
        try {
            const updated = await cmd.refile(record.id, category);
            setFilings((current) => mergeFilings(current, [updated]));
        } catch (error) {
            const text = errorText(error);
            console.error("Error moving filing:", text);
            show(text);
        } finally {
            setUndoing(null);
        }
    };

    const trash = async (record: FilingRecord) => {
        setUndoing(record.id);
        try {
            const updated = await cmd.trashFiling(record.id);
            setFilings((current) => mergeFilings(current, [updated]));
        } catch (error) {
            const text = errorText(error);
            console.error("Error moving a filing to the Trash:", text);
            show(text);
        } finally {
            setUndoing(null);
        }
    };

    const open = (record: FilingRecord) => {
        openFolderOf(record, library).catch((error) => console.error("Error opening directory:", errorText(error)));
    };

    if (filings.length === 0 && !problem) return null;
    return (
        <section class="recently-filed" id="recently-filed" aria-label="Recently filed">
            <h3>Recently filed</h3>
            <ul>
                {filings.map((record) => {
                    const name = baseName(record.path);
                    const byModel = record.decided_by === "model";
                    const why = byModel
                        ? "Chosen by the model"
                        : `Chosen by the keyword rules${record.reason ? `: ${record.reason}` : ""}`;
                    return (
                        <li
                            key={record.id}
                            class={record.undone || record.trashed ? "filed undone" : "filed"}
                            data-id={record.id}
                        >
                            <span class="filed-name" title={nameTitle(record)}>
                                {middleEllipsis(name, NAME_CHARS)}
                                {record.duplicate_of && (
                                    <span class="filed-duplicate">
                                        {record.trashed ? "In the Trash" : duplicateText(record.duplicate_of)}
                                    </span>
                                )}
                            </span>
                            <span
                                class="filed-category"
                                title={
                                    record.corrected_from
                                        ? `${record.category} (moved from ${record.corrected_from})`
                                        : record.category
                                }
                            >
                                {record.category}
                            </span>
                            <span class={byModel ? "filed-mark model" : "filed-mark rules"} title={why}>
                                {byModel ? "AI" : "Rules"}
                            </span>
                            <button
                                class="filed-open"
                                aria-label="Open folder"
                                title="Open folder"
                                onClick={() => open(record)}
                            >
                                <FolderIcon />
                            </button>
                            <select
                                class="filed-move"
                                aria-label="Move to another category"
                                title="Move to another category"
                                value=""
                                disabled={record.undone || undoing === record.id}
                                onChange={(e) => {
                                    const target = e.currentTarget as HTMLSelectElement;
                                    const category = target.value;
                                    target.value = "";
                                    void move(record, category);
                                }}
                            >
                                <option value="" disabled>
                                    Move to…
                                </option>
                                {moveTargets(categories, record).map((c, i) => (
                                    <option key={`${i}-${c}`} value={c}>
                                        {c}
                                    </option>
                                ))}
                            </select>
                            {record.duplicate_of && !record.undone && !record.trashed && (
                                <button
                                    class="filed-trash"
                                    disabled={undoing === record.id}
                                    onClick={() => void trash(record)}
                                >
                                    Move to Trash
                                </button>
                            )}
                            <button
                                class="filed-undo"
                                disabled={record.undone || record.trashed || undoing === record.id}
                                onClick={() => void undo(record)}
                            >
                                {record.undone ? "Undone" : "Undo"}
                            </button>
                        </li>
                    );
                })}
            </ul>
            {problem && (
                <p class="filed-problem" id="filed-problem" role="alert">
                    {problem}
                </p>
            )}
        </section>
    );
}
