import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CategoriesScreen } from "../src/main/screens/CategoriesScreen";
import { initialSetupState, setup } from "../src/main/setupState";

let root: HTMLElement;

async function type(text: string) {
    const input = root.querySelector<HTMLInputElement>("#custom-category")!;
    await act(() => {
        input.value = text;
        input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => root.querySelector<HTMLButtonElement>("#add-custom")!.click());
}

describe("custom categories in onboarding", () => {
    beforeEach(async () => {
        setup.state.value = initialSetupState();
        root = document.createElement("div");
        document.body.append(root);
        await act(() => render(<CategoriesScreen />, root));
    });

    afterEach(() => {
        render(null, root);
        root.remove();
    });

    it.each([[".."], [".tmp"], ["a/b"], ["."]])("refuses %j with a message and adds no tile", async (name) => {
        await type(name);
        expect(root.querySelector("#custom-category-error")?.textContent).toMatch(/^Invalid category name "/);
        expect(root.querySelectorAll(".category-tile.custom")).toHaveLength(0);
        expect(setup.state.value.customCategories).toEqual([]);
    });

    it("adds a valid name and clears the message once the text changes", async () => {
        await type(".hidden");
        expect(root.querySelector("#custom-category-error")).not.toBeNull();
        await type("Recipes");
        expect(root.querySelector("#custom-category-error")).toBeNull();
        expect(setup.state.value.customCategories.map((c) => c.name)).toEqual(["Recipes"]);
    });

    it("keeps a valid description of a chosen category and refuses one over 200 characters", async () => {
        await type("Recipes");
        const input = () => root.querySelector<HTMLInputElement>('[data-category="Recipes"] .category-hint')!;
        const describe = async (text: string) =>
            act(() => {
                input().value = text;
                input().dispatchEvent(new Event("change", { bubbles: true }));
            });
        await describe("x".repeat(201));
        expect(root.querySelector('[data-category="Recipes"] .field-error')?.textContent).toBe(
            'Invalid description of "Recipes": a description has at most 200 characters (this one has 201)',
        );
        expect(setup.state.value.categoryHints).toEqual({});
        await describe(" cooking and baking ");
        expect(root.querySelector('[data-category="Recipes"] .field-error')).toBeNull();
        expect(setup.state.value.categoryHints).toEqual({ Recipes: "cooking and baking" });
    });
});
