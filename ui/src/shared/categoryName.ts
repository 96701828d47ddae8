/**
 * Whether a name can be a category: its folder must be a direct, visible entry of the library folder, so the name
 * cannot be empty, "." or "..", hold "/" or a NUL, or start with "." (".tmp" is the intake folder). The back end
 * refuses the same names with the same message.
 * @returns null for a valid name, else the message shown to the user.
 */
export function categoryNameError(name: string): string | null {
    let reason: string | null = null;
    if (name.length === 0) reason = "a category needs a name";
    else if (name === "." || name === "..") reason = '"." and ".." are not names';
    else if (name.includes("/")) reason = 'a name cannot contain "/"';
    else if (name.includes("\0")) reason = "a name cannot contain a NUL character";
    else if (name.startsWith(".")) reason = 'a name cannot start with "."';
    if (reason === null) return null;
    return `Invalid category name "${name.replaceAll("\0", "\\0")}": ${reason}`;
}

/** The longest description of a category, in characters (code points, as the back end counts them). */
export const MAX_HINT_CHARS = 200;

/**
 * Whether a text can describe a category: one line of at most MAX_HINT_CHARS characters without control
 * characters. The back end refuses other texts with the same message.
 * @returns null for a valid text, else the message shown to the user.
 */
export function categoryHintError(category: string, hint: string): string | null {
    let reason: string | null = null;
    const chars = Array.from(hint);
    for (const c of chars) {
        const code = c.codePointAt(0)!;
        if (c === "\n" || c === "\r" || c === "\u2028" || c === "\u2029") {
            reason = "a description is one line, without line breaks";
        } else if (code < 0x20 || (code >= 0x7f && code < 0xa0)) {
            reason = "a description cannot hold control characters";
        }
        if (reason) break;
    }
    if (reason === null && chars.length > MAX_HINT_CHARS) {
        reason = `a description has at most ${MAX_HINT_CHARS} characters (this one has ${chars.length})`;
    }
    if (reason === null) return null;
    return `Invalid description of "${category}": ${reason}`;
}

/**
 * The descriptions after `source` was merged into `target`: the source's becomes the target's when the target has
 * none, else it is dropped (as the back end's merge_category does to config.json).
 */
export function mergeHints(hints: Record<string, string>, source: string, target: string): Record<string, string> {
    if (source === target || !Object.hasOwn(hints, source)) return hints;
    const rest = Object.fromEntries(Object.entries(hints).filter(([name]) => name !== source));
    return Object.hasOwn(rest, target) ? rest : { ...rest, [target]: hints[source] };
}
