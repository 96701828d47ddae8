// Launch at login. Failures propagate to the caller.
import * as shell from "./shell";

export async function enableLaunchAtLogin(): Promise<void> {
    await shell.autostartEnable();
}

export async function disableLaunchAtLogin(): Promise<void> {
    await shell.autostartDisable();
}

export function applyLaunchAtLogin(enabled: boolean): Promise<void> {
    return enabled ? enableLaunchAtLogin() : disableLaunchAtLogin();
}
