import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Proposal } from "../src/shared/commands";
import { ToReview } from "../src/main/screens/ToReview";
import {
    copyText,
    duplicateText,
    EMPTY_SELECTION,
    keepListed,
    ROW_HEIGHT,
    rowCategories,
    select,
    visibleRange,
} from "../src/main/screens/toReview";
import { captureConsole, installBridge, settle } from "./helpers";

function proposal(id: string, extra: Partial<Proposal> = {}): Proposal {
    return {
        id,
        name: `${id}.pdf`,
        category: "Work",
        decided_by: "model",
        reason: null,
        summary_available: true,
        duplicate_of: null,
        since: 1_700_000_000,
        ...extra,
    };
}

describe("to review helpers", () => {
    const rows = ["a", "b", "c", "d", "e"].map((id) => proposal(id));

    it("selects one row, toggles with Ctrl, extends a range with Shift from the anchor", () => {
        let s = select(rows, EMPTY_SELECTION, "b", "single");
        expect([...s.ids]).toEqual(["b"]);
        s = select(rows, s, "d", "range");
        expect([...s.ids].sort()).toEqual(["b", "c", "d"]);
        s = select(rows, s, "a", "range"); // the anchor stays b
        expect([...s.ids].sort()).toEqual(["a", "b"]);
        s = select(rows, s, "e", "toggle");
        expect([...s.ids].sort()).toEqual(["a", "b", "e"]);
        s = select(rows, s, "a", "toggle");
        expect([...s.ids].sort()).toEqual(["b", "e"]);
        // Rows that left the list leave the selection, and so does the anchor.
        expect(keepListed([rows[1]], { ids: new Set(["b", "e"]), anchor: "e" })).toEqual({
            ids: new Set(["b"]),
            anchor: null,
        });
    });

    it("draws only the rows in view and a few around them", () => {
        expect(visibleRange(0, 4 * ROW_HEIGHT, 1000)).toEqual([0, 10]);
        expect(visibleRange(500 * ROW_HEIGHT, 4 * ROW_HEIGHT, 1000)).toEqual([494, 510]);
        expect(visibleRange(0, 4 * ROW_HEIGHT, 3)).toEqual([0, 3]);
        expect(visibleRange(0, 4 * ROW_HEIGHT, 0)).toEqual([0, 0]);
    });

    it("names the filed copy and keeps a removed category first", () => {
        expect(duplicateText("/h/Zenfold/Invoices/invoice.pdf")).toBe("Already in Invoices as invoice.pdf");
        // A copy of a file waiting beside it is said first: that is the one the user can still choose between.
        const both = { duplicate_of: "/h/Zenfold/Photos/IMG_2007.jpg", same_as_waiting: "IMG_2007.jpg" };
        expect(copyText(proposal("a", both))).toBe("Same as IMG_2007.jpg, also waiting");
        expect(copyText(proposal("a", { duplicate_of: both.duplicate_of }))).toBe("Already in Photos as IMG_2007.jpg");
        expect(copyText(proposal("a"))).toBeNull();
        expect(rowCategories(["Work", "Other"], proposal("a"))).toEqual(["Work", "Other"]);
        expect(rowCategories(["Legal", "Other"], proposal("a"))).toEqual(["Work", "Legal", "Other"]);
    });
});

