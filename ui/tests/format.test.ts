import { describe, expect, it } from "vitest";
import { formatBytes } from "../src/shared/format";

describe("formatBytes", () => {
    it.each([
        [0, "0 Bytes"],
        [1, "1 Bytes"],
        [1023, "1023 Bytes"],
        [1024, "1 KB"],
        [1536, "1.5 KB"],
        [1_048_575, "1024 KB"],
        [1024 ** 2, "1 MB"],
        [1024 ** 3, "1 GB"],
        [4_920_734_208, "4.58 GB"],
        [1024 ** 4, "1 TB"],
        [3 * 1024 ** 5, "3072 TB"],
    ])("%d -> %s", (bytes, text) => {
        expect(formatBytes(bytes)).toBe(text);
    });
});
