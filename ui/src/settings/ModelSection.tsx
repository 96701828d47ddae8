// Settings → General → Model: the built-in engine or a model server the user already runs.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../shared/bridge";
import { getLlamaServerDevice, type InferenceSource } from "../shared/commands";
import { config } from "../shared/config";
import { EndpointFormFields, useEndpointForm } from "../shared/EndpointForm";
import { saveModelSource, setUseGraphicsCard } from "./actions";

/** How often the device line asks again: the engine says where it runs a few seconds after it starts. */
const DEVICE_POLL_MS = 2000;

/** The built-in engine's graphics card switch, and where it runs now as the engine reported it. */
function GraphicsCardRow() {
    const [runningOn, setRunningOn] = useState<string | null>(null);
    useEffect(() => {
        let stopped = false;
        const ask = () => {
            getLlamaServerDevice()
                .then((text) => {
                    if (!stopped) setRunningOn(text);
                })
                .catch(() => {
                    if (!stopped) setRunningOn(null);
                });
        };
        ask();
        const timer = setInterval(ask, DEVICE_POLL_MS);
        return () => {
            stopped = true;
            clearInterval(timer);
        };
    }, []);
    return (
        <div class="graphics-card-row">
            <label for="graphics-card">Use the graphics card</label>
            <select
                id="graphics-card"
                value={config.value.useGraphicsCard ? "automatic" : "off"}
                onChange={(event) => void setUseGraphicsCard((event.target as HTMLSelectElement).value === "automatic")}
            >
                <option value="automatic">Automatic</option>
                <option value="off">Off</option>
            </select>
            <span class="field-note" id="running-on" role="status">
                {runningOn ?? "Running on: not started"}
            </span>
        </div>
    );
}

export function ModelSection() {
    const saved = config.value;
    const [source, setSource] = useState<InferenceSource>(saved.inferenceUrl ? "endpoint" : "built-in");
    const form = useEndpointForm({ url: saved.inferenceUrl, model: saved.inferenceModel });
    const [saving, setSaving] = useState(false);
    const [note, setNote] = useState<string | null>(null);
    const [saveError, setSaveError] = useState<string | null>(null);
    // What the last successful save wrote; "Saved" shows while the form still says the same.
    const [savedAs, setSavedAs] = useState<string | null>(null);

    const endpoint = source === "endpoint";
    const current = JSON.stringify(endpoint ? [source, form.address, form.model, form.key] : [source]);

    const choose = (next: InferenceSource) => {
        setSource(next);
        setSaveError(null);
    };

    const onSave = async () => {
        if (saving) return;
        setSaveError(null);
        setNote(null);
        if (endpoint) {
            if (form.checkAddress()) return;
            if (!form.ready) {
                form.showError("Test the connection before saving.");
                return;
            }
        }
        setSaving(true);
        try {
            if (endpoint && !(await form.keepKey())) return;
            setNote(await saveModelSource(endpoint ? form.address : "", endpoint ? form.model : ""));
            // A typed key is in the keyring now and its field empty again.
            setSavedAs(JSON.stringify(endpoint ? [source, form.address, form.model, ""] : [source]));
        } catch (error) {
            setSaveError(errorText(error));
        } finally {
            setSaving(false);
        }
    };

    return (
        <div class="model-section">
            <h3>Model</h3>
            <div class="source-choice" role="radiogroup" aria-label="Where the model runs">
                <label class={endpoint ? "source-option" : "source-option selected"}>
                    <input
                        type="radio"
                        name="inference-source"
                        id="source-built-in"
                        checked={!endpoint}
                        onChange={() => choose("built-in")}
                    />
                    Built-in engine (on this computer)
                </label>
                <label class={endpoint ? "source-option selected" : "source-option"}>
                    <input
                        type="radio"
                        name="inference-source"
                        id="source-endpoint"
                        checked={endpoint}
                        onChange={() => choose("endpoint")}
                    />
                    A model server I already run
                </label>
            </div>
            {endpoint && <EndpointFormFields form={form} />}
            {!endpoint && !saved.inferenceUrl && <GraphicsCardRow />}
            <div class="model-save-row">
                <button id="endpoint-save" disabled={saving || (endpoint && !form.ready)} onClick={() => void onSave()}>
                    {saving ? "Saving..." : "Save"}
                </button>
                {endpoint && !form.ready && !saving && (
                    <span class="field-note">Test the connection before saving.</span>
                )}
                {savedAs === current && !saving && (
                    <span class="endpoint-status" id="endpoint-saved" role="status">
                        Saved
                    </span>
                )}
            </div>
            {note && savedAs === current && (
                <p class="field-note" id="endpoint-save-note">
                    {note}
                </p>
            )}
            {saveError && (
                <p class="field-error" id="endpoint-save-error" role="alert">
                    {saveError}
                </p>
            )}
        </div>
    );
}
