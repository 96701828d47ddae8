const UNITS = ["Bytes", "KB", "MB", "GB", "TB"];

/** "0 Bytes", "1.5 KB", "4.87 GB": two decimals at most, without trailing zeros. */
export function formatBytes(bytes: number): string {
    if (!Number.isFinite(bytes) || bytes <= 0) return "0 Bytes";
    // Whole powers of 1024 by division, not by logarithms, so 1024^3 is "1 GB" and never "1024 MB";
    // counts beyond the largest unit stay in TB.
    let unit = 0;
    let value = bytes;
    while (value >= 1024 && unit < UNITS.length - 1) {
        value /= 1024;
        unit += 1;
    }
    return `${parseFloat(value.toFixed(2))} ${UNITS[unit]}`;
}
