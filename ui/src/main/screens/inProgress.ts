// The logic of the "In progress" list: rows kept in queue order, time left counted down between events, the batch
// line, and events gathered so that a busy back end redraws the list a few times a second at most.
import type { FileStage, FileStageName } from "../../shared/commands";

/** One row: the file's last event and when it arrived (milliseconds, the page's clock). */
export interface Row extends FileStage {
    receivedAt: number;
}

/** The page redraws the list at most this often while events pour in. */
export const FLUSH_MS = 250;

const STAGE_WORDS: Record<FileStageName, string> = {
    waiting: "Waiting",
    reading: "Reading",
    summarising: "Summarising",
    "choosing category": "Choosing a category",
    filing: "Filing",
    review: "Waiting for your review",
};

export const withModel = (stage: FileStageName) => stage === "summarising" || stage === "choosing category";

/** The stage in words, with the place in line for a waiting file ("Waiting, 3rd in line"). */
export function stageWords(stage: FileStageName, place: number | null): string {
    if (stage === "waiting" && place !== null) return `${STAGE_WORDS.waiting}, ${ordinal(place)} in line`;
    return STAGE_WORDS[stage] ?? stage;
}

export function ordinal(n: number): string {
    const tens = n % 100;
    if (tens >= 11 && tens <= 13) return `${n}th`;
    return `${n}${["th", "st", "nd", "rd"][n % 10] ?? "th"}`;
}

/** "under a minute", "about 9 min", "about 1 h 5 min". */
export function formatTimeLeft(seconds: number): string {
    if (seconds < 60) return "under a minute";
    const minutes = Math.round(seconds / 60);
    if (minutes < 60) return `about ${minutes} min`;
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return rest === 0 ? `about ${hours} h` : `about ${hours} h ${rest} min`;
}

/** Seconds left for a row now: its estimate, less the time since it arrived. Null while no estimate is known. */
export function secondsLeft(row: Row, now: number): number | null {
    if (row.estimate_s === null) return null;
    return Math.max(0, row.estimate_s - (now - row.receivedAt) / 1000);
}

/**
 * "3 of 12 filed, about 9 min left": the batch so far and the time until its last file is filed. Files kept for
 * review are counted apart: "3 of 12 filed, 5 to review".
 */
export function batchLine(filed: number, rows: Row[], now: number, toReview = 0): string {
    if (rows.length === 0) return "";
    const counts =
        `${filed} of ${filed + toReview + rows.length} filed` + (toReview > 0 ? `, ${toReview} to review` : "");
    const known = rows.map((row) => secondsLeft(row, now)).filter((s): s is number => s !== null);
    // A file without an estimate would make any total a guess.
    if (known.length < rows.length) return counts;
    return `${counts}, ${formatTimeLeft(Math.max(...known))} left`;
}

// Files furthest along first; then the files being read, then those waiting, in their order in line.
function rank(row: FileStage): number {
    switch (row.stage) {
        case "filing":
        case "review":
            return 0;
        case "choosing category":
        case "summarising":
            return 1;
        case "reading":
            return 2;
        default:
            return 3;
    }
}

function compareRows(a: FileStage, b: FileStage): number {
    const byRank = rank(a) - rank(b);
    if (byRank !== 0) return byRank;
    if (a.stage === "waiting" && a.position !== null && b.position !== null && a.position !== b.position) {
        return a.position - b.position;
    }
    return a.since - b.since;
}

/** What one flush does to a row: its new state, or null when the file has left. */
export type RowChange = FileStage | null;

/**
 * `rows` after `changes` (file name to its newest state, or null for a file that left), in queue order. Positions
 * in events grow stale as files ahead move on; their order stays right, and the place shown is counted here.
 */
export function applyChanges(rows: Row[], changes: Map<string, RowChange>, now: number): Row[] {
    const byName = new Map(rows.map((row) => [row.name, row]));
    for (const [name, change] of changes) {
        if (change === null) byName.delete(name);
        else byName.set(name, { ...change, receivedAt: now });
    }
    return [...byName.values()].sort(compareRows);
}

/** The place in line of each waiting row, counted from the rows shown. */
export function placesInLine(rows: Row[]): Map<string, number> {
    const places = new Map<string, number>();
    let place = 0;
    for (const row of rows) {
        if (row.stage === "waiting") places.set(row.name, ++place);
    }
    return places;
}

/**
 * Gathers changes and hands them over at most once per FLUSH_MS: the newest state of each file wins, so a
 * thousand events make one redraw. The first change after a quiet spell is handed over at once.
 */
export class ChangeGatherer {
    private pending = new Map<string, RowChange>();
    private timer: ReturnType<typeof setTimeout> | undefined;
    private lastFlush = -Infinity;

    constructor(
        private readonly deliver: (changes: Map<string, RowChange>) => void,
        private readonly clock: () => number = Date.now,
    ) {}

    push(name: string, change: RowChange): void {
        // Delete first, so the file takes its place at the end of the order the changes arrived in.
        this.pending.delete(name);
        this.pending.set(name, change);
        if (this.timer !== undefined) return;
        const wait = Math.max(0, this.lastFlush + FLUSH_MS - this.clock());
        if (wait === 0) this.flush();
        else this.timer = setTimeout(() => this.flush(), wait);
    }

    flush(): void {
        clearTimeout(this.timer);
        this.timer = undefined;
        if (this.pending.size === 0) return;
        const changes = this.pending;
        this.pending = new Map();
        this.lastFlush = this.clock();
        this.deliver(changes);
    }

    dispose(): void {
        clearTimeout(this.timer);
        this.timer = undefined;
        this.pending.clear();
    }
}
