import { act } from "preact/test-utils";
import { afterEach, vi } from "vitest";
import { createMockBridge, joinPaths, type Handler, type MockBridge } from "../dev/mockBridge";

/** Installs a mock bridge with path joining and the given commands; removed again after the test. */
export function installBridge(handlers: Record<string, Handler> = {}): MockBridge {
    const bridge = createMockBridge({ "shell:path_join": (a) => joinPaths(a.paths as string[]), ...handlers });
    window.__ZENFOLD__ = bridge;
    return bridge;
}

/** Runs `action`, then lets chains of bridge replies settle (they resolve in microtasks, so this works under fake
 * timers too). */
export async function settle(action: () => unknown = () => {}): Promise<void> {
    await act(async () => {
        action();
        for (let i = 0; i < 100; i++) await Promise.resolve();
    });
}

/** Silences and records console output, so tests can check what was logged. */
export function captureConsole() {
    return {
        log: vi.spyOn(console, "log").mockImplementation(() => {}),
        error: vi.spyOn(console, "error").mockImplementation(() => {}),
    };
}

afterEach(() => {
    delete window.__ZENFOLD__;
    vi.restoreAllMocks();
});
