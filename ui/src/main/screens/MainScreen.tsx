import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import * as cmd from "../../shared/commands";
import { config } from "../../shared/config";
import { APP_VERSION, VERSION_URL, WEBSITE_URL } from "../../shared/constants";
import * as shell from "../../shared/shell";
import { InProgress } from "./InProgress";
import { ToReview } from "./ToReview";
import { RecentlyFiled } from "./RecentlyFiled";

/** Asks the maker's endpoint for the published version; any answer other than ours counts as an update. */
export async function checkForUpdate(url: string, fetcher: typeof fetch = fetch): Promise<boolean> {
    const response = await fetcher(url, { method: "GET", cache: "no-store" });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const body: unknown = await response.json();
    const latest = typeof body === "object" && body !== null ? (body as { version?: unknown }).version : undefined;
    if (latest === undefined || latest === null) throw new Error("the answer has no version");
    console.log(`Current version: ${APP_VERSION}, Latest version: ${String(latest)}`);
    return String(latest) !== APP_VERSION;
}

const firstLine = (text: string) => String(text).split("\n", 1)[0];

/** What the drop zone says while a drop is filed: the folder's name when one folder was dropped alone. */
export function fileDropMessage(count: number, folder: string | null): string {
    const files = count === 1 ? "1 file" : `${count} files`;
    return folder ? `Filing ${files} from '${folder}'` : `Filing ${files}`;
}

const lastComponent = (path: string) =>
    path
        .split("/")
        .filter((part) => part.length > 0)
        .pop() ?? path;

async function ensureModelAndServer(): Promise<void> {
    try {
        const installed = await cmd.isModelInstalled();
        console.log("Model is installed:", installed);
        if (!installed) {
            const result = await cmd.downloadModel();
            console.log("Model installation result:", result);
        }
        await cmd.startLlamaServer();
    } catch (error) {
        console.error("Error installing model:", errorText(error));
    }
}

function GearIcon() {
    return (
        <svg width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2">
            <circle cx="12" cy="12" r="3" />
            <path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 0 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 0 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 0 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 0 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" />
        </svg>
    );
}

