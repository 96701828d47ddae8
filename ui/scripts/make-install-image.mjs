// Draws the onboarding illustration (public/install-image.png): a shield with a lock over a chip, with documents
// filing into folders, in the pages' dark palette. Run once with `node scripts/make-install-image.mjs`; the PNG is
// committed so the build needs nothing but this repository.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const W = 700;
const H = 440;
const px = new Float32Array(W * H * 3);

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
const clamp = (x, a = 0, b = 1) => Math.min(b, Math.max(a, x));
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

// Signed distance functions (negative inside).
const sdCircle = (x, y, cx, cy, r) => Math.hypot(x - cx, y - cy) - r;
function sdRoundRect(x, y, cx, cy, hw, hh, r) {
    const qx = Math.abs(x - cx) - hw + r;
    const qy = Math.abs(y - cy) - hh + r;
    return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}
function sdShield(x, y, cx, cy, s) {
    // Union of a rounded top and a pointed bottom.
    const top = sdRoundRect(x, y, cx, cy - 0.25 * s, 0.8 * s, 0.55 * s, 0.18 * s);
    const u = (x - cx) / s;
    const v = (y - cy) / s;
    // Lower half: a triangle-like curve to a point at v = 1.1.
    const halfWidth = 0.8 * Math.sqrt(clamp((1.1 - v) / 0.9));
    const bottom = v >= 0.2 && v <= 1.1 ? (Math.abs(u) - halfWidth) * s : 1e9;
    return Math.min(top, v > 0.2 ? bottom : 1e9);
}

function fill(sdf, color, alpha = 1) {
    for (let y = 0; y < H; y++) {
        for (let x = 0; x < W; x++) {
            const d = sdf(x + 0.5, y + 0.5);
            if (d > 1) continue;
            const a = clamp(0.5 - d) * alpha;
            const c = typeof color === "function" ? color(x, y) : color;
            const i = (y * W + x) * 3;
            for (let k = 0; k < 3; k++) px[i + k] += (c[k] - px[i + k]) * a;
        }
    }
}
const stroke = (sdf, width, color, alpha = 1) => fill((x, y) => Math.abs(sdf(x, y)) - width / 2, color, alpha);

// Background: a vertical gradient with a soft blue glow behind the shield.
const bgTop = hex("#1f2937");
const bgBottom = hex("#111827");
const glow = hex("#3b82f6");
for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
        let c = mix(bgTop, bgBottom, y / H);
        const g = Math.exp(-((x - 350) ** 2 + (y - 210) ** 2) / (2 * 120 ** 2));
        c = mix(c, glow, 0.35 * g);
        px.set(c, (y * W + x) * 3);
    }
}

// Faint circuit lines out of the chip.
const line = hex("#3b82f6");
for (const [x0, y0, x1, y1] of [
    [180, 210, 260, 210], [440, 210, 520, 210], [350, 330, 350, 380], [200, 150, 270, 150],
    [430, 150, 500, 150], [200, 270, 270, 270], [430, 270, 500, 270],
]) {
    stroke((x, y) => {
        const t = clamp(((x - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) / ((x1 - x0) ** 2 + (y1 - y0) ** 2));
        return Math.hypot(x - (x0 + t * (x1 - x0)), y - (y0 + t * (y1 - y0)));
    }, 3, line, 0.45);
}
for (const [cx, cy] of [[180, 210], [520, 210], [350, 380], [200, 150], [500, 150], [200, 270], [500, 270]]) {
    fill((x, y) => sdCircle(x, y, cx, cy, 6), hex("#60a5fa"), 0.8);
}

// The chip.
fill((x, y) => sdRoundRect(x, y, 350, 210, 95, 95, 22), hex("#2d2d2d"));
stroke((x, y) => sdRoundRect(x, y, 350, 210, 95, 95, 22), 3, hex("#444444"));
for (let k = -3; k <= 3; k++) {
    for (const side of [-1, 1]) {
        fill((x, y) => sdRoundRect(x, y, 350 + k * 24, 210 + side * 104, 4, 9, 2), hex("#64748b"));
        fill((x, y) => sdRoundRect(x, y, 350 + side * 104, 210 + k * 24, 9, 4, 2), hex("#64748b"));
    }
}

// Shield with a gradient, and a lock on it.
const shieldTop = hex("#60a5fa");
const shieldBottom = hex("#2563eb");
fill((x, y) => sdShield(x, y, 350, 200, 70), (_x, y) => mix(shieldTop, shieldBottom, clamp((y - 140) / 150)));
const white = hex("#f6f6f6");
stroke((x, y) => {
    const d = sdCircle(x, y, 350, 192, 20);
    return y > 192 ? 1e9 : d;
}, 8, white);
fill((x, y) => sdRoundRect(x, y, 331, 198, 4, 8, 2), white);
fill((x, y) => sdRoundRect(x, y, 369, 198, 4, 8, 2), white);
fill((x, y) => sdRoundRect(x, y, 350, 222, 32, 26, 6), white);
fill((x, y) => sdCircle(x, y, 350, 216, 6), shieldBottom);
fill((x, y) => sdRoundRect(x, y, 350, 229, 2.5, 9, 2), shieldBottom);

// Documents on the left, folders on the right.
const ink = hex("#9ca3af");
for (const [cx, cy, tint] of [[90, 130, "#f6f6f6"], [70, 250, "#e5e7eb"], [110, 350, "#d1d5db"]]) {
    fill((x, y) => sdRoundRect(x, y, cx, cy, 34, 44, 6), hex(tint));
    for (let r = 0; r < 4; r++) fill((x, y) => sdRoundRect(x, y, cx, cy - 22 + r * 14, 22 - (r === 3 ? 8 : 0), 2.5, 2), ink);
}
const folderColors = ["#f59e0b", "#22c55e", "#3b82f6"];
[[610, 130], [630, 250], [600, 350]].forEach(([cx, cy], i) => {
    const c = hex(folderColors[i]);
    fill((x, y) => sdRoundRect(x, y, cx - 20, cy - 30, 20, 8, 4), mix(c, [0, 0, 0], 0.25));
    fill((x, y) => sdRoundRect(x, y, cx, cy, 44, 32, 7), c);
});

// Encode as PNG (RGB, 8 bits, no interlace).
const raw = Buffer.alloc((W * 3 + 1) * H);
for (let y = 0; y < H; y++) {
    raw[y * (W * 3 + 1)] = 0;
    for (let x = 0; x < W * 3; x++) raw[y * (W * 3 + 1) + 1 + x] = Math.round(clamp(px[y * W * 3 + x]) * 255);
}
const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
const crc32 = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(W, 0);
ihdr.writeUInt32BE(H, 4);
ihdr.set([8, 2, 0, 0, 0], 8);
const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
]);
const out = new URL("../public/install-image.png", import.meta.url);
writeFileSync(out, png);
console.log(`wrote ${out.pathname} (${png.length} bytes)`);
