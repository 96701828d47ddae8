import { batch } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import * as cmd from "../../shared/commands";
import type { DownloadProgress } from "../../shared/commands";
import { STEPS } from "../../shared/constants";
import { EndpointFormFields, useEndpointForm } from "../../shared/EndpointForm";
import { formatBytes } from "../../shared/format";
import { stepShownPercentage } from "../onboarding";
import { setup } from "../setupState";

const pageVisible = () => typeof document === "undefined" || document.visibilityState !== "hidden";

/**
 * Progress events can come far faster than the display refreshes. The latest record is kept aside and committed
 * together with the bar's next animation step, at most once per frame (or, while the page is hidden and frames do
 * not run, at most every 50 ms, with the bar jumping straight to its target).
 */
function useThrottledProgress() {
    const [progress, setProgress] = useState<DownloadProgress | null>(null);
    const [shown, setShown] = useState(0);
    const [visible, setVisible] = useState(pageVisible());
    const pending = useRef<DownloadProgress | null>(null);
    const target = useRef(0);
    const shownRef = useRef(0);
    const timer = useRef<{ kind: "frame" | "timeout"; id: number } | null>(null);

    const cancel = () => {
        if (!timer.current) return;
        if (timer.current.kind === "frame") cancelAnimationFrame(timer.current.id);
        else clearTimeout(timer.current.id);
        timer.current = null;
    };

    const tick = () => {
        timer.current = null;
        if (pending.current) {
            setProgress(pending.current);
            target.current = pending.current.percentage;
            pending.current = null;
        }
        const next = pageVisible() ? stepShownPercentage(shownRef.current, target.current) : target.current;
        if (next !== shownRef.current) {
            shownRef.current = next;
            setShown(next);
        }
        if (shownRef.current !== target.current) schedule();
    };

    const schedule = () => {
        if (timer.current) return;
        timer.current = pageVisible()
            ? { kind: "frame", id: requestAnimationFrame(tick) }
            : { kind: "timeout", id: window.setTimeout(tick, 50) };
    };

    useEffect(() => {
        const onVisibility = () => {
            setVisible(pageVisible());
            cancel();
            if (pending.current || shownRef.current !== target.current) schedule();
        };
        document.addEventListener("visibilitychange", onVisibility);
        return () => {
            document.removeEventListener("visibilitychange", onVisibility);
            cancel();
        };
    }, []);

    const push = (record: DownloadProgress) => {
        pending.current = record;
        schedule();
    };

    return { progress, shown, visible, push };
}

function BackArrow() {
    return (
        <button class="back-arrow" id="back" aria-label="Back" onClick={() => setup.setCurrentStep(STEPS.CATEGORIES)}>
            <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5">
                <path d="M15 18l-6-6 6-6" stroke-linecap="round" stroke-linejoin="round" />
            </svg>
        </button>
    );
}

/** The model step without a download: a server the user already runs answers instead. */
function EndpointStep({ onUseDownload }: { onUseDownload: () => void }) {
    const stored = setup.state.value.inference;
    const form = useEndpointForm(stored);
    const [continuing, setContinuing] = useState(false);

    const onContinue = async () => {
        if (!form.ready || continuing) return;
        setContinuing(true);
        try {
            if (!(await form.keepKey())) return;
            // The key stays in the keyring: only the address and the model go into the setup state.
            batch(() => {
                setup.setInference(form.address, form.model);
                setup.setCurrentStep(STEPS.SETTINGS);
            });
        } finally {
            setContinuing(false);
        }
    };

    return (
        <div class="onboarding">
            <BackArrow />
            <h1>Use Your Model Server</h1>
            <p class="subtitle-small">
                Zenfold sends the text of each file to a server you already run (for example Ollama or LM Studio) that
                speaks the OpenAI chat API. Nothing is downloaded.
            </p>
            <EndpointFormFields form={form} />
            <div class="button-row">
                <button class="button-secondary" id="use-download" disabled={continuing} onClick={onUseDownload}>
                    Download the built-in model instead
                </button>
                <button id="continue" disabled={!form.ready || continuing} onClick={() => void onContinue()}>
                    Continue
                </button>
            </div>
        </div>
    );
}

