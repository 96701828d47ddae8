import { resolve } from "node:path";
import preact from "@preact/preset-vite";
import { defineConfig, type Plugin } from "vite";

const root = import.meta.dirname;

// While developing with `npm run dev`, ZENFOLD_MOCK_BRIDGE=1 injects a stand-in for the shell's bridge so the pages
// can be viewed in an ordinary browser. Production builds never contain it.
function mockBridge(): Plugin {
    return {
        name: "zenfold-mock-bridge",
        apply: "serve",
        configureServer(server) {
            if (process.env.ZENFOLD_MOCK_BRIDGE !== "1") return;
            // A stand-in version endpoint, so the update button can be seen.
            server.middlewares.use("/api/app-version", (_req, res) => {
                res.setHeader("Content-Type", "application/json");
                res.end(JSON.stringify({ version: process.env.ZENFOLD_MOCK_VERSION ?? "1.1.0" }));
            });
        },
        transformIndexHtml() {
            if (process.env.ZENFOLD_MOCK_BRIDGE !== "1") return [];
            return [{ tag: "script", attrs: { type: "module", src: "/dev/mock-bridge.ts" }, injectTo: "head-prepend" }];
        },
    };
}

export default defineConfig({
    root,
    base: "/",
    plugins: [preact(), mockBridge()],
    server: { host: "127.0.0.1", strictPort: false },
    preview: { host: "127.0.0.1" },
    build: {
        outDir: "dist",
        emptyOutDir: true,
        target: "es2022",
        // One style sheet for both pages, and every asset as its own file (the logo is the page icon).
        cssCodeSplit: false,
        assetsInlineLimit: 0,
        modulePreload: { polyfill: false },
        reportCompressedSize: false,
        rollupOptions: {
            input: {
                main: resolve(root, "index.html"),
                settings: resolve(root, "web/window.html"),
            },
            output: {
                // Exactly three scripts: each page's own code and one chunk with everything they share.
                manualChunks(id) {
                    if (id.includes("/node_modules/") || id.includes("/src/shared/") || id.startsWith("\0")) {
                        return "shared";
                    }
                    return undefined;
                },
                entryFileNames: "assets/[name]-[hash].js",
                chunkFileNames: "assets/[name]-[hash].js",
                assetFileNames: "assets/[name]-[hash][extname]",
            },
        },
    },
});
