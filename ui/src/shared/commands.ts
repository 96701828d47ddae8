// Typed client of the back end's command table: one function per command, with the argument keys and result
// shapes of the wire contract. Failures reject with the command's error text.
import { invoke, listen, type Unlisten } from "./bridge";

export type ContentType =
    | "PdfDocument"
    | "WordDocument"
    | "ExcelSpreadsheet"
    | "PowerPointPresentation"
    | "TextDocument"
    | "CsvFile"
    | "JsonFile"
    | "XmlFile"
    | "HtmlFile"
    | "Image"
    | "Audio"
    | "Video"
    | "Unknown";

export interface FileDetails {
    file_name: string;
    file_extension: string;
    file_size: number;
    created_time: number | null;
    modified_time: number | null;
    content_type: ContentType;
    content: string | null;
}

export interface ProcessedFile {
    path: string;
    details: FileDetails;
}

export type DownloadStatus = "resuming" | "downloading" | "completed";

export interface DownloadProgress {
    downloaded: number;
    total: number;
    percentage: number;
    status: DownloadStatus;
}

/** One filing of the journal, keys in the back end's order. */
export interface FilingRecord {
    id: string;
    /** Seconds since the epoch. */
    time: number;
    /** The path the file was dropped from; null when it arrived in the intake folder by other means. */
    origin: string | null;
    /** Where the file is now (back at its origin once undone). */
    path: string;
    category: string;
    decided_by: "model" | "rules";
    /** Why the keyword rules decided; null when the model did. */
    reason: string | null;
    summary: string | null;
    size: number;
    undone: boolean;
    /** The category the categoriser chose, once the user has moved the file to another one; else null. */
    corrected_from: string | null;
    /** A file the library already held with the same bytes when this one was filed; else null. */
    duplicate_of: string | null;
    /** Moved to the desktop's trash. */
    trashed: boolean;
    /** The name the file came with; null in records written before names were kept (absent in older ones). */
    original_name?: string | null;
    /** Who gave the file its new name; null when it kept its own. */
    named_by?: "model" | "rules" | "user" | null;
}

/** A decided file waiting in "To review" (list_proposals), keys in the back end's order. */
export interface Proposal {
    id: string;
    /** The file's name. */
    name: string;
    /** The category the model or the rules chose. */
    category: string;
    decided_by: "model" | "rules";
    /** Why the keyword rules decided; null when the model did. */
    reason: string | null;
    summary_available: boolean;
    /** A filed file with the same bytes; null when there is none. */
    duplicate_of: string | null;
    /** The name of another file waiting here with the same bytes, listed before this one; null when there is none. */
    same_as_waiting?: string | null;
    /** The name it is to be filed under (clear names on); null when it keeps its own. */
    proposed_name?: string | null;
    /** Seconds since the epoch. */
    since: number;
}

/** What a call did with each proposal it named: the files it handled, and a refusal in words for each other one. */
export interface ProposalOutcome {
    filed?: { id: string; name: string; category: string; path: string }[];
    returned?: { id: string; name: string; path: string }[];
    refused: { id: string; name: string; reason: string }[];
}

/** A word of file names that a correction tied to a category. */
export interface UserRule {
    word: string;
    category: string;
}

/** The JSON text of config.json, exactly as the back end read it. */
export const loadConfig = () => invoke<string>("load_config");
export const saveConfig = (config: string) => invoke<null>("save_config", { config });
export const validateConfig = (config: string) => invoke<true>("validate_config", { config });
export const directoryExists = (path: string) => invoke<boolean>("directory_exists", { path });
export const createDirectory = (path: string) => invoke<null>("create_directory", { path });
export const getAppDataDir = () => invoke<string>("get_app_data_dir");
export const moveFile = (source: string, destination: string) => invoke<null>("move_file", { source, destination });
/** Resolves with the new paths; sources that did not exist are left out. */
export const moveFiles = (sources: string[], destinationDir: string) =>
    invoke<string[]>("move_files", { sources, destinationDir });
/** How many files moveFiles would move for the same arguments (a folder counts the files inside it); rejects with
 * what moveFiles would refuse, such as a folder inside the library folder. */
export const countDroppedFiles = (sources: string[], destinationDir: string) =>
    invoke<number>("count_dropped_files", { sources, destinationDir });
/** Resolves with the number of files moved. */
export const mergeCategory = (sourceCategory: string, targetCategory: string) =>
    invoke<number>("merge_category", { sourceCategory, targetCategory });
