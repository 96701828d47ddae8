interface SwitchProps {
    checked: boolean;
    disabled?: boolean;
    label: string;
    onChange?: (checked: boolean) => void;
}

/** The on/off switch of both pages. */
export function Switch({ checked, disabled, label, onChange }: SwitchProps) {
    return (
        <label class="switch">
            <input
                type="checkbox"
                role="switch"
                aria-label={label}
                checked={checked}
                disabled={disabled}
                onChange={(e) => onChange?.((e.currentTarget as HTMLInputElement).checked)}
            />
            <span class="slider" />
        </label>
    );
}

interface SettingRowProps {
    title: string;
    description: string;
    checked: boolean;
    disabled?: boolean;
    faded?: boolean;
    /** One line under the description, shown as a problem (e.g. a folder that cannot be read). */
    problem?: string | null;
    /** The id of the problem line, for tests and assistive technology. */
    problemId?: string;
    onChange?: (checked: boolean) => void;
}

export function SettingRow(props: SettingRowProps) {
    const { title, description, checked, disabled, faded, problem, problemId, onChange } = props;
    return (
        <div class={faded ? "setting-row faded" : "setting-row"}>
            <div>
                <div class="setting-title">{title}</div>
                <div class="setting-description">{description}</div>
                {problem && (
                    <div class="field-error" id={problemId} role="alert">
                        {problem}
                    </div>
                )}
            </div>
            <Switch checked={checked} disabled={disabled} label={title} onChange={onChange} />
        </div>
    );
}