export function ModelScreen() {
    const [useEndpoint, setUseEndpoint] = useState(setup.state.value.inference.url !== "");
    const [installed, setInstalled] = useState<boolean | null>(null);
    const [downloading, setDownloading] = useState(false);
    const [error, setError] = useState<string | null>(null);
    const [verifying, setVerifying] = useState(false);
    const [verified, setVerified] = useState<boolean | null>(null);
    const { progress, shown, visible, push } = useThrottledProgress();
    const downloadingRef = useRef(false);

    const markDownloading = (value: boolean) => {
        downloadingRef.current = value;
        setDownloading(value);
    };

    const verify = async () => {
        setVerifying(true);
        try {
            const ok = await cmd.fastVerifyModel();
            setVerified(ok);
            if (ok) {
                setInstalled(true);
            } else {
                setError("Model verification failed. The downloaded file may be corrupted.");
                setInstalled(false);
            }
        } catch (e) {
            const text = errorText(e);
            console.error("Failed to verify model:", text);
            setError(`Failed to verify model: ${text}`);
            setVerified(false);
            setInstalled(false);
        } finally {
            setVerifying(false);
        }
    };

    const startDownload = async () => {
        markDownloading(true);
        setError(null);
        setVerified(null);
        try {
            await cmd.downloadModel();
        } catch (e) {
            const text = errorText(e);
            console.error("Failed to start download:", text);
            setError(`Failed to start download: ${text}`);
            markDownloading(false);
        }
    };

    useEffect(() => {
        const unlisten = cmd.onModelDownloadProgress((record) => {
            if (record.status === "completed") {
                push(record);
                markDownloading(false);
                void verify();
                return;
            }
            if (!downloadingRef.current) markDownloading(true);
            push(record);
        });
        (async () => {
            try {
                const present = await cmd.isModelInstalled();
                if (present) {
                    setInstalled(true);
                    await verify();
                } else {
                    setInstalled(false);
                }
            } catch (e) {
                const text = errorText(e);
                console.error("Failed to check magic organizer installation:", text);
                setError(`Failed to check magic organizer installation: ${text}`);
            }
        })();
        return unlisten;
    }, []);

    const ready = verified === true && installed === true;
    const showPanel = downloading || (progress !== null && progress.status !== "completed");

    if (useEndpoint) {
        return (
            <EndpointStep
                onUseDownload={() => {
                    setup.setInference("", "");
                    setUseEndpoint(false);
                }}
            />
        );
    }

    return (
        <div class="onboarding">
            <BackArrow />
            <h1>Install the Magic</h1>
            <img class="model-illustration" src="/install-image.png" alt="Secure AI Installation" />
            <div class="model-status">
                {installed === null && (
                    <>
                        <span class="pulse">⏳</span>
                        <p>Checking status...</p>
                    </>
                )}
                {installed === false && !downloading && !verifying && (
                    <>
                        <p>We require users to download the AI model locally to ensure complete privacy.</p>
                        <button id="start-download" onClick={() => void startDownload()}>
                            Start Download
                        </button>
                    </>
                )}
                {verifying && (
                    <>
                        <span class="pulse">🔍</span>
                        <p>Verifying model integrity...</p>
                    </>
                )}
                {ready && (
                    <>
                        <p class="installed-title">AI Model Installed & Verified! ✅</p>
                        <p class="installed-subtitle">Files will be sorted securely on your device.</p>
                    </>
                )}
                {showPanel && (
                    <div class="progress-panel" id="download-progress">
                        <h3>{progress?.status === "resuming" ? "Resuming..." : "Installing AI Engine..."}</h3>
                        <div class="progress-track">
                            <div
                                class={visible ? "progress-fill animated" : "progress-fill"}
                                style={{ width: `${Math.max(0, Math.min(100, shown))}%` }}
                            />
                        </div>
                        <div class="progress-figures">
                            <span>{progress ? `${progress.percentage.toFixed(1)}%` : "0%"}</span>
                            <span>
                                {progress
                                    ? `${formatBytes(progress.downloaded)} / ${formatBytes(progress.total)}`
                                    : "0 / 0 MB"}
                            </span>
                        </div>
                    </div>
                )}
                {error && (
                    <div class="error-box" id="model-error">
                        <span>{error}</span>
                        <button id="try-again" onClick={() => void startDownload()}>
                            Try Again
                        </button>
                    </div>
                )}
                {ready && (
                    <button id="continue" onClick={() => setup.setCurrentStep(STEPS.SETTINGS)}>
                        Continue
                    </button>
                )}
                <button class="link-button" id="use-endpoint" onClick={() => setUseEndpoint(true)}>
                    Use a model server I already run
                </button>
            </div>
        </div>
    );
}
