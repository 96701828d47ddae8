import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import * as cmd from "../../shared/commands";
import type { DownloadProgress } from "../../shared/commands";
import { STEPS } from "../../shared/constants";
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

export function ModelScreen() {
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

    return (
        <div class="onboarding">
            <button
                class="back-arrow"
                id="back"
                aria-label="Back"
                onClick={() => setup.setCurrentStep(STEPS.CATEGORIES)}
            >
                <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5">
                    <path d="M15 18l-6-6 6-6" stroke-linecap="round" stroke-linejoin="round" />
                </svg>
            </button>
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
            </div>
        </div>
    );
}