export function MainScreen() {
    const [dragActive, setDragActive] = useState(false);
    const [processing, setProcessing] = useState(false);
    const [message, setMessage] = useState("");
    const [updateAvailable, setUpdateAvailable] = useState(false);
    // The inference server's last failure, in one line (its first); cleared when a server starts again.
    const [serverError, setServerError] = useState("");
    // Why the last file went to the keyword rules while a model server was set, in one line.
    const [inferenceFault, setInferenceFault] = useState("");
    // The engine in use: the built-in one is started here, a model server the user runs is not.
    const source = useRef<cmd.InferenceSource>(config.value.inferenceUrl ? "endpoint" : "built-in");
    // Set once an event has said something newer than the status read at start could.
    const faultHeard = useRef(false);
    const showFault = (text: string) => {
        faultHeard.current = true;
        setInferenceFault(firstLine(text));
    };
    const mainDirectory = config.value.mainDirectory;

    useEffect(() => {
        const unlisteners = [
            cmd.onLlamaServerError((error) => {
                const text = String(error);
                console.error("Llama server error:", text);
                setServerError(firstLine(text));
            }),
            cmd.onLlamaServerStatus(() => setServerError("")),
            cmd.onInferenceFault(showFault),
            cmd.onFileFiled((record) => {
                if (record.decided_by === "model") showFault("");
            }),
            cmd.onInferenceSourceChanged(({ source: next }) => {
                const previous = source.current;
                source.current = next;
                if (next === "endpoint") {
                    // The back end has stopped the built-in server; its last failure no longer applies.
                    setServerError("");
                } else if (previous === "endpoint") {
                    showFault("");
                    void ensureModelAndServer();
                }
            }),
        ];
        cmd.inferenceStatus()
            .then((status) => {
                if (!faultHeard.current) setInferenceFault(firstLine(status.lastFault ?? ""));
            })
            .catch((error) => console.error("Error reading the inference status:", errorText(error)));
        return () => unlisteners.forEach((unlisten) => unlisten());
    }, []);

    // Start tasks; none waits for another.
    useEffect(() => {
        if (VERSION_URL) {
            checkForUpdate(VERSION_URL)
                .then(setUpdateAvailable)
                .catch((error) => console.error("Error checking for updates:", errorText(error)));
        }
        if (source.current === "built-in") void ensureModelAndServer();
    }, []);

    useEffect(() => {
        if (!mainDirectory) return;
        cmd.startFileWatcher().catch((error) => console.error("Error starting file watcher:", errorText(error)));
    }, [mainDirectory]);

    const moveFiles = async (paths: string[]) => {
        const library = config.value.mainDirectory;
        if (!library || paths.length === 0) return;
        setProcessing(true);
        setMessage("Moving files...");
        try {
            const intake = await shell.pathJoin(library, ".tmp");
            // Counted first, so the zone can say what is being filed; a refused folder is refused here already.
            const count = await cmd.countDroppedFiles(paths, intake);
            const folder = paths.length === 1 && (await cmd.directoryExists(paths[0])) ? lastComponent(paths[0]) : null;
            setMessage(fileDropMessage(count, folder));
            const moved = await cmd.moveFiles(paths, intake);
            console.log("Moved files:", moved);
            setMessage(`${moved.length} files moved successfully`);
            setTimeout(() => {
                setProcessing(false);
                setMessage("");
            }, 2000);
        } catch (error) {
            const text = errorText(error);
            console.error("Error processing files:", text);
            setMessage(`Error: ${text}`);
            setTimeout(() => {
                setProcessing(false);
                setMessage("");
            }, 3000);
        }
    };

    useEffect(() => {
        const unlisteners = [
            shell.onDragEnter(() => setDragActive(true)),
            shell.onDragLeave(() => setDragActive(false)),
            shell.onDragDrop((paths) => {
                setDragActive(false);
                if (paths.length === 0) return;
                console.log("Drag drop event received:", paths);
                void moveFiles(paths);
            }),
        ];
        return () => unlisteners.forEach((unlisten) => unlisten());
    }, []);

    const select = async (directory: boolean) => {
        try {
            const chosen = await shell.dialogOpen({ multiple: true, directory });
            if (chosen && chosen.length > 0) await moveFiles(chosen);
        } catch (error) {
            console.error(directory ? "Error selecting folders:" : "Error selecting files:", errorText(error));
        }
    };

    const viewAllFiles = () => {
        const library = config.value.mainDirectory;
        if (!library) {
            console.error("Main directory not configured");
            return;
        }
        shell.openPath(library).catch((error) => console.error("Error opening directory:", errorText(error)));
    };

    const openSettings = () => {
        shell
            .createSettingsWindow()
            .then(() => console.log("Webview window successfully created"))
            .catch((error) => console.error("Error creating webview window:", errorText(error)));
    };

    const openWebsite = () => {
        if (!WEBSITE_URL) {
            console.error("Error opening website:", "no web site configured");
            return;
        }
        shell.openUrl(WEBSITE_URL).catch((error) => console.error("Error opening website:", errorText(error)));
    };

    return (
        <div class="main-screen">
            <header class="main-header">
                <h1>Zenfold</h1>
                <div class="header-actions">
                    <button class="button-transparent" id="view-all" disabled={!mainDirectory} onClick={viewAllFiles}>
                        View All Files
                    </button>
                    <button class="gear" id="open-settings" aria-label="Settings" onClick={openSettings}>
                        <GearIcon />
                    </button>
                </div>
            </header>
            <div class={dragActive ? "drop-zone drag-active" : "drop-zone"} id="drop-zone">
                <h2>Drop Files Here</h2>
                <p class="drop-hint">
                    Files will be automatically organized
                    <br />
                    into your selected categories
                </p>
                {processing && (
                    <p class="move-message" id="move-message">
                        {message}
                    </p>
                )}
                <div class="select-buttons">
                    <button
                        class="button-white"
                        id="select-files"
                        disabled={processing}
                        onClick={() => void select(false)}
                    >
                        Select Files
                    </button>
                    <button
                        class="button-white"
                        id="select-folder"
                        disabled={processing}
                        onClick={() => void select(true)}
                    >
                        Select Folder
                    </button>
                </div>
            </div>
            <ToReview categories={config.value.categories} renaming={config.value.renameFiles} />
            <InProgress />
            <RecentlyFiled library={mainDirectory} categories={config.value.categories} />
            <footer class="main-footer">
                {serverError && (
                    <p class="server-error" id="server-error" title={serverError}>
                        {serverError}
                    </p>
                )}
                {inferenceFault && (
                    <p class="server-error" id="inference-fault" title={inferenceFault}>
                        {inferenceFault}
                    </p>
                )}
                {updateAvailable && (
                    <button class="update-button" id="update-now" onClick={openWebsite}>
                        New version: <u>update now</u>
                    </button>
                )}
            </footer>
        </div>
    );
}
