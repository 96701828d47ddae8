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
