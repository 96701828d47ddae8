// The last step of onboarding: folders, configuration, launch at login, then the main screen.
import { applyLaunchAtLogin } from "../shared/autostart";
import { errorText } from "../shared/bridge";
import * as cmd from "../shared/commands";
import { saveConfig, updateMultipleConfig } from "../shared/config";
import * as shell from "../shared/shell";
import { categoryNamesAtFinish, hintsAtFinish } from "./onboarding";
import type { SetupStore } from "./setupState";

/** Safe to repeat: existing folders are fine and the configuration is written whole. Throws on the first failure. */
export async function finishSetup(store: SetupStore): Promise<void> {
    const state = store.state.value;
    if (!state.directoryPath) throw new Error("Directory path is not set");

    const libraryDir = await shell.pathJoin(state.directoryPath, "Zenfold");
    await cmd.createDirectory(libraryDir);
    await cmd.createDirectory(await shell.pathJoin(libraryDir, ".tmp"));

    const categories = categoryNamesAtFinish(state.selectedCategories, state.customCategories);
    for (const name of categories) {
        if (name.length > 0) await cmd.createDirectory(await shell.pathJoin(libraryDir, name));
    }

    updateMultipleConfig({
        mainDirectory: libraryDir,
        categories,
        useAICategories: state.settings.useAI,
        monitorDownloads: state.settings.monitorDownloads,
        launchAtLogin: state.settings.launchAtLogin,
        reviewBeforeFiling: state.settings.reviewBeforeFiling,
        username: state.username,
        userInfo: state.userInfo,
        setupComplete: true,
        inferenceUrl: state.inference.url,
        inferenceModel: state.inference.url ? state.inference.model : "",
        categoryHints: hintsAtFinish(state.categoryHints, categories),
    });
    await saveConfig();
    // The back end read its source when it started; a model server chosen in onboarding takes effect now. The
    // configuration is already saved, so a failure here only delays the switch until the next start.
    if (state.inference.url) {
        await cmd
            .applyInferenceSource()
            .catch((error) => console.error("Error applying the model source:", errorText(error)));
    }

    await applyLaunchAtLogin(state.settings.launchAtLogin);
    store.completeSetup();
}
