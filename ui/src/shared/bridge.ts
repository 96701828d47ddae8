// The only module that touches the shell's bridge object. Everything else goes through the typed client in
// commands.ts and shell.ts.

export type Unlisten = () => void;

export interface ZenfoldBridge {
    invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
    listen(event: string, handler: (payload: unknown) => void): Unlisten;
}

declare global {
    interface Window {
        __ZENFOLD__?: ZenfoldBridge;
    }
}

const MISSING = "Zenfold bridge is not available";

function bridge(): ZenfoldBridge | undefined {
    return typeof window === "undefined" ? undefined : window.__ZENFOLD__;
}

export function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    const b = bridge();
    if (!b) return Promise.reject(MISSING);
    try {
        return b.invoke(name, args ?? {}) as Promise<T>;
    } catch (error) {
        return Promise.reject(error);
    }
}

export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
    const b = bridge();
    if (!b) return () => {};
    return b.listen(event, (payload) => handler(payload as T));
}

// The bridge rejects with the back end's error string unchanged; shell failures may arrive as Error objects.
export function errorText(error: unknown): string {
    if (typeof error === "string") return error;
    if (error instanceof Error) return error.message;
    try {
        return JSON.stringify(error) ?? String(error);
    } catch {
        return String(error);
    }
}