export const startFileWatcher = () => invoke<null>("start_file_watcher");
export const stopFileWatcher = () => invoke<null>("stop_file_watcher");
export const processFileCommand = (filePath: string) => invoke<ProcessedFile>("process_file_command", { filePath });
export const processFilesCommand = (filePaths: string[]) =>
    invoke<ProcessedFile[]>("process_files_command", { filePaths });
export const isModelInstalled = () => invoke<boolean>("is_model_installed");
/** Completes when the download has ended; progress arrives as "model-download-progress" events. */
export const downloadModel = () => invoke<null>("download_model");
export const verifyModelSha256 = () => invoke<boolean>("verify_model_sha256");
export const fastVerifyModel = () => invoke<boolean>("fast_verify_model");
export const startLlamaServer = () => invoke<null>("start_llama_server");
/** "Running on: <device>" or "Running on: CPU (N threads)"; null while the built-in engine has not said. */
export const getLlamaServerDevice = () => invoke<string | null>("get_llama_server_device");
/** Newest first. */
export const listFilings = (limit: number, offset: number) => invoke<FilingRecord[]>("list_filings", { limit, offset });
/** Resolves with the record as it reads after the undo; rejects with the reason nothing was moved. */
export const undoFiling = (id: string) => invoke<FilingRecord>("undo_filing", { id });
/** "Move to Trash" for a file the library already held: the desktop's trash; rejects with the reason it stayed. */
export const trashFiling = (id: string) => invoke<FilingRecord>("trash_filing", { id });
/** "Move to…": resolves with the record as it reads after the move; rejects with the reason nothing was moved. */
export const refile = (id: string, category: string) => invoke<FilingRecord>("refile", { id, category });
/** The files waiting for review, oldest first. */
export const listProposals = () => invoke<Proposal[]>("list_proposals");
/** Files the proposals, into their own categories, or all into `category` when given; under `name`, a name the user
 * typed for the one proposal named (refused in words when the naming rules refuse it). */
export const acceptProposals = (ids: string[], category?: string, name?: string) =>
    invoke<ProposalOutcome>("accept_proposals", {
        ids,
        ...(category === undefined ? {} : { category }),
        ...(name === undefined ? {} : { name }),
    });
export const acceptAllProposals = () => invoke<ProposalOutcome>("accept_all_proposals");
/** Puts the files back where they were dropped from. */
export const returnProposals = (ids: string[]) => invoke<ProposalOutcome>("return_proposals", { ids });
/** The rules learnt from corrections, oldest first. */
export const listRules = () => invoke<UserRule[]>("list_rules");
/** Resolves with the rules left. */
export const removeRule = (word: string) => invoke<UserRule[]>("remove_rule", { word });

/** The Downloads monitor, as the switch's line shows it. */
export interface DownloadsMonitorStatus {
    /** The configuration's monitorDownloads. */
    enabled: boolean;
    /** The Downloads folder is being watched. */
    watching: boolean;
    /** The Downloads folder (XDG's, else ~/Downloads); "" when not known yet. */
    folder: string;
    /** Why the folder is not watched although the switch is on, in one line; null when there is nothing to say. */
    problem: string | null;
}

/** The monitor's status after the back end applied the saved configuration again; changes arrive as events. */
export const downloadsMonitorStatus = () => invoke<DownloadsMonitorStatus>("downloads_monitor_status");
/** A language text recognition can use on this machine. */
export interface OcrLanguage {
    /** Tesseract's code ("deu"), as ocrLanguages holds it. */
    code: string;
    /** Its English name ("German"). */
    name: string;
    /** Chosen when the user has chosen none: English and the locale's language. */
    chosen_by_default: boolean;
}

/** The languages installed for text recognition in scans and photos, by name. */
export const listOcrLanguages = () => invoke<OcrLanguage[]>("list_ocr_languages");

/** What a file between the intake folder and its category folder is doing. */
export type FileStageName = "waiting" | "reading" | "summarising" | "choosing category" | "filing" | "review";

/** One file in progress, keys in the back end's order ("file-stage" and list_in_progress). */
export interface FileStage {
    /** The file's name in the intake folder. */
    name: string;
    stage: FileStageName;
    /** Its place in the queue for the model while waiting; null otherwise. */
    position: number | null;
    /** When the stage began, in seconds since the epoch. */
    since: number;
    /** 0 to 1 while the model works on it or its text is recognised; null otherwise. */
    progress: number | null;
    /** Seconds left for this file when the event was sent; null until speeds have been measured. */
    estimate_s: number | null;
    /**
     * Only while the file's text is recognised (a scan or a photo): "Reading text from the image" or "Reading text
     * from page 2 of 3", shown in place of the stage; `progress` is then how far the recognition is.
     */
    detail?: string;
}

