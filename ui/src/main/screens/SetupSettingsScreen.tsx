import { useState } from "preact/hooks";
import { errorText } from "../../shared/bridge";
import { DOWNLOADS_SWITCH, REVIEW_SWITCH, STEPS } from "../../shared/constants";
import * as shell from "../../shared/shell";
import { SettingRow } from "../../shared/Switch";
import { finishSetup } from "../finish";
import { setup } from "../setupState";

export function SetupSettingsScreen() {
    const { settings } = setup.state.value;
    const [finishing, setFinishing] = useState(false);

    const onFinish = async () => {
        if (finishing) return;
        setFinishing(true);
        try {
            await finishSetup(setup);
        } catch (error) {
            console.error("Error during setup completion:", errorText(error));
            await shell
                .dialogMessage("Error completing setup. Please try again.", { kind: "error" })
                .catch((e) => console.error("Error showing message:", errorText(e)));
        } finally {
            setFinishing(false);
        }
    };

    return (
        <div class="onboarding">
            <h1>Configure Settings</h1>
            <div class="settings-list">
                <SettingRow
                    title="Launch at login"
                    description="Automatically start Zenfold when you log in"
                    checked={settings.launchAtLogin}
                    onChange={() => setup.updateSettings({ launchAtLogin: !setup.state.value.settings.launchAtLogin })}
                />
                <SettingRow
                    title={DOWNLOADS_SWITCH.title}
                    description={DOWNLOADS_SWITCH.description}
                    checked={settings.monitorDownloads}
                    onChange={() =>
                        setup.updateSettings({ monitorDownloads: !setup.state.value.settings.monitorDownloads })
                    }
                />
                <SettingRow
                    title={REVIEW_SWITCH.title}
                    description={REVIEW_SWITCH.description}
                    checked={settings.reviewBeforeFiling}
                    onChange={() =>
                        setup.updateSettings({ reviewBeforeFiling: !setup.state.value.settings.reviewBeforeFiling })
                    }
                />
            </div>
            <div class="button-row">
                <button
                    class="button-secondary"
                    id="back"
                    disabled={finishing}
                    onClick={() => setup.setCurrentStep(STEPS.CATEGORIES)}
                >
                    Back
                </button>
                <button id="finish" disabled={finishing} onClick={onFinish}>
                    Finish Setup
                </button>
            </div>
        </div>
    );
}
