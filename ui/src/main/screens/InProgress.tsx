import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import * as cmd from "../../shared/commands";
import {
    applyChanges,
    batchLine,
    ChangeGatherer,
    formatTimeLeft,
    placesInLine,
    secondsLeft,
    stageWords,
    withModel,
    type Row,
    type RowChange,
} from "./inProgress";
import { middleEllipsis, NAME_CHARS } from "./RecentlyFiled";

const PROBLEM_MS = 4000;
const TICK_MS = 1000;

/**
 * The files between the intake folder and their folders, with their stage and time left: read with
 * list_in_progress when the window opens (so a reload shows the same list), then kept live by "file-stage" and
 * "file-left".
 */
export function InProgress() {
    const [rows, setRows] = useState<Row[]>([]);
    const [filed, setFiled] = useState(0);
    const [toReview, setToReview] = useState(0);
    const [now, setNow] = useState(Date.now());
    const [asked, setAsked] = useState<string | null>(null);
    const [problem, setProblem] = useState("");
    const problemTimer = useRef<ReturnType<typeof setTimeout>>();
    // Changes that arrive before the first list is read; applied on top of it.
    const early = useRef<Map<string, RowChange> | null>(new Map());

    useEffect(() => {
        const gatherer = new ChangeGatherer((changes) => {
            if (early.current) {
                for (const [name, change] of changes) {
                    early.current.delete(name);
                    early.current.set(name, change);
                }
                return;
            }
            const at = Date.now();
            setNow(at);
            setRows((current) => applyChanges(current, changes, at));
        });
        const unlisteners = [
            cmd.onFileStage((stage) => gatherer.push(stage.name, stage)),
            cmd.onFileLeft((left) => {
                gatherer.push(left.name, null);
                if (left.decided_by !== null) setFiled((count) => count + 1);
                if (left.to_review) setToReview((count) => count + 1);
            }),
            cmd.onBatchDone(() => {
                gatherer.flush();
                setFiled(0);
                setToReview(0);
            }),
        ];
        Promise.all([cmd.listInProgress(), cmd.inProgressBatch()])
            .then(([list, batch]) => {
                const at = Date.now();
                const loaded = applyChanges([], new Map(list.map((stage) => [stage.name, stage])), at);
                const changes = early.current ?? new Map();
                early.current = null;
                setNow(at);
                setRows(applyChanges(loaded, changes, at));
                setFiled(batch.since === null ? 0 : batch.filed);
                setToReview(batch.since === null ? 0 : (batch.to_review ?? 0));
            })
            .catch((error) => {
                early.current = null;
                console.error("Error loading the files in progress:", errorText(error));
            });
        return () => {
            unlisteners.forEach((unlisten) => unlisten());
            gatherer.dispose();
            clearTimeout(problemTimer.current);
        };
    }, []);

    // Time left counts down between events.
    const busy = rows.length > 0;
    useEffect(() => {
        if (!busy) return;
        const timer = setInterval(() => setNow(Date.now()), TICK_MS);
        return () => clearInterval(timer);
    }, [busy]);

    const show = (text: string) => {
        setProblem(text);
        clearTimeout(problemTimer.current);
        problemTimer.current = setTimeout(() => setProblem(""), PROBLEM_MS);
    };

    const byRules = async (name: string) => {
        setAsked(name);
        try {
            await cmd.fileByRulesNow(name);
        } catch (error) {
            const text = errorText(error);
            console.error("Error filing by the keyword rules:", text);
            show(text);
        } finally {
            setAsked(null);
        }
    };

    if (!busy && !problem) return null;
    const places = placesInLine(rows);
    return (
        <section class="in-progress" id="in-progress" aria-label="In progress">
            <div class="in-progress-head">
                <h3>In progress</h3>
                <span class="batch-line" id="batch-line">
                    {batchLine(filed, rows, now, toReview)}
                </span>
            </div>
            <ul>
                {rows.map((row) => {
                    const left = secondsLeft(row, now);
                    // A scan or photo being recognised shows its own words and how far it is.
                    const recognising = row.stage === "reading" && row.detail !== undefined;
                    const modelAtWork = withModel(row.stage) || recognising;
                    return (
                        <li key={row.name} class="progress-row" data-name={row.name} data-stage={row.stage}>
                            <div class="progress-main">
                                <span class="progress-name" title={row.name}>
                                    {middleEllipsis(row.name, NAME_CHARS)}
                                </span>
                                <button
                                    class="progress-rules"
                                    title="File it by the keyword rules now, without the model"
                                    disabled={row.stage === "filing" || asked === row.name}
                                    onClick={() => void byRules(row.name)}
                                >
                                    File by rules now
                                </button>
                            </div>
                            <div class="progress-detail">
                                <span class="progress-stage">
                                    {recognising ? row.detail : stageWords(row.stage, places.get(row.name) ?? null)}
                                </span>
                                {modelAtWork && (
                                    <span
                                        class="progress-bar"
                                        role="progressbar"
                                        aria-valuemin={0}
                                        aria-valuemax={100}
                                        aria-valuenow={Math.round((row.progress ?? 0) * 100)}
                                    >
                                        <span style={{ width: `${Math.round((row.progress ?? 0) * 100)}%` }} />
                                    </span>
                                )}
                                <span class="progress-left">{left === null ? "" : `${formatTimeLeft(left)} left`}</span>
                            </div>
                        </li>
                    );
                })}
            </ul>
            {problem && (
                <p class="filed-problem" id="progress-problem" role="alert">
                    {problem}
                </p>
            )}
        </section>
    );
}
