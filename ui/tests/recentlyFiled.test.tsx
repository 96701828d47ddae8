import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FilingRecord } from "../src/shared/commands";
import {
    baseName,
    folderOf,
    mergeFilings,
    middleEllipsis,
    RecentlyFiled,
    RECENT_LIMIT,
} from "../src/main/screens/RecentlyFiled";
import { captureConsole, installBridge, settle } from "./helpers";

let root: HTMLElement;
let out: ReturnType<typeof captureConsole>;

function record(id: string, name: string, extra: Partial<FilingRecord> = {}): FilingRecord {
    return {
        id,
        time: 1_700_000_000,
        origin: `/h/Downloads/${name}`,
        path: `/h/Zenfold/Work/${name}`,
        category: "Work",
        decided_by: "rules",
        reason: "Failed to get Llama client: Llama server is not running",
        summary: null,
        size: 3,
        undone: false,
        corrected_from: null,
        duplicate_of: null,
        trashed: false,
        ...extra,
    };
}

const rows = () => Array.from(root.querySelectorAll<HTMLLIElement>("#recently-filed li"));
const rowText = (row: HTMLLIElement, selector: string) => row.querySelector(selector)?.textContent;
const mount = async (library = "/h/Zenfold", categories: string[] = ["Work", "Legal", "Other"]) => {
    await settle(() => render(<RecentlyFiled library={library} categories={categories} />, root));
    await settle();
};

describe("recently filed helpers", () => {
    it("shortens long names in the middle and keeps short ones", () => {
        expect(middleEllipsis("short.pdf", 30)).toBe("short.pdf");
        expect(middleEllipsis("abcdefghij.pdf", 10)).toBe("abcde….pdf");
        expect(middleEllipsis("a-very-long-name-of-a-scanned-contract-2024.pdf", 30)).toHaveLength(30);
        expect(middleEllipsis("a-very-long-name-of-a-scanned-contract-2024.pdf", 30).endsWith("2024.pdf")).toBe(true);
        // Characters outside the basic plane are not split.
        expect(Array.from(middleEllipsis("😀😀😀😀😀😀😀😀😀😀😀😀", 5))).toEqual(["😀", "😀", "…", "😀", "😀"]);
        expect(baseName("/h/Zenfold/Work/a b.pdf")).toBe("a b.pdf");
        expect(folderOf("/h/Zenfold/Work/a b.pdf")).toBe("/h/Zenfold/Work");
        expect(folderOf("/a.pdf")).toBe("/");
    });

    it("merges new filings on top, replaces known ones in place and keeps the newest ten", () => {
        const a = record("a", "a.pdf");
        const b = record("b", "b.pdf");
        expect(mergeFilings([a], [b]).map((r) => r.id)).toEqual(["b", "a"]);
        expect(mergeFilings([b, a], [{ ...a, undone: true }]).map((r) => [r.id, r.undone])).toEqual([
            ["b", false],
            ["a", true],
        ]);
        const many = Array.from({ length: 12 }, (_, i) => record(`r${i}`, `${i}.pdf`));
        const merged = many.reduce((list, r) => mergeFilings(list, [r]), [] as FilingRecord[]);
        expect(merged).toHaveLength(RECENT_LIMIT);
        expect(merged[0].id).toBe("r11");
        expect(merged[9].id).toBe("r2");
    });
});

