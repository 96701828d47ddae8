// The main window's root: loading, choosing the screen, sizing the window.
import { batch, computed, effect, signal } from "@preact/signals";
import { errorText } from "../shared/bridge";
import { loadConfig } from "../shared/config";
import { SCREENS, STEPS, type Screen } from "../shared/constants";
import * as shell from "../shared/shell";
import { CategoriesScreen } from "./screens/CategoriesScreen";
import { MainScreen } from "./screens/MainScreen";
import { ModelScreen } from "./screens/ModelScreen";
import { SetupSettingsScreen } from "./screens/SetupSettingsScreen";
import { UserInfoScreen } from "./screens/UserInfoScreen";
import { setup, type SetupState } from "./setupState";

export const loading = signal(true);

export function screenFor(state: SetupState): Screen {
    if (!state.isFirstTimeSetup) return SCREENS.MAIN;
    switch (state.currentStep) {
        case STEPS.USERINFO:
            return SCREENS.SETUP_USERINFO;
        case STEPS.CATEGORIES:
            return SCREENS.SETUP_CATEGORIES;
        case STEPS.MODEL:
            return SCREENS.SETUP_MODEL;
        case STEPS.SETTINGS:
            return SCREENS.SETUP_SETTINGS;
        case STEPS.COMPLETE:
            return SCREENS.MAIN;
    }
}

export function windowSizeFor(s: Screen): { width: number; height: number } {
    return s === SCREENS.MAIN ? { width: 500, height: 450 } : { width: 700, height: 600 };
}

/** What the window shows: the main screen until loading ends, then whatever the setup state says. */
export const screen = computed<Screen>(() => (loading.value ? SCREENS.MAIN : screenFor(setup.state.value)));

let started = false;

/** Loads the configuration and, from then on, keeps the screen and the window size in step with the setup state. */
export async function start(): Promise<void> {
    if (started) return;
    started = true;

    effect(() => {
        const { width, height } = windowSizeFor(screen.value);
        shell
            .windowSetSize(width, height)
            .catch((error) => console.error("Error setting window size:", errorText(error)));
    });

    try {
        const cfg = await loadConfig();
        if (cfg.setupComplete) {
            batch(() => {
                setup.setDirectoryPath(cfg.mainDirectory);
                setup.setSelectedCategories(cfg.categories);
                setup.updateSettings({
                    useAI: cfg.useAICategories,
                    monitorDownloads: cfg.monitorDownloads,
                    launchAtLogin: cfg.launchAtLogin,
                });
                setup.completeSetup();
            });
        }
    } catch (error) {
        console.error("Error loading configuration:", errorText(error));
    } finally {
        loading.value = false;
    }
}

export function App() {
    if (loading.value) return <div class="loading">Loading Zenfold...</div>;
    switch (screen.value) {
        case SCREENS.SETUP_USERINFO:
            return <UserInfoScreen />;
        case SCREENS.SETUP_CATEGORIES:
            return <CategoriesScreen />;
        case SCREENS.SETUP_MODEL:
            return <ModelScreen />;
        case SCREENS.SETUP_SETTINGS:
            return <SetupSettingsScreen />;
        case SCREENS.MAIN:
            return <MainScreen />;
    }
}
