import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileStage } from "../src/shared/commands";
import { InProgress } from "../src/main/screens/InProgress";
import {
    applyChanges,
    batchLine,
    ChangeGatherer,
    FLUSH_MS,
    formatTimeLeft,
    ordinal,
    placesInLine,
    stageWords,
    type Row,
    type RowChange,
} from "../src/main/screens/inProgress";
import { captureConsole, installBridge, settle } from "./helpers";

function stage(name: string, extra: Partial<FileStage> = {}): FileStage {
    return { name, stage: "waiting", position: 1, since: 1_700_000_000, progress: null, estimate_s: null, ...extra };
}

const row = (name: string, extra: Partial<FileStage> = {}, receivedAt = 0): Row => ({
    ...stage(name, extra),
    receivedAt,
});

describe("in progress helpers", () => {
    it("writes the time left in whole minutes, and hours past an hour", () => {
        const cases: [number, string][] = [
            [0, "under a minute"],
            [59.9, "under a minute"],
            [60, "about 1 min"],
            [89, "about 1 min"],
            [540, "about 9 min"],
            [3599, "about 1 h"],
            [3600, "about 1 h"],
            [3900, "about 1 h 5 min"],
        ];
        for (const [seconds, text] of cases) expect(formatTimeLeft(seconds), String(seconds)).toBe(text);
        expect([1, 2, 3, 4, 11, 12, 13, 21, 22, 101, 111].map(ordinal)).toEqual([
            "1st",
            "2nd",
            "3rd",
            "4th",
            "11th",
            "12th",
            "13th",
            "21st",
            "22nd",
            "101st",
            "111th",
        ]);
    });

    it("counts the batch and its time left down from the estimates, saying none while any file has none", () => {
        const rows = [
            row("a", { stage: "summarising", estimate_s: 100 }, 0),
            row("b", { estimate_s: 600 }, 10_000),
            row("c", { estimate_s: 200 }, 10_000),
        ];
        // b was sent 10 s after a; 60 s after that, b has 540 s left.
        expect(batchLine(3, rows, 70_000)).toBe("3 of 6 filed, about 9 min left");
        expect(batchLine(0, [row("a", { estimate_s: 30 })], 0)).toBe("0 of 1 filed, under a minute left");
        // Estimates never go below zero.
        expect(batchLine(1, [row("a", { estimate_s: 30 })], 3_600_000)).toBe("1 of 2 filed, under a minute left");
        expect(batchLine(2, [row("a", { estimate_s: 30 }), row("b")], 0)).toBe("2 of 4 filed");
        // Files kept for review are counted apart.
        expect(batchLine(3, [row("a")], 0, 5)).toBe("3 of 9 filed, 5 to review");
        expect(stageWords("review", null)).toBe("Waiting for your review");
        expect(batchLine(5, [], 0)).toBe("");
    });

    it("keeps rows in queue order, furthest along first, and counts places in line itself", () => {
        let rows = applyChanges(
            [],
            new Map<string, RowChange>([
                ["w2", stage("w2", { position: 2, since: 5 })],
                ["w1", stage("w1", { position: 1, since: 6 })],
                ["s", stage("s", { stage: "summarising", position: null, since: 7 })],
                ["f", stage("f", { stage: "filing", position: null, since: 9 })],
                ["r", stage("r", { stage: "reading", position: null, since: 8 })],
            ]),
            0,
        );
        expect(rows.map((r) => r.name)).toEqual(["f", "s", "r", "w1", "w2"]);
        // f is filed and w1's turn comes: w2 keeps its stale position 2, but is now first in line.
        rows = applyChanges(
            rows,
            new Map<string, RowChange>([
                ["f", null],
                ["w1", stage("w1", { stage: "summarising", position: null, since: 10 })],
            ]),
            0,
        );
        expect(rows.map((r) => r.name)).toEqual(["s", "w1", "r", "w2"]);
        expect(placesInLine(rows).get("w2")).toBe(1);
    });

    it("hands over at most one set of changes per interval, the newest state of each file", () => {
        vi.useFakeTimers();
        const delivered: Map<string, RowChange>[] = [];
        const gatherer = new ChangeGatherer((changes) => delivered.push(changes));
        // The first change after a quiet spell goes at once.
        gatherer.push("a", stage("a", { stage: "reading" }));
        expect(delivered).toHaveLength(1);
        // A thousand files' events within the interval make one delivery.
        for (let i = 0; i < 1000; i++) {
            gatherer.push(`f${i}`, stage(`f${i}`));
            gatherer.push(`f${i}`, stage(`f${i}`, { stage: "reading" }));
        }
        gatherer.push("a", stage("a", { stage: "summarising", progress: 0.5 }));
        gatherer.push("gone", stage("gone"));
        gatherer.push("gone", null);
        expect(delivered).toHaveLength(1);
        vi.advanceTimersByTime(FLUSH_MS);
        expect(delivered).toHaveLength(2);
        const second = delivered[1];
        expect(second.size).toBe(1002);
        expect(second.get("f7")?.stage).toBe("reading");
        expect(second.get("a")?.progress).toBe(0.5);
        expect(second.get("gone")).toBeNull();
        gatherer.dispose();
        vi.useRealTimers();
    });
});