/** A file that left the list: filed (by the model or the rules), or not filed (gone, unreadable). */
export interface FileLeft {
    name: string;
    decided_by: "model" | "rules" | null;
    /** Kept for the user's review instead of filed. */
    to_review?: boolean;
}

/** The batch under way: files filed so far; `since` is null when nothing is in progress. */
export interface BatchStatus {
    filed: number;
    by_model: number;
    by_rules: number;
    /** Kept for review instead of filed. */
    to_review?: number;
    since: number | null;
}

export interface BatchDone {
    filed: number;
    by_model: number;
    by_rules: number;
    seconds: number;
    text: string;
    notify: boolean;
}

/** Every file in progress, in queue order. */
export const listInProgress = () => invoke<FileStage[]>("list_in_progress");
export const inProgressBatch = () => invoke<BatchStatus>("in_progress_batch");
/** Files it by the keyword rules now; rejects in words for an unknown file or one already being filed. */
export const fileByRulesNow = (name: string) => invoke<null>("file_by_rules_now", { name });

/** Where the categoriser's model answers come from. */
export type InferenceSource = "built-in" | "endpoint";

export interface InferenceStatus {
    source: InferenceSource;
    /** Why the last file went to the keyword rules while a model server was set; null when nothing failed. */
    lastFault: string | null;
}

// A model server the user runs. `apiKey` "" means the key kept for that address, if any; a key is never stored
// by the page, only handed to setApiKey.
/** The server's model identifiers, in its order. */
export const listEndpointModels = (url: string, apiKey: string) =>
    invoke<string[]>("list_endpoint_models", { url, apiKey });
/** One small chat request with the model; rejects with the reason it failed. */
export const checkEndpointChat = (url: string, model: string, apiKey: string) =>
    invoke<null>("check_endpoint_chat", { url, model, apiKey });
/** Keeps the key in the desktop keyring, bound to the address; "" removes it. */
export const setApiKey = (url: string, apiKey: string) => invoke<null>("set_api_key", { url, apiKey });
export const hasApiKey = (url: string) => invoke<boolean>("has_api_key", { url });
/** Makes the back end follow the saved configuration's source; every window then gets "inference-source-changed". */
export const applyInferenceSource = () => invoke<null>("apply_inference_source");
export const inferenceStatus = () => invoke<InferenceStatus>("inference_status");

// Events of the back end.
export const onModelDownloadProgress = (handler: (progress: DownloadProgress) => void): Unlisten =>
    listen<DownloadProgress>("model-download-progress", handler);
export const onLlamaServerStatus = (handler: (status: string) => void): Unlisten =>
    listen<string>("llama-server-status", handler);
export const onLlamaServerError = (handler: (error: string) => void): Unlisten =>
    listen<string>("llama-server-error", handler);
/**
 * A filing the journal could not record: the file is at `path`, but there is no record to undo or move, and `error`
 * says so in words.
 */
export type UnrecordedFiling = Omit<FilingRecord, "id"> & { id: null; error: string };
export const onFileFiled = (handler: (record: FilingRecord | UnrecordedFiling) => void): Unlisten =>
    listen<FilingRecord | UnrecordedFiling>("file-filed", handler);
export const onInferenceSourceChanged = (handler: (change: { source: InferenceSource }) => void): Unlisten =>
    listen<{ source: InferenceSource }>("inference-source-changed", handler);
export const onFileStage = (handler: (stage: FileStage) => void): Unlisten => listen<FileStage>("file-stage", handler);
export const onFileLeft = (handler: (left: FileLeft) => void): Unlisten => listen<FileLeft>("file-left", handler);
export const onBatchDone = (handler: (done: BatchDone) => void): Unlisten => listen<BatchDone>("batch-done", handler);
/** One line: why the last file went to the keyword rules while a model server was set. */
export const onInferenceFault = (handler: (fault: string) => void): Unlisten =>
    listen<string>("inference-fault", handler);
export const onProposalsChanged = (handler: (change: { count: number }) => void): Unlisten =>
    listen<{ count: number }>("proposals-changed", handler);
/** A decided file could not be kept for review; it stays in the intake folder. */
export const onReviewFault = (handler: (fault: { name: string; reason: string }) => void): Unlisten =>
    listen<{ name: string; reason: string }>("review-fault", handler);
export const onDownloadsMonitor = (handler: (status: DownloadsMonitorStatus) => void): Unlisten =>
    listen<DownloadsMonitorStatus>("downloads-monitor", handler);
