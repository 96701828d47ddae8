// The last step of onboarding: folders, configuration, launch at login, then the main screen.
import { applyLaunchAtLogin } from "../shared/autostart";
import * as cmd from "../shared/commands";
import { saveConfig, updateMultipleConfig } from "../shared/config";
import * as shell from "../shared/shell";
import { categoryNamesAtFinish } from "./onboarding";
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
        monitorDownloads: false,
        launchAtLogin: state.settings.launchAtLogin,
        username: state.username,
        userInfo: state.userInfo,
        setupComplete: true,
    });
    await saveConfig();

    await applyLaunchAtLogin(state.settings.launchAtLogin);
    store.completeSetup();
}
