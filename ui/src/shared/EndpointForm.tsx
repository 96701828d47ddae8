// The address, key, test and model choice of a model server the user runs: one form for onboarding and settings.
// The key lives only in this component's state until keepKey hands it to the keyring.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "./bridge";
import * as cmd from "./commands";

export const ADDRESS_EXAMPLE = "http://localhost:11434";

/**
 * Why the typed address cannot be a model server's base address, or null when it can. Only the form is checked
 * here; whether plain http:// is allowed to that host is the back end's call.
 */
export function endpointAddressError(text: string): string | null {
    const address = text.trim();
    if (!address) return "Enter the address of the model server.";
    if (!/^https?:\/\//i.test(address))
        return `The address must start with http:// or https://, for example ${ADDRESS_EXAMPLE}.`;
    let url: URL;
    try {
        url = new URL(address);
    } catch {
        return `This is not a web address. Example: ${ADDRESS_EXAMPLE}`;
    }
    if (!url.hostname) return "The address has no host name.";
    const authority = address.replace(/^https?:\/\//i, "").split("/", 1)[0];
    if (url.username || url.password || authority.includes("@")) {
        return "Leave the user name and password out of the address; put a key under API key instead.";
    }
    if (/[?#]/.test(address)) return "The address cannot have a query (?) or a fragment (#).";
    return null;
}

const signature = (url: string, model: string, key: string) => JSON.stringify([url, model, key]);

const countText = (n: number) => `${n} ${n === 1 ? "model" : "models"}`;

export interface EndpointForm {
    url: string;
    key: string;
    model: string;
    models: string[];
    /** The address as it will be used: the typed text, trimmed. */
    address: string;
    addressError: string | null;
    status: string | null;
    error: string | null;
    testing: boolean;
    /** The keyring holds a key for the present address. */
    keyKept: boolean;
    /** The present address, key and model passed a test. */
    ready: boolean;
    setUrl(value: string): void;
    setKey(value: string): void;
    setModel(value: string): void;
    /** Lists the server's models, picks one and asks it one chat request. */
    test(): Promise<void>;
    /** Shows and returns the address's fault, if any. */
    checkAddress(): string | null;
    /** Learns whether the keyring holds a key for the present address. */
    lookUpKey(): void;
    /** Hands a typed key to the keyring; false (with the reason shown) when that failed. True when none was typed. */
    keepKey(): Promise<boolean>;
    showError(text: string | null): void;
}

export function useEndpointForm(initial: { url: string; model: string }): EndpointForm {
    const [url, setUrlState] = useState(initial.url);
    const [key, setKeyState] = useState("");
    const [model, setModelState] = useState(initial.model);
    const [models, setModels] = useState<string[]>(initial.model ? [initial.model] : []);
    const [addressError, setAddressError] = useState<string | null>(null);
    const [status, setStatus] = useState<string | null>(null);
    const [error, setError] = useState<string | null>(null);
    const [testing, setTesting] = useState(false);
    const [passed, setPassed] = useState<string | null>(null);
    const [keptFor, setKeptFor] = useState<string | null>(null);
    // Only the latest test may change the form: an older one can still be answering after the user tried again.
    const runs = useRef(0);
    const lookedUp = useRef<string | null>(null);

    const address = url.trim();

    const lookUpKey = () => {
        const target = url.trim();
        if (endpointAddressError(target) || lookedUp.current === target) return;
        lookedUp.current = target;
        cmd.hasApiKey(target)
            .then((kept) => {
                if (lookedUp.current !== target) return;
                setKeptFor(kept ? target : null);
            })
            .catch((e) => console.error("Error looking up the API key:", errorText(e)));
    };

    useEffect(() => {
        if (initial.url) lookUpKey();
    }, []);

    const checkAddress = () => {
        const fault = endpointAddressError(url);
        setAddressError(fault);
        return fault;
    };

    const test = async () => {
        if (checkAddress()) return;
        lookUpKey();
        const target = address;
        const typedKey = key;
        const run = ++runs.current;
        setTesting(true);
        setError(null);
        setStatus(null);
        try {
            const listed = await cmd.listEndpointModels(target, typedKey);
            if (run !== runs.current) return;
            setModels(listed);
            if (listed.length === 0) {
                setError("The server lists no models. Add one to it, then test again.");
                return;
            }
            const chosen = listed.includes(model) ? model : listed[0];
            setModelState(chosen);
            await cmd.checkEndpointChat(target, chosen, typedKey);
            if (run !== runs.current) return;
            setPassed(signature(target, chosen, typedKey));
            setStatus(`Connected: ${countText(listed.length)}; ${chosen} answered.`);
        } catch (e) {
            if (run === runs.current) setError(errorText(e));
        } finally {
            if (run === runs.current) setTesting(false);
        }
    };

    const keepKey = async () => {
        if (!key) return true;
        try {
            await cmd.setApiKey(address, key);
        } catch (e) {
            const text = errorText(e);
            console.error("Error keeping the API key:", text);
            setError(`The key could not be kept in your keyring: ${text}`);
            return false;
        }
        // From now on an empty key field means this kept key, which is the one just tested.
        if (passed === signature(address, model, key)) setPassed(signature(address, model, ""));
        setKeyState("");
        setKeptFor(address);
        lookedUp.current = address;
        return true;
    };

    const edited = () => {
        setError(null);
    };

    return {
        url,
        key,
        model,
        models,
        address,
        addressError,
        status,
        error,
        testing,
        keyKept: keptFor !== null && keptFor === address,
        ready: passed !== null && passed === signature(address, model, key),
        setUrl: (value) => {
            setUrlState(value);
            setAddressError(null);
            edited();
        },
        setKey: (value) => {
            setKeyState(value);
            edited();
        },
        setModel: (value) => {
            setModelState(value);
            edited();
        },
        test,
        checkAddress,
        lookUpKey,
        keepKey,
        showError: setError,
    };
}

const onEnter = (action: () => void) => (e: KeyboardEvent) => {
    if (e.key === "Enter") action();
};

export function EndpointFormFields({ form }: { form: EndpointForm }) {
    const value = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;
    const runTest = () => {
        if (!form.testing) void form.test();
    };
    return (
        <div class="endpoint-form">
            <label>
                Address
                <input
                    type="url"
                    id="endpoint-url"
                    placeholder={ADDRESS_EXAMPLE}
                    spellcheck={false}
                    autocomplete="off"
                    value={form.url}
                    onInput={(e) => form.setUrl(value(e))}
                    onBlur={form.lookUpKey}
                    onKeyDown={onEnter(runTest)}
                />
            </label>
            <p class="field-note">
                Plain http:// is allowed only to this computer and to private networks; anything else needs https://.
            </p>
            {form.addressError && (
                <p class="field-error" id="endpoint-url-error" role="alert">
                    {form.addressError}
                </p>
            )}
            <label>
                API key (optional)
                <input
                    type="password"
                    id="endpoint-key"
                    placeholder={form.keyKept ? "Kept in your keyring" : "Only if the server asks for one"}
                    autocomplete="off"
                    value={form.key}
                    onInput={(e) => form.setKey(value(e))}
                    onKeyDown={onEnter(runTest)}
                />
            </label>
            <div class="endpoint-test-row">
                <button class="button-secondary" id="test-connection" disabled={form.testing} onClick={runTest}>
                    {form.testing ? "Testing..." : "Test connection"}
                </button>
                {form.models.length > 0 && (
                    <label class="endpoint-model">
                        Model
                        <select id="endpoint-model" value={form.model} onChange={(e) => form.setModel(value(e))}>
                            {form.models.map((m, i) => (
                                <option key={`${i}-${m}`} value={m}>
                                    {m}
                                </option>
                            ))}
                        </select>
                    </label>
                )}
            </div>
            {form.status && form.ready && (
                <p class="endpoint-status" id="endpoint-status" role="status">
                    {form.status}
                </p>
            )}
            {form.error && (
                <p class="field-error" id="endpoint-error" role="alert">
                    {form.error}
                </p>
            )}
        </div>
    );
}
