// A stand-in for the shell's bridge object, for Vitest and for viewing the pages in an ordinary browser.
import type { ZenfoldBridge } from "../src/shared/bridge";

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface MockBridge extends ZenfoldBridge {
    calls: { name: string; args: Record<string, unknown> }[];
    handlers: Map<string, Handler>;
    emit(event: string, payload: unknown): void;
    callsOf(name: string): Record<string, unknown>[];
}

/** Commands without a handler reject, like a shell that does not know them. A handler that throws rejects with it. */
export function createMockBridge(handlers: Record<string, Handler> = {}): MockBridge {
    const listeners = new Map<string, Set<(payload: unknown) => void>>();
    const bridge: MockBridge = {
        calls: [],
        handlers: new Map(Object.entries(handlers)),
        async invoke(name, args = {}) {
            bridge.calls.push({ name, args });
            const handler = bridge.handlers.get(name);
            if (!handler) throw `command ${name} not found`;
            return await handler(args);
        },
        listen(event, handler) {
            const set = listeners.get(event) ?? new Set();
            set.add(handler);
            listeners.set(event, set);
            return () => set.delete(handler);
        },
        emit(event, payload) {
            for (const handler of listeners.get(event) ?? []) handler(payload);
        },
        callsOf(name) {
            return bridge.calls.filter((c) => c.name === name).map((c) => c.args);
        },
    };
    return bridge;
}

/** Joins like the shell does on Linux: one separator between parts, an absolute later part restarts the path. */
export function joinPaths(paths: string[]): string {
    let out = "";
    for (const p of paths) {
        if (p.startsWith("/")) out = p;
        else if (out === "" || out.endsWith("/")) out += p;
        else out += `/${p}`;
    }
    return out;
}