describe("to review list", () => {
    let root: HTMLElement;
    beforeEach(() => {
        root = document.createElement("div");
        document.body.appendChild(root);
        captureConsole();
    });
    afterEach(() => {
        render(null, root);
        root.remove();
    });

    it("holds hundreds of rows while drawing a screenful, and files all in one call", async () => {
        const many = Array.from({ length: 600 }, (_, i) => proposal(`p${i}`));
        const bridge = installBridge({
            list_proposals: () => many,
            accept_all_proposals: () => ({ filed: [], refused: [] }),
        });
        await settle(() => render(<ToReview categories={["Work", "Other"]} />, root));
        await settle();
        expect(root.querySelector("#file-all")?.textContent).toBe("File all (600)");
        const drawn = root.querySelectorAll(".review-row").length;
        expect(drawn).toBeGreaterThan(0);
        expect(drawn).toBeLessThan(20);
        await settle(() => root.querySelector<HTMLButtonElement>("#file-all")!.click());
        expect(bridge.callsOf("accept_all_proposals")).toHaveLength(1);
    });

    it("files a row into the category chosen on it, offers Return first for a duplicate, and shows refusals", async () => {
        const bridge = installBridge({
            list_proposals: () => [
                proposal("a"),
                proposal("b", { duplicate_of: "/h/Zenfold/Invoices/invoice.pdf", decided_by: "rules", reason: "r" }),
                proposal("c", { same_as_waiting: "a.pdf" }),
            ],
            accept_proposals: () => ({
                filed: [],
                refused: [{ id: "a", name: "a.pdf", reason: 'Cannot file "a.pdf": the file was changed' }],
            }),
            return_proposals: () => ({ returned: [], refused: [] }),
        });
        await settle(() => render(<ToReview categories={["Work", "Legal", "Other"]} />, root));
        await settle();
        const [a, b, c] = Array.from(root.querySelectorAll<HTMLElement>(".review-row"));
        expect(b.textContent).toContain("Already in Invoices as invoice.pdf");
        expect(c.textContent).toContain("Same as a.pdf, also waiting");
        const buttons = (row: HTMLElement) => Array.from(row.querySelectorAll("button")).map((x) => x.textContent);
        expect(buttons(b)).toEqual(["Return", "File"]);
        expect(buttons(c)).toEqual(["Return", "File"]);
        expect(buttons(a)).toEqual(["File", "Return"]);
        expect(b.querySelector(".filed-mark")?.textContent).toContain("Rules");

        const select = a.querySelector<HTMLSelectElement>(".review-category")!;
        await settle(() => {
            select.value = "Legal";
            select.dispatchEvent(new Event("change", { bubbles: true }));
        });
        await settle(() => a.querySelector<HTMLButtonElement>(".review-file")!.click());
        expect(bridge.callsOf("accept_proposals")[0]).toEqual({ ids: ["a"], category: "Legal" });
        // Said at the row while the row is listed, which names the file; whole on hover.
        const refusal = root.querySelector('.review-row[data-id="a"] [role=alert]');
        expect(refusal?.textContent).toBe("The file was changed");
        expect(refusal?.getAttribute("title")).toBe('Cannot file "a.pdf": the file was changed');

        await settle(() => root.querySelectorAll<HTMLElement>(".review-row")[1].querySelector("button")!.click());
        expect(bridge.callsOf("return_proposals")[0]).toEqual({ ids: ["b"] });
    });

    it("says why a file could not be kept for review", async () => {
        const bridge = installBridge({ list_proposals: () => [] });
        await settle(() => render(<ToReview categories={["Work"]} />, root));
        await settle(() =>
            bridge.emit("review-fault", { name: "a.pdf", reason: "Failed to keep the file for review: disk full" }),
        );
        expect(root.querySelector("#review-problem")?.textContent).toBe(
            '"a.pdf" stays in the intake folder: Failed to keep the file for review: disk full',
        );
    });

    it("extends a selection with Shift+arrows from the row the keys start on", async () => {
        installBridge({ list_proposals: () => ["a", "b", "c", "d"].map((id) => proposal(id)) });
        await settle(() => render(<ToReview categories={["Work", "Legal"]} />, root));
        await settle();
        const rows = () => Array.from(root.querySelectorAll<HTMLElement>(".review-row"));
        const shiftDown = () =>
            settle(() =>
                (document.activeElement as HTMLElement).dispatchEvent(
                    new KeyboardEvent("keydown", { key: "ArrowDown", shiftKey: true, bubbles: true }),
                ),
            );
        rows()[0].querySelector<HTMLElement>(".review-name")!.focus();
        // The focus follows a frame later, as the row may have to be drawn first.
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        await shiftDown();
        await frame();
        await shiftDown();
        await frame();
        expect(rows().map((r) => r.getAttribute("aria-selected"))).toEqual(["true", "true", "true", "false"]);
        expect(root.querySelector("#file-selected option")?.textContent).toBe("File selected (3) into…");
    });

    it("sends a shift-click selection into one category", async () => {
        const bridge = installBridge({
            list_proposals: () => ["a", "b", "c"].map((id) => proposal(id)),
            accept_proposals: () => ({ filed: [], refused: [] }),
        });
        await settle(() => render(<ToReview categories={["Work", "Legal"]} />, root));
        await settle();
        const rows = () => Array.from(root.querySelectorAll<HTMLElement>(".review-row"));
        await settle(() => rows()[0].querySelector<HTMLElement>(".review-name")!.click());
        await settle(() =>
            rows()[2]
                .querySelector<HTMLElement>(".review-name")!
                .dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true })),
        );
        expect(rows().map((r) => r.getAttribute("aria-selected"))).toEqual(["true", "true", "true"]);
        const into = root.querySelector<HTMLSelectElement>("#file-selected")!;
        await settle(() => {
            into.value = "Legal";
            into.dispatchEvent(new Event("change", { bubbles: true }));
        });
        expect(bridge.callsOf("accept_proposals")[0]).toEqual({ ids: ["a", "b", "c"], category: "Legal" });
    });

    it("files a row under the name typed in it with Enter, restores it with Escape, and says a refusal at the row", async () => {
        const bridge = installBridge({
            list_proposals: () => [
                proposal("a", { name: "scan0001.pdf", proposed_name: "2026-03-02 Northwind invoice.pdf" }),
                proposal("b", { name: "scan0002.pdf", proposed_name: null }),
            ],
            accept_proposals: (args) =>
                String(args.name).includes("/")
                    ? {
                          filed: [],
                          refused: [
                              {
                                  id: "a",
                                  name: "scan0001.pdf",
                                  reason: "Cannot file \"scan0001.pdf\": A name cannot contain '/'",
                              },
                          ],
                      }
                    : { filed: [{ id: "a", name: "scan0001.pdf", category: "Work", path: "/p" }], refused: [] },
        });
        await settle(() => render(<ToReview categories={["Work", "Legal"]} renaming />, root));
        await settle();
        const row = (id: string) => root.querySelector<HTMLElement>(`.review-row[data-id="${id}"]`)!;
        const field = (id: string) => row(id).querySelector<HTMLInputElement>(".review-new-name")!;
        const type = (id: string, text: string) =>
            settle(() => {
                field(id).value = text;
                field(id).dispatchEvent(new Event("input", { bubbles: true }));
            });
        const key = (id: string, k: string) =>
            settle(() => field(id).dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));

        // The proposed name, else the file's own, labelled for a screen reader.
        expect(field("a").value).toBe("2026-03-02 Northwind invoice.pdf");
        expect(field("b").value).toBe("scan0002.pdf");
        expect(field("a").getAttribute("aria-label")).toBe("Name to file scan0001.pdf under");

        await type("b", "Contoso letter");
        await type("a", "Northwind/March");
        await key("a", "Enter");
        expect(bridge.callsOf("accept_proposals")).toEqual([{ ids: ["a"], name: "Northwind/March" }]);
        const alert = row("a").querySelector<HTMLElement>("[role=alert]")!;
        expect(alert.textContent).toBe("A name cannot contain '/'");
        expect(field("a").getAttribute("aria-invalid")).toBe("true");
        expect(field("a").getAttribute("aria-describedby")).toBe(alert.id);
        expect(field("a").value).toBe("Northwind/March");
        // The other row is as it was, and the list's own problem line is not used.
        expect(field("b").value).toBe("Contoso letter");
        expect(row("b").querySelector("[role=alert]")).toBeNull();
        expect(root.querySelector("#review-problem")).toBeNull();

        // Escape: the proposed name again, and the refusal goes with the refused name.
        await key("a", "Escape");
        expect(field("a").value).toBe("2026-03-02 Northwind invoice.pdf");
        expect(row("a").querySelector("[role=alert]")).toBeNull();
        expect(field("a").hasAttribute("aria-invalid")).toBe(false);

        // Enter on the proposed name files it as proposed: no name is sent. A typed one is.
        await key("a", "Enter");
        expect(bridge.callsOf("accept_proposals")[1]).toEqual({ ids: ["a"] });
        // Typed and Enter at once, before the page has drawn the typing: what the field holds is sent.
        await settle(() => {
            field("a").value = "Northwind gas bill";
            field("a").dispatchEvent(new Event("input", { bubbles: true }));
            field("a").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
        });
        expect(bridge.callsOf("accept_proposals")[2]).toEqual({ ids: ["a"], name: "Northwind gas bill" });
        // "File" sends what the row holds too.
        await settle(() => row("b").querySelector<HTMLButtonElement>(".review-file")!.click());
        expect(bridge.callsOf("accept_proposals")[3]).toEqual({ ids: ["b"], name: "Contoso letter" });
    });

    it("has no name field with renaming off, unless a name already waits for the file", async () => {
        installBridge({
            list_proposals: () => [proposal("a"), proposal("b", { proposed_name: "2026-03-02 Northwind invoice.pdf" })],
        });
        await settle(() => render(<ToReview categories={["Work"]} />, root));
        await settle();
        const fields = Array.from(root.querySelectorAll<HTMLInputElement>(".review-new-name"));
        expect(fields.map((f) => f.value)).toEqual(["2026-03-02 Northwind invoice.pdf"]);
    });
});
