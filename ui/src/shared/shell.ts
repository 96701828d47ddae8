// Typed client of the desktop shell's services for pages.
import { invoke, listen, type Unlisten } from "./bridge";

export interface AppInfo {
    name: string;
    version: string;
    identifier: string;
}

export interface Size {
    width: number;
    height: number;
}

export type MessageKind = "info" | "warning" | "error";

export const appInfo = () => invoke<AppInfo>("shell:app_info");
export const windowInnerSize = () => invoke<Size>("shell:window_inner_size");
export const windowSetSize = (width: number, height: number) =>
    invoke<null>("shell:window_set_size", { width, height });
export const windowClose = () => invoke<null>("shell:window_close");
export const windowLabel = () => invoke<string>("shell:window_label");
/** Opens the settings window; fails while one is open. */
export const createSettingsWindow = () => invoke<null>("shell:create_settings_window");

/** The chosen paths, or null when the dialog was cancelled. */
export const dialogOpen = (options: { multiple: boolean; directory: boolean; title?: string }) =>
    invoke<string[] | null>("shell:dialog_open", options);
export const dialogMessage = (message: string, options: { title?: string; kind?: MessageKind } = {}) =>
    invoke<null>("shell:dialog_message", { ...options, message });
export const dialogAsk = (message: string, title?: string) =>
    invoke<boolean>("shell:dialog_ask", title === undefined ? { message } : { message, title });
export const dialogConfirm = (message: string, title?: string) =>
    invoke<boolean>("shell:dialog_confirm", title === undefined ? { message } : { message, title });

export const openUrl = (url: string) => invoke<null>("shell:open_url", { url });
export const openPath = (path: string) => invoke<null>("shell:open_path", { path });

export const autostartEnable = () => invoke<null>("shell:autostart_enable");
export const autostartDisable = () => invoke<null>("shell:autostart_disable");
export const autostartIsEnabled = () => invoke<boolean>("shell:autostart_is_enabled");

export const homeDir = () => invoke<string>("shell:home_dir");
export const pathJoin = (...paths: string[]) => invoke<string>("shell:path_join", { paths });

// Drag events of the calling window.
export const onDragEnter = (handler: (payload: { paths?: string[] }) => void): Unlisten =>
    listen<{ paths?: string[] } | null>("shell:drag-enter", (p) => handler(p ?? {}));
export const onDragLeave = (handler: () => void): Unlisten => listen<null>("shell:drag-leave", () => handler());
export const onDragDrop = (handler: (paths: string[]) => void): Unlisten =>
    listen<{ paths?: unknown } | null>("shell:drag-drop", (p) =>
        handler(Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === "string") : []),
    );
