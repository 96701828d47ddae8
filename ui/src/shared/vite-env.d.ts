/// <reference types="vite/client" />

interface ImportMetaEnv {
    readonly VITE_ZENFOLD_VERSION_URL?: string;
    readonly VITE_ZENFOLD_WEBSITE_URL?: string;
}

interface ImportMeta {
    readonly env: ImportMetaEnv;
}