describe("in progress list", () => {
    let root: HTMLElement;
    let out: ReturnType<typeof captureConsole>;
    const names = () =>
        Array.from(root.querySelectorAll<HTMLLIElement>("#in-progress li")).map((li) => li.dataset.name);
    const text = (selector: string) => root.querySelector(selector)?.textContent;
    const mount = async () => {
        await settle(() => render(<InProgress />, root));
        await settle();
    };

    beforeEach(() => {
        root = document.createElement("div");
        document.body.appendChild(root);
        out = captureConsole();
    });
    afterEach(() => {
        render(null, root);
        root.remove();
        vi.useRealTimers();
    });

    it("shows the list read at start, follows the events, and leaves when the batch is done", async () => {
        vi.useFakeTimers();
        const bridge = installBridge({
            list_in_progress: () => [
                stage("a.pdf", { stage: "summarising", position: null, progress: 0.25, estimate_s: 120 }),
                stage("b.pdf", { position: 1, estimate_s: 300 }),
            ],
            in_progress_batch: () => ({ filed: 2, by_model: 1, by_rules: 1, since: 1_700_000_000 }),
        });
        await mount();
        expect(names()).toEqual(["a.pdf", "b.pdf"]);
        expect(text("#batch-line")).toBe("2 of 4 filed, about 5 min left");
        expect(text("li[data-name='b.pdf'] .progress-stage")).toBe("Waiting, 1st in line");
        expect(root.querySelector("li[data-name='a.pdf'] [role=progressbar]")?.getAttribute("aria-valuenow")).toBe(
            "25",
        );
        expect(text("li[data-name='a.pdf'] .progress-left")).toBe("about 2 min left");

        await settle(() => {
            bridge.emit("file-left", { name: "a.pdf", decided_by: "model" });
            bridge.emit("file-stage", stage("b.pdf", { stage: "summarising", position: null, progress: 0 }));
            vi.advanceTimersByTime(FLUSH_MS);
        });
        expect(names()).toEqual(["b.pdf"]);
        expect(text("#batch-line")).toBe("3 of 4 filed");
        expect(text("li[data-name='b.pdf'] .progress-stage")).toBe("Summarising");

        await settle(() => {
            bridge.emit("file-left", { name: "b.pdf", decided_by: "rules" });
            bridge.emit("batch-done", { filed: 4, by_model: 2, by_rules: 2, seconds: 30, text: "", notify: false });
        });
        expect(root.querySelector("#in-progress")).toBeNull();
        expect(out.error).not.toHaveBeenCalled();
    });

    it("shows a scan's recognition page by page, with its progress, and the stage again once it is read", async () => {
        vi.useFakeTimers();
        const bridge = installBridge({
            list_in_progress: () => [stage("scan.pdf", { stage: "reading", position: null })],
            in_progress_batch: () => ({ filed: 0, by_model: 0, by_rules: 0, since: 1_700_000_000 }),
        });
        await mount();
        expect(text("li[data-name='scan.pdf'] .progress-stage")).toBe("Reading");
        expect(root.querySelector("li[data-name='scan.pdf'] [role=progressbar]")).toBeNull();

        await settle(() => {
            bridge.emit(
                "file-stage",
                stage("scan.pdf", {
                    stage: "reading",
                    position: null,
                    progress: 0.5,
                    detail: "Reading text from page 2 of 3",
                }),
            );
            vi.advanceTimersByTime(FLUSH_MS);
        });
        expect(text("li[data-name='scan.pdf'] .progress-stage")).toBe("Reading text from page 2 of 3");
        expect(root.querySelector("li[data-name='scan.pdf'] [role=progressbar]")?.getAttribute("aria-valuenow")).toBe(
            "50",
        );

        await settle(() => {
            bridge.emit("file-stage", stage("scan.pdf", { stage: "summarising", position: null, progress: 0 }));
            vi.advanceTimersByTime(FLUSH_MS);
        });
        expect(text("li[data-name='scan.pdf'] .progress-stage")).toBe("Summarising");
    });

    it("files a row by the rules on request, and shows the back end's refusal", async () => {
        vi.useFakeTimers();
        const bridge = installBridge({
            list_in_progress: () => [stage("a.pdf", { stage: "reading", position: null }), stage("b.pdf")],
            in_progress_batch: () => ({ filed: 0, by_model: 0, by_rules: 0, since: 1_700_000_000 }),
            file_by_rules_now: (args) =>
                args.name === "a.pdf" ? null : Promise.reject('"b.pdf" is already being filed'),
        });
        await mount();
        const button = (name: string) =>
            root.querySelector<HTMLButtonElement>(`li[data-name='${name}'] .progress-rules`)!;
        await settle(() => button("a.pdf").click());
        expect(bridge.callsOf("file_by_rules_now")).toEqual([{ name: "a.pdf" }]);
        expect(root.querySelector("#progress-problem")).toBeNull();
        await settle(() => button("b.pdf").click());
        expect(text("#progress-problem")).toBe('"b.pdf" is already being filed');
        expect(out.error).toHaveBeenCalledWith("Error filing by the keyword rules:", '"b.pdf" is already being filed');
    });
});