describe("recently filed list", () => {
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

    it("reads the journal at start and adds filings live from the event", async () => {
        const bridge = installBridge({
            list_filings: () => [record("b", "b.pdf", { category: "Legal" }), record("a", "a.pdf")],
        });
        await mount();
        expect(bridge.callsOf("list_filings")).toEqual([{ limit: 10, offset: 0 }]);
        expect(root.querySelector("#recently-filed h3")?.textContent).toBe("Recently filed");
        expect(rows().map((r) => [rowText(r, ".filed-name"), rowText(r, ".filed-category")])).toEqual([
            ["b.pdf", "Legal"],
            ["a.pdf", "Work"],
        ]);

        await settle(() =>
            bridge.emit(
                "file-filed",
                record("c", "c.pdf", { decided_by: "model", reason: null, summary: "An invoice" }),
            ),
        );
        expect(rows().map((r) => rowText(r, ".filed-name"))).toEqual(["c.pdf", "b.pdf", "a.pdf"]);
        const mark = rows()[0].querySelector(".filed-mark")!;
        expect(mark.classList.contains("model")).toBe(true);
        expect(rows()[1].querySelector(".filed-mark")!.getAttribute("title")).toContain("Llama server is not running");
    });

    it("shows a renamed file under its new name, with the original on hover", async () => {
        const renamed = record("r", "2026-03-02 Acme invoice.pdf", {
            origin: "/h/Downloads/scan0001.pdf",
            original_name: "scan0001.pdf",
            named_by: "model",
        });
        installBridge({ list_filings: () => [renamed, record("k", "kept.pdf", { original_name: "kept.pdf" })] });
        await mount();
        const [first, second] = rows();
        expect(rowText(first, ".filed-name")).toBe("2026-03-02 Acme invoice.pdf");
        expect(first.querySelector(".filed-name")!.getAttribute("title")).toBe(
            '/h/Zenfold/Work/2026-03-02 Acme invoice.pdf\nOriginally "scan0001.pdf"',
        );
        expect(second.querySelector(".filed-name")!.getAttribute("title")).toBe("/h/Zenfold/Work/kept.pdf");
    });

    it("keeps a filing that arrives while the journal is still being read", async () => {
        let answer: (records: FilingRecord[]) => void = () => {};
        const bridge = installBridge({ list_filings: () => new Promise((resolve) => (answer = resolve)) });
        await mount();
        await settle(() => bridge.emit("file-filed", record("new", "new.pdf")));
        await settle(() => answer([record("new", "new.pdf"), record("old", "old.pdf")]));
        expect(rows().map((r) => r.dataset.id)).toEqual(["new", "old"]);
    });

    it("lists no filing the journal could not record, and says where its file went", async () => {
        const bridge = installBridge({ list_filings: () => [record("a", "a.pdf")] });
        await mount();
        const error = "Filed into /h/Zenfold/Work/b.pdf, but the filing journal could not be written: No space left";
        await settle(() => bridge.emit("file-filed", { ...record("b", "b.pdf"), id: null, error }));
        expect(rows().map((r) => r.dataset.id)).toEqual(["a"]);
        expect(root.querySelector("#filed-problem")?.textContent).toBe(error);
    });

    it("shows nothing until something was filed", async () => {
        installBridge({ list_filings: () => [] });
        await mount();
        expect(root.querySelector("#recently-filed")).toBeNull();
    });

    it("undoes a filing, and shows why when the back end refuses", async () => {
        vi.useFakeTimers();
        const bridge = installBridge({
            list_filings: () => [record("b", "b.pdf"), record("a", "a.pdf")],
            undo_filing: (args) =>
                args.id === "a"
                    ? { ...record("a", "a.pdf"), undone: true, path: "/h/Downloads/a.pdf" }
                    : Promise.reject("Cannot undo: the file was changed since it was filed: /h/Zenfold/Work/b.pdf"),
        });
        await mount();
        await settle(() => rows()[1].querySelector<HTMLButtonElement>(".filed-undo")!.click());
        expect(bridge.callsOf("undo_filing")).toEqual([{ id: "a" }]);
        const undone = rows()[1];
        expect(undone.classList.contains("undone")).toBe(true);
        expect(undone.querySelector<HTMLButtonElement>(".filed-undo")!.disabled).toBe(true);
        expect(rowText(undone, ".filed-undo")).toBe("Undone");

        await settle(() => rows()[0].querySelector<HTMLButtonElement>(".filed-undo")!.click());
        expect(root.querySelector("#filed-problem")?.textContent).toBe(
            "Cannot undo: the file was changed since it was filed: /h/Zenfold/Work/b.pdf",
        );
        expect(out.error).toHaveBeenCalledWith("Error undoing filing:", expect.stringContaining("changed since"));
        expect(rows()[0].querySelector<HTMLButtonElement>(".filed-undo")!.disabled).toBe(false);
        await act(async () => {
            vi.advanceTimersByTime(4000);
        });
        expect(root.querySelector("#filed-problem")).toBeNull();
    });

    it("names a file the library already held, and moves it to the Trash on request", async () => {
        const dup = record("d", "invoice (1).pdf", { duplicate_of: "/h/Zenfold/Invoices/invoice.pdf" });
        const bridge = installBridge({
            list_filings: () => [dup, record("a", "a.pdf")],
            trash_filing: () => ({ ...dup, trashed: true }),
        });
        await mount();
        expect(rowText(rows()[0], ".filed-duplicate")).toBe("Already in Invoices as invoice.pdf");
        expect(rows()[1].querySelector(".filed-trash")).toBeNull();
        await settle(() => rows()[0].querySelector<HTMLButtonElement>(".filed-trash")!.click());
        expect(bridge.callsOf("trash_filing")).toEqual([{ id: "d" }]);
        expect(rowText(rows()[0], ".filed-duplicate")).toBe("In the Trash");
        expect(rows()[0].querySelector(".filed-trash")).toBeNull();
        expect(rows()[0].querySelector<HTMLButtonElement>(".filed-undo")!.disabled).toBe(true);
    });

    it("moves a filing to another category, and shows why when the back end refuses", async () => {
        vi.useFakeTimers();
        const bridge = installBridge({
            list_filings: () => [record("b", "b.pdf"), record("a", "a.pdf", { category: "Legal" })],
            refile: (args) =>
                args.id === "a"
                    ? { ...record("a", "a.pdf"), category: "Work", corrected_from: "Legal" }
                    : Promise.reject("Cannot move: the file is no longer at /h/Zenfold/Work/b.pdf"),
        });
        await mount();
        const choose = async (row: HTMLLIElement, category: string) => {
            const select = row.querySelector<HTMLSelectElement>(".filed-move")!;
            await settle(() => {
                select.value = category;
                select.dispatchEvent(new Event("change"));
            });
        };
        // Every category but the file's own.
        const options = (row: HTMLLIElement) =>
            Array.from(row.querySelectorAll<HTMLOptionElement>(".filed-move option")).map((o) => o.value);
        expect(options(rows()[1])).toEqual(["", "Work", "Other"]);

        await choose(rows()[1], "Work");
        expect(bridge.callsOf("refile")).toEqual([{ id: "a", category: "Work" }]);
        expect(rowText(rows()[1], ".filed-category")).toBe("Work");
        expect(rows()[1].querySelector(".filed-category")!.getAttribute("title")).toBe("Work (moved from Legal)");
        expect(rows()[1].querySelector<HTMLSelectElement>(".filed-move")!.value).toBe("");

        await choose(rows()[0], "Other");
        expect(root.querySelector("#filed-problem")?.textContent).toBe(
            "Cannot move: the file is no longer at /h/Zenfold/Work/b.pdf",
        );
        expect(rowText(rows()[0], ".filed-category")).toBe("Work");
        expect(out.error).toHaveBeenCalledWith("Error moving filing:", expect.stringContaining("no longer at"));
    });

    it("offers no move for an undone filing", async () => {
        installBridge({ list_filings: () => [record("a", "a.pdf", { undone: true })] });
        await mount();
        expect(rows()[0].querySelector<HTMLSelectElement>(".filed-move")!.disabled).toBe(true);
    });

    it("opens the file's folder, or the library folder when the opener refuses that one", async () => {
        const bridge = installBridge({
            list_filings: () => [record("a", "a.pdf"), record("d", "d.pdf", { path: "/h/Downloads/d.pdf" })],
            "shell:open_path": (args) =>
                (args.path as string).startsWith("/h/Zenfold/")
                    ? Promise.reject(`shell:open_path not allowed for ${args.path as string}`)
                    : null,
        });
        await mount();
        await settle(() => rows()[0].querySelector<HTMLButtonElement>(".filed-open")!.click());
        await settle(() => rows()[1].querySelector<HTMLButtonElement>(".filed-open")!.click());
        expect(bridge.callsOf("shell:open_path")).toEqual([
            { path: "/h/Zenfold/Work" },
            { path: "/h/Zenfold" },
            { path: "/h/Downloads" },
        ]);
        expect(out.error).not.toHaveBeenCalled();
    });
});
